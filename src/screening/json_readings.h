// The readings of a JSON body: the character encodings in which applications may decode it. A
// UTF-8 reading always (the default of every JSON reader), the encoding that RFC 4627 section 3
// and RFC 8259 section 8.1 detect from the first bytes (a byte-order mark, or the zero bytes of
// UTF-16 and UTF-32), as Python's json module does, and the one the charset parameter names, as
// Express's body-parser decodes by it. Each reading is scanned and screened. Pure: no I/O.
// Tested in tests/unit/screening/json_readings_test.cpp; fuzzed by tests/fuzz/json_scan_fuzz.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace screenproxy::screening {

enum class JsonEncoding { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be };

// A transcoded reading is a copy of the body: beyond this size such a body is refused.
inline constexpr size_t kMaxTranscodedJson = size_t{64} << 20;

struct JsonReadings {
  std::array<JsonEncoding, 5> encodings{};
  size_t count = 0;
  // Set when the charset parameter names an encoding that is not read here (UTF-7, say), which
  // an application may still decode: such a body is refused.
  std::string_view refusal;

  void add(JsonEncoding e);
};

// Appends the UTF-8 form of cp; a surrogate in the generalised form (ED A0 80 and up, which is no
// UTF-8), a value past U+10FFFF as the byte 0xFF.
void appendUtf8(std::string& out, uint32_t cp);

// The readings of body with the given charset parameter (null when there is none).
JsonReadings jsonReadings(std::string_view body, const std::string* charset);

// The text of body in one reading as UTF-8, without a leading byte-order mark: a view of body
// for the UTF-8 reading, else the transcoding written to out. Code units that make no character
// (an unpaired surrogate, a value past U+10FFFF, a last incomplete unit) are written as bytes that
// are not UTF-8 (so they are neither a character nor equal to one when keys are compared).
std::string_view jsonReadingText(std::string_view body, JsonEncoding encoding, std::string& out);

}  // namespace screenproxy::screening
