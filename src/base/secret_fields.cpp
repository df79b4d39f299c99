#include "base/secret_fields.h"

#include "base/ascii.h"

namespace screenproxy::base {

namespace {

// Lower case, without "-" and "_".
constexpr std::string_view kSecretWords[] = {
    "password",   "passwd",     "passphrase", "pwd",    "secret", "token", "apikey", "auth",
    "privatekey", "creditcard", "cardnumber", "cardno", "ccnum",  "cvv",   "cvc"};

}  // namespace

bool isSecretFieldName(std::string_view name) {
  // Names are short; a long one is folded on the heap.
  char local[128];
  std::string heap;
  char* out = local;
  if (name.size() > sizeof local) {
    heap.resize(name.size());
    out = heap.data();
  }
  size_t n = 0;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    out[n++] = toLower(c);
  }
  std::string_view folded(out, n);
  for (std::string_view word : kSecretWords) {
    if (folded.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view tracedValue(std::string_view name, std::string_view value,
                             std::string& scratch) {
  if (isSecretFieldName(name)) {
    scratch = "<" + std::to_string(value.size()) + " bytes>";
    return scratch;
  }
  if (value.size() <= kTracedValueLimit) return value;
  scratch.assign(value.substr(0, kTracedValueLimit));
  scratch.append(" ... (").append(std::to_string(value.size())).append(" bytes)");
  return scratch;
}

}  // namespace screenproxy::base
