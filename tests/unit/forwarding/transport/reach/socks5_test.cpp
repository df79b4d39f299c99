// The SOCKS5 messages and reply reading, and the handshake against a scripted proxy.
#include "forwarding/transport/reach/socks5.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "forwarding/scripted_backend.h"

namespace screenproxy::forwarding::transport::socks5 {
namespace {

namespace asio = boost::asio;

// Takes ints so that bytes above 127, such as 0xbb, can be listed without a narrowing error.
// Appending one at a time keeps the zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Socks5, Messages) {
  // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user name and
  // password. Method 2 is offered only when there is a user.
  EXPECT_EQ(greeting(false), bytes({5, 1, 0}));
  EXPECT_EQ(greeting(true), bytes({5, 2, 0, 2}));
  // Each text is preceded by its length in a single byte, so 255 bytes is the limit and 256 must
  // fail rather than wrap to 0.
  EXPECT_EQ(*passwordRequest("ab", "xyz"), bytes({1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
  EXPECT_FALSE(passwordRequest(std::string(256, 'u'), "p").ok());
  // The port takes two bytes, high byte first: 8080 is 0x1f90. The fourth byte is the address
  // type: 1 for IPv4, 4 for IPv6, 3 for a name with its length in front.
  EXPECT_EQ(*connectRequest("192.0.2.7", 8080), bytes({5, 1, 0, 1, 192, 0, 2, 7, 0x1f, 0x90}));
  EXPECT_EQ(*connectRequest("::1", 443),
            bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}));
  // A name goes as a name: the proxy resolves it.
  EXPECT_EQ(*connectRequest("b.test", 80),
            bytes({5, 1, 0, 3, 6, 'b', '.', 't', 'e', 's', 't', 0, 80}));
  EXPECT_FALSE(connectRequest(std::string(256, 'h'), 80).ok());
}

TEST(Socks5, Replies) {
  // The fifth byte is enough to know the full length: four fixed bytes, the address and two for
  // the port. IPv4 gives 4+4+2 = 10, IPv6 4+16+2 = 22, and a name of 6 bytes 4+1+6+2 = 13. An
  // unknown address type gives no length.
  EXPECT_EQ(replyLength(bytes({5, 0, 0, 1, 127})), 10u);
  EXPECT_EQ(replyLength(bytes({5, 0, 0, 4, 0})), 22u);
  EXPECT_EQ(replyLength(bytes({5, 0, 0, 3, 6})), 13u);
  EXPECT_EQ(replyLength(bytes({5, 0, 0, 9, 0})), std::nullopt);
  struct Case {
    int code;
    const char* text;
  } cases[] = {{1, "general SOCKS server failure"}, {2, "connection not allowed by ruleset"},
               {3, "network unreachable"},          {4, "host unreachable"},
               {5, "connection refused"},           {6, "TTL expired"},
               {7, "command not supported"},        {8, "address type not supported"},
               {9, "unknown reply code 9"}};
  for (const auto& c : cases) EXPECT_EQ(replyText(static_cast<uint8_t>(c.code)), c.text);
}

// Runs the handshake against a proxy that answers with the given script; returns its outcome.
std::string handshakeWith(testing::ScriptedBackend::Script script, bool hasUser) {
  testing::ScriptedBackend proxy(std::move(script));
  asio::io_context ctx;
  asio::ip::tcp::socket sock(ctx);
  sock.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  auto fut = asio::co_spawn(
      ctx, handshake(sock, "socks5://p.test:1080", hasUser, "user", "s3cr3t", "b.test", 80),
      asio::use_future);
  // Returns once the handshake coroutine has finished, so the future is ready and get() does not
  // block.
  ctx.run();
  auto r = fut.get();
  return r.ok() ? "ok" : r.error().message;
}

TEST(Socks5, Handshake) {
  using testing::BackendConn;
  std::string got;
  // No authentication; a domain-name reply.
  EXPECT_EQ(handshakeWith(
                [&](BackendConn& c) {
                  std::string in;
                  c.readExactly(3, &in);
                  c.send(bytes({5, 0}));
                  // The request for b.test: four fixed bytes, the length, six of name and two of
                  // port.
                  c.readExactly(13, &in);
                  got = in;
                  // A bound name of one letter makes this reply 8 bytes long, shorter than the 10
                  // of an IPv4 reply; a fixed-size read would wait for bytes that don't come.
                  c.send(bytes({5, 0, 0, 3, 1, 'x', 0, 80}));
                },
                false),
            "ok");
  EXPECT_EQ(got, bytes({5, 1, 0, 3, 6, 'b', '.', 't', 'e', 's', 't', 0, 80}));
  // Username and password, then a refusal of the connection: the code's meaning in the text.
  std::string auth;
  std::string refused = handshakeWith(
      [&](BackendConn& c) {
        std::string in;
        c.readExactly(4, &in);
        c.send(bytes({5, 2}));
        c.readExactly(1 + 1 + 4 + 1 + 6, &auth);
        // Status 0 accepts the credentials; the refusal further down sends 1.
        c.send(bytes({1, 0}));
        c.readExactly(13, &in);
        c.send(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
      },
      true);
  EXPECT_EQ(auth, bytes({1, 4, 'u', 's', 'e', 'r', 6, 's', '3', 'c', 'r', '3', 't'}));
  EXPECT_EQ(
      refused,
      "socks connect via proxy socks5://p.test:1080: connect to b.test:80: connection refused");
  // Credentials refused; and a proxy that wants credentials the URL does not have.
  EXPECT_EQ(handshakeWith(
                [](BackendConn& c) {
                  std::string in;
                  c.readExactly(4, &in);
                  c.send(bytes({5, 2}));
                  c.readExactly(13, &in);
                  c.send(bytes({1, 1}));
                },
                true),
            "socks connect via proxy socks5://p.test:1080: user name and password refused");
  std::string noCreds = handshakeWith(
      [](BackendConn& c) {
        std::string in;
        c.readExactly(3, &in);
        // 0xff says that the proxy accepts none of the offered methods.
        c.send(bytes({5, 0xff}));
      },
      false);
  EXPECT_NE(noCreds.find("requires authentication"), std::string::npos) << noCreds;
  // The password is handed to the handshake even with hasUser false, so the error text is checked
  // for not carrying it.
  EXPECT_EQ(noCreds.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace screenproxy::forwarding::transport::socks5
