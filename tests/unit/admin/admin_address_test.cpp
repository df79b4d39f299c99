/*
 * Runs parseAdminAddress over a table of accepted and refused texts. An accepted text must give
 * the expected address and port, and a refused one must give an error that names
 * SCREENPROXY_ADMIN.
 */
#include <gtest/gtest.h>

#include "admin/admin_server.h"

namespace screenproxy::admin {
namespace {

TEST(AdminAddress, APortAloneIsOnLoopback) {
  struct Case {
    std::string_view text;
    std::string_view address;  // empty: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"9100", "127.0.0.1", 9100},
      {"0", "127.0.0.1", 0},
      {"0.0.0.0:9100", "0.0.0.0", 9100},
      {"127.0.0.2:65535", "127.0.0.2", 65535},
      {"[::1]:9100", "::1", 9100},
      {"[::]:1", "::", 1},
      {"", "", 0},
      {"65536", "", 0},
      {"-1", "", 0},
      {"9100x", "", 0},
      {":9100", "", 0},           // no address before the colon
      {"localhost:9100", "", 0},  // names are not looked up
      {"::1:9100", "", 0},        // IPv6 needs its brackets
      {"127.0.0.1:", "", 0},
  };
  for (const Case& c : cases) {
    auto r = parseAdminAddress(c.text);
    if (c.address.empty()) {
      EXPECT_FALSE(r.ok()) << c.text;
      // EXPECT_FALSE does not end the test, so the error is read only if there is one.
      if (!r.ok()) {
        EXPECT_NE(r.error().message.find("SCREENPROXY_ADMIN"), std::string::npos);
      }
      continue;
    }
    // ASSERT ends the test here, because the next lines need a value.
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value().address().to_string(), c.address) << c.text;
    EXPECT_EQ(r.value().port(), c.port) << c.text;
  }
}

}  // namespace
}  // namespace screenproxy::admin
