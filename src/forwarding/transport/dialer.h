// How the pool opens a backend connection. The key names the scheme and the proxy as well as the
// host and port, so a TLS or proxying dialer fits behind the same interface.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "forwarding/transport/connection_pool.h"

namespace screenproxy::forwarding::transport {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection to key's host and port; the socket's I/O object uses socketExecutor. The
  // error message is the text the forwarder reports.
  virtual boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> dial(
      const PoolKey& key, boost::asio::any_io_executor socketExecutor) = 0;
};

// A TCP connection: the host resolved (unless it is an IP literal), every address tried in turn
// within the connect time limit, then TCP_NODELAY and keep-alive probes every 30 seconds. With a
// proxy in the key the connection goes to the proxy instead (an http proxy then gets requests in
// absolute form from the exchange); a SOCKS5 proxy is asked for the backend within the same
// limit. Tested in tests/unit/forwarding/forwarder_test.cpp and end to end.
class TcpDialer final : public Dialer {
 public:
  explicit TcpDialer(std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30))
      : connectTimeout_(connectTimeout) {}
  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> dial(
      const PoolKey& key, boost::asio::any_io_executor socketExecutor) override;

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
      const std::string& host, const std::string& port,
      boost::asio::any_io_executor socketExecutor, const ProxyStep* socks);

  std::chrono::steady_clock::duration connectTimeout_;
};

}  // namespace screenproxy::forwarding::transport
