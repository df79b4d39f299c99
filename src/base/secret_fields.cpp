#include "base/secret_fields.h"

#include <span>

#include "base/ascii.h"

namespace screenproxy::base {

namespace {

// The secret words (lower case, without "-" and "_"), by their first letter: each position of a
// name is compared only with the words that begin with its letter, so that the check of every
// tested value costs a few comparisons (docs/performance-notes.md, "Secret-named fields").
constexpr std::string_view kP[] = {"password", "passwd", "passphrase", "pwd", "privatekey"};
constexpr std::string_view kS[] = {"secret"};
constexpr std::string_view kT[] = {"token"};
constexpr std::string_view kA[] = {"apikey", "auth"};
constexpr std::string_view kC[] = {"creditcard", "cardnumber", "cardno", "ccnum", "cvv", "cvc"};

std::span<const std::string_view> wordsBeginningWith(char c) {
  switch (c) {
    case 'p':
      return kP;
    case 's':
      return kS;
    case 't':
      return kT;
    case 'a':
      return kA;
    case 'c':
      return kC;
    default:
      return {};
  }
}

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
  for (size_t i = 0; i < n; ++i) {
    for (std::string_view word : wordsBeginningWith(folded[i])) {
      if (folded.substr(i).starts_with(word)) return true;
    }
  }
  return false;
}

std::string_view tracedValue(std::string_view name, std::string_view value, std::string& scratch) {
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
