/*
 * Opens a connection to a backend through a SOCKS5 proxy on a socket already connected to that
 * proxy. The message builders and reply readers work on plain strings without any I/O; handshake()
 * sends and reads them strictly in turn: greeting, method choice, password exchange if chosen,
 * connect request, reply. It reads exactly the bytes of each message, so that after success the
 * next byte on the socket belongs to the backend.
 */
#include "forwarding/transport/reach/socks5.h"

#include <arpa/inet.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace screenproxy::forwarding::transport::socks5 {

namespace asio = boost::asio;

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kPassword = 0x02;
constexpr uint8_t kNoAcceptable = 0xff;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kIpv4 = 0x01;
constexpr uint8_t kDomain = 0x03;
constexpr uint8_t kIpv6 = 0x04;

// The port goes out high byte first: 443 is sent as 0x01 0xbb.
void appendPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

}  // namespace

// The second byte counts the methods that follow: 05 01 00 without a password, 05 02 00 02 with
// one. The count must change together with the list, or the proxy would wait for more bytes or
// misread the rest.
std::string greeting(bool withPassword) {
  std::string out{static_cast<char>(kVersion)};
  if (withPassword) {
    out += {2, static_cast<char>(kNoAuth), static_cast<char>(kPassword)};
  } else {
    out += {1, static_cast<char>(kNoAuth)};
  }
  return out;
}

base::Result<std::string> passwordRequest(std::string_view user, std::string_view password) {
  // Each length travels in a single byte, so 256 would be sent as 0 and shift everything after it.
  if (user.size() > 255 || password.size() > 255) {
    return base::Error("socks5: user name or password longer than 255 bytes");
  }
  // RFC 1929: the subnegotiation's own version is 1.
  std::string out{1, static_cast<char>(user.size())};
  out.append(user);
  out.push_back(static_cast<char>(password.size()));
  out.append(password);
  return out;
}

base::Result<std::string> connectRequest(std::string_view host, uint16_t port) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(kConnect), 0};
  std::string h(host);
  std::array<uint8_t, 16> addr{};
  if (::inet_pton(AF_INET, h.c_str(), addr.data()) == 1) {
    out.push_back(static_cast<char>(kIpv4));
    out.append(reinterpret_cast<const char*>(addr.data()), 4);
  } else if (::inet_pton(AF_INET6, h.c_str(), addr.data()) == 1) {
    out.push_back(static_cast<char>(kIpv6));
    out.append(reinterpret_cast<const char*>(addr.data()), 16);
  } else {
    // The length limit applies to names alone; the name is preceded by one length byte and has no
    // terminator.
    if (host.empty() || host.size() > 255) {
      return base::Error("socks5: host name of " + std::to_string(host.size()) +
                         " bytes cannot be sent");
    }
    out.push_back(static_cast<char>(kDomain));
    out.push_back(static_cast<char>(host.size()));
    out.append(host);
  }
  appendPort(out, port);
  return out;
}

std::string replyText(uint8_t code) {
  switch (code) {
    case 0x00:
      return "succeeded";
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown reply code " + std::to_string(code);
  }
}

// Computes the whole reply's size from its first five bytes: 10 for IPv4, 22 for IPv6, and 7 plus
// the name's length for a domain, so a 9-byte name gives 16.
std::optional<size_t> replyLength(std::string_view head) {
  if (head.size() < 5) return std::nullopt;
  switch (static_cast<uint8_t>(head[3])) {
    case kIpv4:
      return 4 + 4 + 2;
    case kIpv6:
      return 4 + 16 + 2;
    case kDomain:
      // Goes through uint8_t because char may be signed: a length of 200 would otherwise count as
      // -56.
      return 4 + 1 + static_cast<uint8_t>(head[4]) + 2;
    default:
      return std::nullopt;
  }
}

// Neither closes the socket nor limits the time; both are left to the caller. After a failure the
// exchange may have stopped halfway, so the socket cannot be used for another attempt. user,
// password and host are read after suspensions, so the texts behind these views must stay alive
// until the coroutine ends.
asio::awaitable<base::Result<void>> handshake(asio::ip::tcp::socket& sock,
                                              std::string_view shownProxy, bool hasUser,
                                              std::string_view user, std::string_view password,
                                              std::string_view host, uint16_t port) {
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  const std::string where = "socks connect via proxy " + std::string(shownProxy) + ": ";
  auto fail = [&](std::string_view why) { return base::Error(where + std::string(why)); };
  // Passes the error code along with the text; fail() is for answers that arrived but say no,
  // where there is no code.
  auto io = [&](const char* what, const boost::system::error_code& ec) {
    return base::Error(where + what + ": " + ec.message(), ec);
  };

  std::string hello = greeting(hasUser);
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(hello), tok); ec) {
    co_return io("write", ec);
  }
  std::array<char, 2> method{};
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(method), tok); ec) {
    co_return io("read", ec);
  }
  if (method[0] != kVersion) co_return fail("the proxy does not speak SOCKS version 5");
  // Unsigned, so that the byte 0xff compares equal to kNoAcceptable.
  uint8_t chosen = static_cast<uint8_t>(method[1]);
  // The hasUser test matters: a proxy that picks the password method without having been offered
  // it ends in the last branch, and no empty credentials are sent.
  if (chosen == kPassword && hasUser) {
    auto request = passwordRequest(user, password);
    if (!request) co_return fail(request.error().message);
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(*request), tok); ec) {
      co_return io("write", ec);
    }
    std::array<char, 2> status{};
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(status), tok); ec) {
      co_return io("read", ec);
    }
    if (status[1] != 0) co_return fail("user name and password refused");
  } else if (chosen == kNoAcceptable) {
    co_return fail(hasUser ? "no acceptable authentication method"
                           : "the proxy requires authentication, and its URL has no user name");
  } else if (chosen != kNoAuth) {
    co_return fail("the proxy chose an authentication method that was not offered");
  }

  auto request = connectRequest(host, port);
  if (!request) co_return fail(request.error().message);
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(*request), tok); ec) {
    co_return io("write", ec);
  }
  // Five bytes are the most that can be read blindly: the shortest reply, with an empty domain
  // name, has seven, and the fifth byte is what gives a domain's length.
  std::string reply(5, '\0');
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(reply), tok); ec) {
    co_return io("read", ec);
  }
  if (reply[0] != kVersion) co_return fail("malformed reply");
  // The code is judged before the address type, so a refusal is reported with its reason even if
  // the rest of the reply is odd.
  if (reply[1] != 0) {
    co_return fail("connect to " + std::string(host) + ":" + std::to_string(port) + ": " +
                   replyText(static_cast<uint8_t>(reply[1])));
  }
  auto length = replyLength(reply);
  if (!length) co_return fail("reply with an unknown address type");
  // The address the proxy reports is not used, but it must be taken off the socket: 5 more bytes
  // for IPv4, 17 for IPv6. Left there, they would be read as the start of the backend's data.
  std::string rest(*length - reply.size(), '\0');
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(rest), tok); ec) {
    co_return io("read", ec);
  }
  co_return base::Result<void>();
}

}  // namespace screenproxy::forwarding::transport::socks5
