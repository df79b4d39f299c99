// An HTTP/2 backend connection: one nghttp2 client session over a byte stream (byte_stream.h),
// whose I/O we own. One reading task per connection feeds what arrives to the session; what the
// session wants to send is gathered into one buffer per turn of the event loop and written with
// one write (a write still under way takes the next batch when it completes). Many exchanges
// share the connection, one stream each, up to the backend's limit of concurrent streams (until
// its settings arrive, the limit its other connections announced, else 100). The receive windows
// are given back only as an exchange consumes body bytes (consumed()), so a slow reader holds at
// most its stream's window (kStreamWindow) in memory and the connection at most kConnectionWindow.
// A GOAWAY stops new streams; the streams the backend says it never processed (beyond its last
// stream id, or refused) end unprocessed, for their exchanges to send again elsewhere; the
// connection closes once its last stream is over. A failure of the connection (read or write
// error, the backend's close, bytes the session rejects) fails every open stream with one text.
// The connection runs on the executor of the exchange that opened it and serves only exchanges
// of an equal executor (h2/pool.h): everything it does is serialised there, with no lock.
// Tested with a backend session on loopback in
// tests/unit/forwarding/transport/h2/exchange_test.cpp.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "forwarding/transport/h2/request.h"
#include "forwarding/transport/h2/stream.h"
#include "forwarding/transport/pool/connection_pool.h"
#include "forwarding/transport/reach/byte_stream.h"

namespace screenproxy::forwarding::transport {

class H2Pool;

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  static constexpr int32_t kStreamWindow = 256 * 1024;
  static constexpr int32_t kConnectionWindow = 4 * 1024 * 1024;
  static constexpr uint32_t kAssumedMaxStreams = 100;

  // A connection whose byte stream comes later (connected()): streams may be opened at once,
  // and go out when it is there. ex is the executor everything of the connection runs on.
  H2Connection(PoolKey key, boost::asio::any_io_executor ex, std::weak_ptr<H2Pool> pool,
               Clock::duration idleTimeout, uint32_t assumedMaxStreams = kAssumedMaxStreams);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  const PoolKey& key() const { return key_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Starts the reading task over a connected stream and sends what is queued.
  void connected(ByteStream stream);
  // The stream could not be had: every stream fails with error; with http1, as never sent and
  // to be sent over HTTP/1.1 instead (the backend chose it when asked).
  void connectFailed(base::Error error, bool http1 = false);

  // True while the connection takes new streams: not failed, no GOAWAY, and fewer open streams
  // than the backend allows.
  bool takesStreams() const;
  // Streams finished on this connection (a stream on a connection that has finished some is on a
  // reused connection).
  uint64_t finishedStreams() const { return finished_; }
  // No open stream (read by the pool from any thread).
  bool idle() const { return idle_.load(std::memory_order_relaxed); }

  // Opens a stream for s with the request head; with a body, its DATA comes from s. On failure
  // (the connection cannot take it) s is untouched.
  base::Result<void> submit(const std::shared_ptr<H2Stream>& s, const H2RequestHead& head,
                            bool withBody);
  // The request body of s has bytes (or its end, or a failure) again.
  void resumeBody(H2Stream& s);
  // The exchange of s has read n body bytes: the windows get them back.
  void consumed(int32_t id, size_t n);
  // The exchange is done with s before its end (cancelled, body closed early): the stream is reset
  // with CANCEL (unless it is over) and its held bytes given back; the connection carries on.
  void abandon(H2Stream& s);
  // Sends GOAWAY and closes (idle too long, too many idle, the transport shutting down).
  void shutdown();

 private:
  static boost::asio::awaitable<void> readLoop(std::shared_ptr<H2Connection> self);
  // n bytes are in the read buffer: adds the records the TLS layer holds already; the new count.
  // The end or a failure met on the way goes in later.
  size_t takeHeldRecords(size_t n, boost::system::error_code& later);
  void scheduleFlush();
  void flush();
  void fail(base::Error e);
  void becameIdle();
  void leavePool();
  void sessionOver();
  void armIdleTimer();
  H2Stream* find(int32_t id);

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* user);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* f, int libError, void* user);
  static int onError(nghttp2_session*, int libError, const char* msg, size_t len, void* user);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* user);

  PoolKey key_;
  boost::asio::any_io_executor ex_;
  std::weak_ptr<H2Pool> pool_;
  Clock::duration idleTimeout_;
  nghttp2_session* session_ = nullptr;
  std::optional<ByteStream> stream_;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::unique_ptr<char[]> readBuf_;
  std::string out_;      // gathered for the next write
  std::string sending_;  // the write under way
  bool writing_ = false;
  bool flushQueued_ = false;
  bool inRecv_ = false;
  bool dead_ = false;
  bool goaway_ = false;
  std::string lastError_;  // the session's last complaint about what arrived
  uint64_t finished_ = 0;
  std::atomic<bool> idle_{true};
  boost::asio::steady_timer idleTimer_;
  std::chrono::steady_clock::time_point idleSince_;
  bool idleTimerArmed_ = false;
};

}  // namespace screenproxy::forwarding::transport
