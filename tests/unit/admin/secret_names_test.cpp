#include "admin/secret_names.h"

#include <gtest/gtest.h>

#include <string>

namespace screenproxy::admin {
namespace {

TEST(SecretNames, NamesThatSaySecretIgnoringCaseDashesAndUnderscores) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  const Case cases[] = {
      {"password", true},      {"PassWord", true},       {"passwd", true},
      {"pwd", true},           {"secret", true},         {"client_secret", true},
      {"token", true},         {"access_token", true},   {"Access-Token", true},
      {"refresh_token", true}, {"api_key", true},        {"apikey", true},
      {"API-KEY", true},       {"auth", true},           {"oauth", true},
      {"Authorization", true}, {"credit_card", true},    {"credit-card-number", true},
      {"cardNumber", true},    {"cc_number", true},      {"cvv", true},
      {"CVV2", true},          {"cvc", true},            {"new_password", true},
      // Encoded as sent: decoded before the comparison.
      {"api%5Fkey", true},     {"pass%77ord", true},     {"%50ASSWORD", true},
      // Not secrets.
      {"user", false},         {"q", false},             {"author", false},
      {"tokens", false},       {"passwords_policy", false}, {"", false},
      {"apikeyname", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSecretParameterName(c.name), c.secret) << c.name;
}

TEST(SecretNames, ALongNameIsJudgedByItsEnd) {
  EXPECT_TRUE(isSecretParameterName(std::string(500, 'x') + "_password"));
  EXPECT_FALSE(isSecretParameterName(std::string(500, 'x') + "_user"));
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
