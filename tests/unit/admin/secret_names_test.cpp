#include "admin/secret_names.h"

#include <gtest/gtest.h>

#include <string>

namespace screenproxy::admin {
namespace {

TEST(SecretNames, TheTracesRuleOnTheDecodedName) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  const Case cases[] = {
      {"password", true},
      {"Access-Token", true},
      {"api_key", true},
      {"client_secret", true},
      {"cvv", true},
      {"user", false},
      {"q", false},
      {"", false},
      // Encoded as sent: decoded before the rule sees it.
      {"api%5Fkey", true},
      {"pass%77ord", true},
      {"%50ASSWORD", true},
      {"to+ken", false},      // "+" is a blank, which the rule keeps
      {"%zzpassword", true},  // a "%" without two hex digits stands for itself
  };
  for (const Case& c : cases) EXPECT_EQ(isSecretParameterName(c.name), c.secret) << c.name;
}

TEST(MaskedTarget, SecretValuesBecomeTheirLength) {
  struct Case {
    std::string_view target;
    std::string_view want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/login", "/login"},
      {"/login?", "/login?"},
      {"/login?user=bob&password=hunter2", "/login?user=bob&password=<7 bytes>"},
      // The length of the decoded value.
      {"/?token=a%20b+c", "/?token=<5 bytes>"},
      {"/?password=", "/?password=<0 bytes>"},
      // Every occurrence, at "&" and at ";".
      {"/?pwd=1&pwd=22;secret=333", "/?pwd=<1 bytes>&pwd=<2 bytes>;secret=<3 bytes>"},
      // A name without a value, empty pairs and the rest stay as they are.
      {"/?password&&a=1", "/?password&&a=1"},
      {"/p?a=b=c&API_KEY=k=v", "/p?a=b=c&API_KEY=<3 bytes>"},
      {"http://host/x?auth=abc", "http://host/x?auth=<3 bytes>"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendMaskedTarget(out, c.target);
    EXPECT_EQ(out, c.want) << c.target;
  }
}

}  // namespace
}  // namespace screenproxy::admin
