// How the pool opens a backend connection. The key names the scheme and the proxy as well as the
// host and port: an https backend gets TLS on the connection, a proxy is spoken to on the way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "forwarding/transport/pool/connection_pool.h"
#include "forwarding/transport/reach/byte_stream.h"

namespace screenproxy::forwarding::transport {

class TlsClient;

// What a dial gives: the stream, and the protocol to speak on it.
struct DialedConnection {
  ByteStream stream;
  std::string protocol = "http/1.1";  // or "h2", when an https backend chose it
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection to key's host and port; the socket's I/O object uses socketExecutor. The
  // error message is the text the forwarder reports.
  virtual boost::asio::awaitable<base::Result<DialedConnection>> dial(
      const PoolKey& key, boost::asio::any_io_executor socketExecutor) = 0;
};

// A TCP connection: the host resolved (unless it is an IP literal), every address tried in turn
// within the connect time limit, then TCP_NODELAY and keep-alive probes every 30 seconds. With a
// proxy in the key the connection goes to the proxy instead (an http proxy then gets requests in
// absolute form from the exchange); a SOCKS5 proxy is asked for the backend within the same
// limit. For an https backend TLS follows (tls_client.h), within its own limit, offering h2 only
// when the transport speaks it and the key does not ask for HTTP/1.1. Tested in
// tests/unit/forwarding/transport/reach/dialer_test.cpp, tests/unit/forwarding/forwarder_test.cpp
// and end to end.
class TcpDialer final : public Dialer {
 public:
  explicit TcpDialer(
      std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30),
      std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10));
  ~TcpDialer() override;
  boost::asio::awaitable<base::Result<DialedConnection>> dial(
      const PoolKey& key, boost::asio::any_io_executor socketExecutor) override;

  // The TLS client (made at the first https dial): its handshake counts.
  TlsClient& tls();

 private:
  // What a SOCKS5 proxy is told once connected.
  struct ProxyStep {
    std::string shown;  // the proxy, without its user information
    bool hasUser = false;
    std::string user;
    std::string password;
    std::string host;  // the backend
    uint16_t port = 0;
  };
  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connect(
      const std::string& host, const std::string& port, boost::asio::any_io_executor socketExecutor,
      const ProxyStep* socks);

  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connectTcp(
      const PoolKey& key, boost::asio::any_io_executor socketExecutor);

  std::chrono::steady_clock::duration connectTimeout_;
  std::chrono::steady_clock::duration handshakeTimeout_;
  std::once_flag tlsOnce_;
  std::unique_ptr<TlsClient> tls_;
};

}  // namespace screenproxy::forwarding::transport
