// JSON text for the access log: strings built from arbitrary bytes, so that every line parses as
// JSON whatever a client sent. Tested in tests/unit/admin/json_text_test.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace screenproxy::admin {

// Appends bytes as a JSON string, quotes included (RFC 8259 §7): `"` and `\` get a backslash;
// control characters and DEL are escaped (\b \f \n \r \t, else \u00XX); valid UTF-8 sequences
// are copied as they are; a byte that is not part of one is written as \u00XX, its value as a
// code point, so the line stays valid JSON and keeps the byte's value.
void appendJsonString(std::string& out, std::string_view bytes);

// Appends n in decimal.
void appendDecimal(std::string& out, uint64_t n);

// Appends a duration in nanoseconds as milliseconds with three decimals ("12.345").
void appendMillis(std::string& out, int64_t nanos);

}  // namespace screenproxy::admin
