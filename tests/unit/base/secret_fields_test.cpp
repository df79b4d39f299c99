#include "base/secret_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace screenproxy::base {
namespace {

TEST(SecretFieldsTest, NamesThatSayTheyHoldSecrets) {
  struct Case {
    std::string name;
    bool secret;
  };
  const Case cases[] = {
      // The words themselves, in any case.
      {"password", true},
      {"PASSWORD", true},
      {"passwd", true},
      {"pwd", true},
      {"passphrase", true},
      {"secret", true},
      {"token", true},
      {"api_key", true},
      {"apikey", true},
      {"API-Key", true},
      {"access_token", true},
      {"auth", true},
      {"Authorization", true},
      {"private_key", true},
      // Joined with other words, with or without separators.
      {"user_password", true},
      {"newPassword", true},
      {"csrf_token", true},
      {"client-secret", true},
      {"x-api-key", true},
      {"oauth_verifier", true},
      {"user[password]", true},
      // "-" and "_" inside a word are left out.
      {"pass_word", true},
      {"api__key", true},
      {"to-ken", true},
      // Card numbers and codes.
      {"card_number", true},
      {"cardnumber", true},
      {"CardNo", true},
      {"cc_number", true},
      {"ccnum", true},
      {"credit_card", true},
      {"cvv", true},
      {"cvv2", true},
      {"card_cvc", true},
      // A word contained by chance also counts: only the line loses the value.
      {"author", true},
      // Not secret names.
      {"user", false},
      {"q", false},
      {"email", false},
      {"pass", false},
      {"key", false},
      {"api", false},
      {"card", false},
      {"tok", false},
      {"pw d", false},  // other separators are not left out
      {"", false},
      {std::string(300, 'a') + "token", true},  // a long name is folded whole
      {std::string(300, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSecretFieldName(c.name), c.secret) << c.name;
}

TEST(SecretFieldsTest, WhatTheLogWritesOfAValue) {
  const std::string limit(kTracedValueLimit, 'v');
  struct Case {
    std::string name;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"q", "hello", "hello"},
      {"q", "", ""},
      {"q", std::string("a\nb\0\xff", 5), std::string("a\nb\0\xff", 5)},  // byte for byte
      {"password", "hunter2", "<7 bytes>"},
      {"password", "", "<0 bytes>"},
      {"token", "' or 1=1 --", "<11 bytes>"},  // whatever it holds
      {"q", limit, limit},                     // exactly the limit: whole
      {"q", limit + "w", limit + " ... (4097 bytes)"},
      {"q", std::string(100000, 'x'), std::string(kTracedValueLimit, 'x') + " ... (100000 bytes)"},
      {"secret", std::string(100000, 'x'), "<100000 bytes>"},  // a secret is not even cut
  };
  for (const Case& c : cases) {
    std::string scratch;
    EXPECT_EQ(tracedValue(c.name, c.value, scratch), c.written) << c.name << " " << c.value.size();
  }
}

}  // namespace
}  // namespace screenproxy::base
