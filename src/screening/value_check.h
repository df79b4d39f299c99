// The value check as the screening traces it: every tested value gets one log line
// "<tag> <value> <true|false>", written before the verdict is acted on; the value as
// base/secret_fields.h allows (a secret-named field's as its size, a long one cut short). Tested
// through tests/unit/screening/detect_attack_test.cpp.
#pragma once

#include <string_view>

#include "screening/value_list.h"

namespace screenproxy::screening {

// The source tags, the first operand of a value-check line.
inline constexpr std::string_view kQueryTag = "[queryValues]";
inline constexpr std::string_view kJsonTag = "[json]";
inline constexpr std::string_view kFormTag = "[form]";
inline constexpr std::string_view kMultiformTag = "[multiform]";
inline constexpr std::string_view kFileUploadTag = "[file upload]";

// The source of the latest block decided on this thread: a tag above, kTooLargeSource for a body
// past the capture's limit, or one of the refused sources below. Set when a check finds one; the
// gate reads it right after its verdict, before the thread runs anything else.
inline constexpr std::string_view kTooLargeSource = "request body too large";
// A body refused because it cannot be read whole (its line says why), by the source that refused
// it.
inline constexpr std::string_view kJsonRefusedSource = "[json] refused";
inline constexpr std::string_view kFormRefusedSource = "[form] refused";
inline constexpr std::string_view kMultiformRefusedSource = "[multiform] refused";
inline constexpr std::string_view kBodyRefusedSource = "[body] refused";
void noteBlockSource(std::string_view source);
std::string_view lastBlockSource();

// Runs matchesAttack on the value of the named field, writes the value-check line and returns
// the result.
bool checkValue(std::string_view tag, std::string_view name, std::string_view value);

// Writes the value-check line of the named field's value.
void traceValue(std::string_view tag, std::string_view name, std::string_view value, bool verdict);

// Checks every value of the list (names in list order, values in order of appearance) and
// stops at the first attack, which it reports with true; the values after it are neither
// tested nor logged.
bool checkValues(std::string_view tag, const ValueList& values);

}  // namespace screenproxy::screening
