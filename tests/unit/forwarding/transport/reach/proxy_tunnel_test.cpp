// The CONNECT request a proxy is sent for a tunnel, and the reading of its answer's status line.
#include "forwarding/transport/reach/proxy_tunnel.h"

#include <gtest/gtest.h>

namespace screenproxy::forwarding::transport {
namespace {

TEST(ProxyTunnelTest, ConnectRequest) {
  EXPECT_EQ(connectRequest("backend.test", "443", ""),
            "CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n\r\n");
  // An IPv6 address is put in brackets in both the request line and Host, so its own colons can't
  // be taken for the one before the port. The credentials go out unchanged as the header's value;
  // an empty string, as above, leaves the header out.
  EXPECT_EQ(connectRequest("::1", "8443", "Basic dTpw"),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(ProxyTunnelTest, ReadsTheAnswersStatus) {
  struct Case {
    const char* head;
    int status;  // 0: not a status line
    const char* reason;
  };
  // The status has to be exactly three digits and not below 100, so "2000", "20" and "099" are all
  // refused. A missing reason, as with 204, is still an answer and reads as empty.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "Connection established"},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", 200, "OK"},
      {"HTTP/1.1 204\r\n\r\n", 204, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407, "Proxy Authentication Required"},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, ""},
      {"HTTP/1.1 20 OK\r\n\r\n", 0, ""},
      {"HTTP/2 200\r\n\r\n", 0, ""},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK", 0, ""},  // no end of line
      {"HTTP/1.1 099 Low\r\n\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    auto a = readConnectAnswer(c.head);
    if (c.status == 0) {
      EXPECT_FALSE(a.has_value()) << c.head;
    } else {
      // Stops the test here on a missing answer, since the next lines dereference it.
      ASSERT_TRUE(a.has_value()) << c.head;
      EXPECT_EQ(a->status, c.status) << c.head;
      EXPECT_EQ(a->reason, c.reason) << c.head;
    }
  }
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
