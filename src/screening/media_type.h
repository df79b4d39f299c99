// Reading of media types and their parameters, for Content-Type and for the Content-Disposition of
// multipart parts: the type (token or token "/" token, lower-cased), parameters by lower-cased
// name, quoted strings, and extended and continued parameters (RFC 2231). Pure: no I/O.
// Tested in tests/unit/screening/media_type_test.cpp and fuzzed by tests/fuzz/media_type_fuzz.cpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace screenproxy::screening {

struct MediaType {
  // Lower-case; empty after a fault of the type itself and after a duplicate parameter.
  std::string type;
  // By lower-case name; empty after any fault.
  std::map<std::string, std::string> params;
  // The fault's message ("mime: ..."), empty when the value was read cleanly.
  std::string fault;
  // The type as written before the parameters, lower-cased and trimmed, whenever it is
  // well-formed: also after a parameter fault, which empties `type` in the duplicate case.
  std::string declaredType;

  bool ok() const { return fault.empty(); }
  // True when the fault lies in the parameters, not in the type.
  bool parameterFault() const { return !fault.empty() && !declaredType.empty(); }
  // The parameter's value, or nullptr.
  const std::string* param(std::string_view name) const;
};

inline constexpr std::string_view kNoMediaType = "mime: no media type";
inline constexpr std::string_view kExpectedSlash = "mime: expected slash after first token";
inline constexpr std::string_view kExpectedToken = "mime: expected token after slash";
inline constexpr std::string_view kUnexpectedContent =
    "mime: unexpected content after media subtype";
inline constexpr std::string_view kInvalidParameter = "mime: invalid media parameter";
inline constexpr std::string_view kDuplicateParameter = "mime: duplicate parameter name";

MediaType readMediaType(std::string_view value);

// readMediaType for a Content-Type value. The selection of the body source and both form
// operations read it, and a client sends the same value again and again: the last value read on
// this thread is kept with its result, so that reading it again costs one comparison. The
// reference is valid until the next call on this thread.
const MediaType& cachedMediaType(std::string_view contentType);

// The text with its "%XX" escapes decoded; none when a "%" is not followed by two hexadecimal
// digits.
std::optional<std::string> percentDecode(std::string_view s);

// True for the token characters of RFC 2045: 0x21 to 0x7E except the separators.
bool isTokenChar(char c);

}  // namespace screenproxy::screening
