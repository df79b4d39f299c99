// Which query parameters hold secrets, and the request target as the access log writes it: the
// value of such a parameter is replaced by its length. Tested in
// tests/unit/admin/secret_names_test.cpp.
#pragma once

#include <string>
#include <string_view>

namespace screenproxy::admin {

// True when a parameter name (url-encoded as sent: "+" and "%XX" are decoded first) says its
// value is a secret: after dropping "-" and "_" and ignoring case it is, or ends in, one of
// password, passwd, pwd, secret, token, apikey, auth, authorization, creditcard, cardnumber,
// ccnumber, cvv, cvv2, cvc, cvc2 (so "api_key", "Access-Token", "client_secret" and "oauth" are).
bool isSecretParameterName(std::string_view encodedName);

// Appends the target with the value of every secret-named query parameter written as
// "<N bytes>", N being the length of its decoded value. Pairs are split at "&" and at ";" (some
// backends split at both, so a secret after a ";" is masked too); everything else is copied.
void appendMaskedTarget(std::string& out, std::string_view target);

}  // namespace screenproxy::admin
