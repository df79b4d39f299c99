// Which query parameters hold secrets, and the request target as the access log writes it: the
// value of such a parameter is replaced by its length. Tested in
// tests/unit/admin/secret_names_test.cpp.
#pragma once

#include <string>
#include <string_view>

namespace screenproxy::admin {

// True when a query parameter's name, url-encoded as sent, says its value is a secret: "+" and
// "%XX" are decoded, then the diagnostic log's rule decides (base::isSecretFieldName), so that
// the trace and the access log keep the same values secret.
bool isSecretParameterName(std::string_view encodedName);

// Appends the target with the value of every secret-named query parameter written as
// "<N bytes>", N being the length of its decoded value. Pairs are split at "&" and at ";" (some
// backends split at both, so a secret after a ";" is masked too); everything else is copied.
void appendMaskedTarget(std::string& out, std::string_view target);

}  // namespace screenproxy::admin
