// The SOCKS5 client side (RFC 1928, with the username/password method of RFC 1929): the
// messages the proxy is sent, the reading of its replies, and the handshake that turns a
// connection to the proxy into a connection to the backend. The backend's host name goes to the
// proxy as a name, for the proxy to resolve. Tested in
// tests/unit/forwarding/transport/reach/socks5_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace screenproxy::forwarding::transport::socks5 {

// Version 5, offering "no authentication", and "username/password" too when withPassword.
std::string greeting(bool withPassword);

// The username/password request; fails when either is longer than 255 bytes.
base::Result<std::string> passwordRequest(std::string_view user, std::string_view password);

// The CONNECT request: an IPv4 or IPv6 literal as an address, anything else as a domain name
// (at most 255 bytes).
base::Result<std::string> connectRequest(std::string_view host, uint16_t port);

// What the proxy's reply code means.
std::string replyText(uint8_t code);

// The length of the CONNECT reply that begins with head (at least 5 bytes: VER REP RSV ATYP and
// the first address byte), or nothing when its address type is unknown.
std::optional<size_t> replyLength(std::string_view head);

// Speaks the handshake on sock, a fresh connection to the proxy, within what the caller allows
// (the caller's connect time limit covers it). user/password: from the proxy URL (no password
// method offered when hasUser is false). Error texts name the proxy by shownProxy only.
boost::asio::awaitable<base::Result<void>> handshake(boost::asio::ip::tcp::socket& sock,
                                                     std::string_view shownProxy, bool hasUser,
                                                     std::string_view user,
                                                     std::string_view password,
                                                     std::string_view host, uint16_t port);

}  // namespace screenproxy::forwarding::transport::socks5
