// TLS to https backends (and later to https proxies): one client context per process with the
// system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured as OpenSSL does), TLS 1.2 or
// later, ALPN offering h2 and http/1.1 (or http/1.1 alone, for a request that switches
// protocols), SNI with the host name (never for an IP literal), verification of the chain and of
// the host name or IP address, sessions kept per host and port for resumption, and the handshake
// time limit. Tested in tests/unit/forwarding/transport/reach/tls_client_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "forwarding/transport/reach/byte_stream.h"

namespace screenproxy::forwarding::transport {

struct TlsConnection {
  ByteStream stream;     // TLS over the socket
  std::string protocol;  // "h2" or "http/1.1" (also when the server chose none)
  bool resumed = false;  // the session of an earlier handshake was taken up again
};

class TlsClient {
 public:
  // The roots are read when the client is made (OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR).
  explicit TlsClient(
      std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10));
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Runs the handshake on a connected socket to host (a name, or an IP literal without
  // brackets) and port, and verifies the certificate for host. offerH2 false offers http/1.1
  // alone. Failures read "tls: ..." and name the host; no failure leaves the socket open. The
  // handshake runs on the socket's executor.
  boost::asio::awaitable<base::Result<TlsConnection>> handshake(boost::asio::ip::tcp::socket sock,
                                                                std::string_view host,
                                                                std::string_view port,
                                                                bool offerH2);
  // The same over a byte stream, which may be TLS itself (to an https proxy, with a tunnel to
  // host through it): the new layer then runs inside the stream's.
  boost::asio::awaitable<base::Result<TlsConnection>> handshake(ByteStream under,
                                                                std::string_view host,
                                                                std::string_view port,
                                                                bool offerH2);

  // Handshakes that took up a kept session (tests and the benchmark's count).
  uint64_t resumed() const;
  uint64_t full() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace screenproxy::forwarding::transport
