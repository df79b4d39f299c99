// ASCII helpers shared by every parser: case-insensitive comparison, trimming, comma-separated
// lists, canonical header-name form. Tested in tests/unit/base/ascii_test.cpp.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace screenproxy::base {

constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
constexpr char toUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Value of a hexadecimal digit; -1 when c is none.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equal when both have the same length and the same letters without regard to ASCII case.
bool equalsIgnoreCaseSlow(std::string_view a, std::string_view b);
// Inline: header lookups call it for every field they pass. Most names compared are already in
// the same (canonical) case, which one memcmp settles.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Different names of one length mostly differ in their first letter already.
  if (toLower(a[0]) != toLower(b[0])) return false;
  if (a == b) return true;
  return equalsIgnoreCaseSlow(a, b);
}
std::string toLowerCopy(std::string_view s);

// Removes the given bytes from both ends.
std::string_view trim(std::string_view s, std::string_view chars = " \t");

// Calls f with each item of a comma-separated list ("a, b,,c": "a", "b", "c"), trimmed of the
// blanks given, empty items skipped. f may return bool: true stops the walk, which then returns
// true; otherwise the walk returns false.
template <class F>
bool forEachListItem(std::string_view list, F&& f, std::string_view blanks = " \t") {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma), blanks);
    if (!item.empty()) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
        if (f(item)) return true;
      } else {
        f(item);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Canonical header-name form: the first letter and every letter after a hyphen in upper case,
// all other letters in lower case.
std::string canonicalHeaderName(std::string_view name);
void canonicalizeHeaderName(std::string& name);

}  // namespace screenproxy::base
