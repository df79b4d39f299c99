// The client transport: one process-wide object that carries every outgoing request to its backend
// over pooled persistent HTTP/1.1 connections and brings back the response. Per exchange a reading
// task (the caller's coroutine) and, for a request with a body, a writing task, so a backend may
// answer before the body is sent. The caller runs on a strand (or a single thread): the exchange's
// tasks and its cancellation all run on the caller's executor.
// Tested end to end, with the forwarder and a scripted backend on loopback, in
// tests/unit/forwarding/forwarder_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/body.h"
#include "http/header_map.h"
#include "http/raw_stream.h"
#include "http/request.h"

namespace screenproxy::forwarding::transport {

// Told of every informational response (status 100 to 199 other than 101) that precedes the final
// one. Runs on the exchange's reading task, on the caller's executor, while the exchange waits for
// the final response; the exchange reads on once it has returned. Must not fail.
class InformationalHook {
 public:
  virtual ~InformationalHook() = default;
  virtual boost::asio::awaitable<void> informational(int status, const http::HeaderMap& header) = 0;
};

// The body of a response. Reads fail once the request's cancellation has fired.
class ResponseBody : public http::Body {
 public:
  // Closes the body and waits until the exchange's writing task has ended; after it nothing of the
  // exchange touches the outgoing request any more. The connection goes back to the pool only when
  // the body had been read to its end; otherwise it is closed.
  virtual boost::asio::awaitable<void> finish() = 0;
  // finish() when nothing has to be waited for: true when the body is finished, false (and no
  // effect) when finish() is needed.
  virtual bool finishNow() { return false; }
  // The trailer fields that followed a chunked body, complete once the body has been read to its
  // end; empty before, and for other bodies.
  virtual const http::HeaderMap& trailers() const {
    static const http::HeaderMap kNone;
    return kNone;
  }
};

// The backend's final response.
struct Response {
  int status = 0;
  int protoMajor = 1;
  int protoMinor = 1;
  std::string reason;
  http::HeaderMap header;
  // Declared length; none when undeclared (chunked, ending at close, or decompressed here).
  std::optional<uint64_t> contentLength;
  // The canonical names the backend announced in its "Trailer" field.
  std::vector<std::string> trailerNames;
  // The exchange ran on a connection that had carried an exchange before.
  bool reusedConnection = false;
  // Never null. For a 101 the body is empty: the connection is in upgraded below.
  std::shared_ptr<ResponseBody> body;
  // For a 101 only: the backend connection, now the switched protocol's, which never returns to
  // the pool. Reads deliver first the bytes the backend sent behind its 101 head that were read
  // with it. The exchange has let go of it: closing it is the caller's.
  std::shared_ptr<http::RawStream> upgraded;
};

class Transport {
 public:
  // The fixed settings; tests shorten the time limits.
  struct Settings {
    size_t maxIdlePerBackend = 2;
    size_t maxIdle = 100;
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
    std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
    // The longest grace period of a connection that comes back beyond the idle limit (see
    // connection_pool.h); zero closes it at once.
    std::chrono::steady_clock::duration maxGrace = std::chrono::milliseconds(10);
    // Speak HTTP/2 to http backends without negotiating it (h2/exchange.h), except for requests
    // that switch protocols and requests through an outgoing proxy: tests and benchmarks of the
    // HTTP/2 client over plain TCP. An https backend chooses HTTP/2 itself (ALPN).
    bool h2PriorKnowledge = false;
  };

  Transport() : Transport(Settings()) {}
  explicit Transport(const Settings& settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The process-wide transport; never destroyed.
  static Transport& shared();

  // Sends req (its URL already pointing at the backend) and waits for the final response or a
  // failure, whose message is the text the forwarder reports. req must stay alive and unchanged
  // until the response body's finish() has completed. The failure of a cancelled exchange carries
  // std::errc::operation_canceled as its code.
  boost::asio::awaitable<base::Result<Response>> roundTrip(http::Request& req,
                                                           InformationalHook* hook = nullptr);

  // Closes every idle connection (tests, and a process that wants its loop to run dry).
  void closeIdleConnections();

  struct Stats {
    uint64_t connectionsOpened = 0;  // dials that connected
    uint64_t dialFailures = 0;
    uint64_t exchangesOnReusedConnections = 0;
    uint64_t sentAgain = 0;
    size_t idle = 0;
  };
  Stats stats() const;

  // Read without the pool's lock, for the metrics: the dials and the HTTP/1.1 connections idle
  // and busy as the pool last left them.
  struct Live {
    uint64_t connectionsOpened = 0;
    uint64_t dialFailures = 0;
    size_t idle = 0;
    size_t busy = 0;
  };
  Live live() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace screenproxy::forwarding::transport
