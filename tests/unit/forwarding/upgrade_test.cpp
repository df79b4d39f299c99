// The checks of a backend's protocol switch and the 101 head the client receives.
#include "forwarding/upgrade.h"

#include <gtest/gtest.h>

namespace screenproxy::forwarding {
namespace {

// The switched protocol is checked for unprintable bytes as well as compared: "web\tsocket" is
// refused although both sides agree on it, and the offending byte is escaped in the text. The
// comparison covers the whole name, so "websocket2" does not pass as "websocket". "[" and "{"
// differ only in the bit that separates upper from lower case letters, which catches folding
// applied to every byte.
TEST(UpgradeRefusal, SwitchedProtocolMustBeTheRequestedOne) {
  struct Case {
    std::string requested;
    std::string switched;
    const char* refusal;  // nullptr: relayed
  } cases[] = {
      {"websocket", "websocket", nullptr},
      {"", "", nullptr},
      {"WebSocket", "websocket", nullptr},
      {"h2c", "H2C", nullptr},
      {"websocket", "h2c",
       "backend tried to switch protocol \"h2c\" when \"websocket\" was requested"},
      {"", "websocket", "backend tried to switch protocol \"websocket\" when \"\" was requested"},
      {"websocket", "", "backend tried to switch protocol \"\" when \"websocket\" was requested"},
      {"websocket", "websocket2",
       "backend tried to switch protocol \"websocket2\" when \"websocket\" was requested"},
      {"web\tsocket", "web\tsocket",
       "backend tried to switch to invalid protocol \"web\\tsocket\""},
      {"websocket", "web\x80socket",
       "backend tried to switch to invalid protocol \"web\\x80socket\""},
      {"websocket", "websocket\x7f",
       "backend tried to switch to invalid protocol \"websocket\\x7f\""},
      // Only ASCII letters are folded: other bytes must match exactly.
      {"a-b", "a_b", "backend tried to switch protocol \"a_b\" when \"a-b\" was requested"},
      {"[", "{", "backend tried to switch protocol \"{\" when \"[\" was requested"},
  };
  for (const auto& c : cases) {
    auto refusal = upgradeRefusal(c.requested, c.switched);
    if (c.refusal) {
      ASSERT_TRUE(refusal.has_value()) << c.requested << " / " << c.switched;
      EXPECT_EQ(*refusal, c.refusal);
    } else {
      // The message is evaluated only when the check fails, that is, when there is a refusal to
      // dereference.
      EXPECT_FALSE(refusal.has_value()) << *refusal;
    }
  }
}

TEST(SwitchingHead, BackendStatusLineThenSortedFields) {
  // Added out of order on purpose: the head sorts by name, yet the two X-B values must stay in the
  // order they were added, 2 before 3.
  http::HeaderMap h;
  h.add("Upgrade", "websocket");
  h.add("Connection", "Upgrade");
  h.add("Sec-Websocket-Accept", "abc=");
  h.add("X-B", "2");
  h.add("X-A", "1");
  h.add("X-B", "3");
  // These three describe a body, and none of them may reach the client: the expected fields below
  // leave them out, even for POST, where the head has its own Content-Length of 0.
  h.add("Content-Length", "5");
  h.add("Transfer-Encoding", "chunked");
  h.add("Trailer", "X-Sum");
  const char* fields =
      "Connection: Upgrade\r\n"
      "Sec-Websocket-Accept: abc=\r\n"
      "Upgrade: websocket\r\n"
      "X-A: 1\r\n"
      "X-B: 2\r\n"
      "X-B: 3\r\n"
      "\r\n";
  // An empty reason falls back to the standard "Switching Protocols". Content-Length: 0 comes
  // right after the status line for POST, PUT and PATCH; the method is matched by exact case, so
  // "post" gets none.
  struct Case {
    int major, minor;
    const char* reason;
    const char* method;
    std::string head;
  } cases[] = {
      {1, 1, "Switching Protocols", "GET",
       std::string("HTTP/1.1 101 Switching Protocols\r\n") + fields},
      {1, 1, "Go Ahead", "GET", std::string("HTTP/1.1 101 Go Ahead\r\n") + fields},
      {1, 0, "", "GET", std::string("HTTP/1.0 101 Switching Protocols\r\n") + fields},
      {1, 1, "OK", "POST", std::string("HTTP/1.1 101 OK\r\nContent-Length: 0\r\n") + fields},
      {1, 1, "OK", "PUT", std::string("HTTP/1.1 101 OK\r\nContent-Length: 0\r\n") + fields},
      {1, 1, "OK", "PATCH", std::string("HTTP/1.1 101 OK\r\nContent-Length: 0\r\n") + fields},
      {1, 1, "OK", "post", std::string("HTTP/1.1 101 OK\r\n") + fields},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switchingHead(c.major, c.minor, 101, c.reason, c.method, h), c.head) << c.method;
  }
}

}  // namespace
}  // namespace screenproxy::forwarding
