// The TLS layer of a backend connection: an OpenSSL connection that reads and writes the socket
// itself, without waiting. Every call returns at once; when a record is incomplete or the socket
// takes nothing now, the call reports would_block and wantsWrite() tells which readiness of the
// socket to wait for before trying again. The byte stream (byte_stream.h) does the waiting.
// The socket is reached through its descriptor, which stays the same when the connection moves
// between event loops; writes never raise SIGPIPE. Bytes that the stream's own waiting read took
// from the socket (see byte_stream.h) are handed in with received() and read by OpenSSL before it
// reads the socket again. A layer may also run inside another one (TLS to
// a backend through a tunnel that is itself TLS to an https proxy): it then owns the outer layer
// and reads and writes through it, and the socket under both is still what is waited for.
// Tested in tests/unit/forwarding/transport/reach/tls_client_test.cpp.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

#include "base/read_buffer.h"

using SSL = struct ssl_st;

namespace screenproxy::forwarding::transport {

class TlsLayer {
 public:
  // Takes ssl (made from a client context) and puts it on the connected socket fd.
  TlsLayer(SSL* ssl, int fd);
  // Takes ssl and puts it inside outer.
  TlsLayer(SSL* ssl, std::unique_ptr<TlsLayer> outer);
  ~TlsLayer();
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  SSL* native() const { return ssl_; }

  // One step of the client handshake: true once it is done; false with ec clear when it waits
  // for the socket (see wantsWrite), false with ec set when it failed.
  bool handshake(boost::system::error_code& ec);

  // Decrypted bytes into data: the count; ec eof at the end of the stream (a close_notify, or
  // the peer's close without one), would_block when nothing can be read now.
  size_t read(void* data, size_t size, boost::system::error_code& ec);
  // Encrypts and sends: the count taken (0 with ec clear when the socket takes nothing now). A
  // write that took nothing must be tried again with the same bytes first.
  size_t write(const void* data, size_t size, boost::system::error_code& ec);

  // After a call that would block: true when it waits for the socket to take bytes, false when
  // it waits for bytes to arrive.
  bool wantsWrite() const { return wantsWrite_; }
  // Bytes have been read from the socket and not yet used: waiting for the socket could then wait
  // for nothing.
  bool pending() const;
  // Nothing has arrived: no bytes for the reader, no close and no failure. Records that carry no
  // bytes for the reader (a session ticket) are taken on the way.
  bool quiet();
  // Sends close_notify if the socket takes it now (once): a session is taken up again later only
  // from a connection that was ended this way.
  void shutdown();

  // The layer that reads the socket (this one, or the outermost one of a layer inside another).
  TlsLayer& socketLayer() { return outer_ ? outer_->socketLayer() : *this; }
  // Room for bytes read from the socket by the stream (a block from the thread's free list,
  // held only while bytes wait in it); then received() with their count.
  boost::asio::mutable_buffer inputSpace();
  void received(size_t n) { inEnd_ += n; }
  // Serves the socket BIO: bytes handed in first.
  size_t takeReceived(char* data, size_t size);

 private:
  // ec for a failed call whose SSL_get_error result is err.
  void failure(int err, boost::system::error_code& ec);

  void setUp();

  SSL* ssl_;
  std::unique_ptr<TlsLayer> outer_;  // none directly on a socket
  base::ReadBuffer in_;              // bytes handed in, [inBegin_, inEnd_) not read yet
  size_t inBegin_ = 0;
  size_t inEnd_ = 0;
  bool wantsWrite_ = false;
  bool shutDown_ = false;
};

}  // namespace screenproxy::forwarding::transport
