// The admin endpoints, on a port of their own and a thread of their own, apart from the proxy's
// port and loops: GET /metrics (Prometheus text format), /healthz (200 while serving, 503 while
// draining) and /readyz (200 when the backend gave a response head lately or accepts a TCP
// connection now, else 503). One request per connection, answered and closed. Tested in
// tests/unit/admin/admin_address_test.cpp and end to end in tests/e2e/test_admin.py.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "admin/metrics.h"
#include "base/result.h"

namespace screenproxy::admin {

// SCREENPROXY_ADMIN: "PORT" (on 127.0.0.1), "ADDRESS:PORT" or "[IPv6]:PORT", the address an IP
// literal and the port 0 to 65535 (0: a free one). The error says what is wanted.
base::Result<boost::asio::ip::tcp::endpoint> parseAdminAddress(std::string_view text);

class AdminServer {
 public:
  struct Backend {
    std::string host;  // a name or an IP literal
    std::string port;  // digits
  };
  // A backend response head this recent makes /readyz answer without a probe.
  static constexpr std::chrono::seconds kAnsweredLately{10};
  // How long the probe's connection attempt may take.
  static constexpr std::chrono::seconds kProbeTimeout{2};

  AdminServer(const Metrics& metrics, Backend backend);
  ~AdminServer();

  // Opens the listener; the error text names the address and the reason.
  base::Result<void> listen(const boost::asio::ip::tcp::endpoint& at);
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  // Serves on a thread of its own, for the life of the process.
  void start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace screenproxy::admin
