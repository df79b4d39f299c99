/*
 * Text helpers that work byte by byte, without a locale: comparison, lower-casing, trimming and
 * the canonical form of header names.
 */
#include "base/ascii.h"

namespace screenproxy::base {

bool equalsIgnoreCaseSlow(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

std::string toLowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

// Treats chars as a set, not a sequence. The result points into s, so the text behind s must
// outlive it.
std::string_view trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

namespace {

// Whether name is in canonical form already: most names arrive that way, and checking costs less
// than rewriting.
bool isCanonical(std::string_view name) {
  // True at the start and after each '-', where a lower-case letter disqualifies the name;
  // elsewhere an upper-case one does. Digits and other bytes pass in either place.
  bool upper = true;
  for (char c : name) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = (c == '-');
  }
  return true;
}

}  // namespace

// Rewrites in place without changing the length: "x-REQUEST-id" becomes "X-Request-Id".
void canonicalizeHeaderName(std::string& name) {
  if (isCanonical(name)) return;
  bool upper = true;
  for (char& c : name) {
    c = upper ? toUpper(c) : toLower(c);
    upper = (c == '-');
  }
}

std::string canonicalHeaderName(std::string_view name) {
  if (isCanonical(name)) return std::string(name);
  std::string out(name);
  canonicalizeHeaderName(out);
  return out;
}

}  // namespace screenproxy::base
