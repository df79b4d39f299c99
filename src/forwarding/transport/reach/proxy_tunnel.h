// A tunnel through an http or https proxy to an https backend: the CONNECT request (with
// "Proxy-Authorization: Basic" when the proxy URL has a user) and the reading of the proxy's
// answer. A 2xx answer leaves the stream as a byte stream to the backend, on which TLS to the
// backend then runs; any other status fails with the proxy's status in the text.
// Tested in tests/unit/forwarding/transport/reach/proxy_tunnel_test.cpp and end to end in
// tests/e2e/test_outgoing_proxies.py.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "forwarding/transport/reach/byte_stream.h"

namespace screenproxy::forwarding::transport {

// The CONNECT request for host:port (an IPv6 host without brackets); authorization is the
// whole "Proxy-Authorization" value, or empty for none.
std::string connectRequest(std::string_view host, std::string_view port,
                           std::string_view authorization);

// The status code and reason of the proxy's answer head (up to and including its empty line), or
// nothing when it is not an HTTP/1.x status line.
struct ConnectAnswer {
  int status = 0;
  std::string reason;
};
std::optional<ConnectAnswer> readConnectAnswer(std::string_view head);

// Sends the CONNECT request on stream and reads the answer, within limit. Texts name the proxy by
// shownProxy only (no user information).
boost::asio::awaitable<base::Result<void>> openTunnel(ByteStream& stream, std::string_view host,
                                                      std::string_view port,
                                                      std::string_view authorization,
                                                      std::string_view shownProxy,
                                                      std::chrono::steady_clock::duration limit);

}  // namespace screenproxy::forwarding::transport
