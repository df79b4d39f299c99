// Url-encoded decoding, for query strings and url-encoded bodies. Tested in
// tests/unit/screening/url_encoded_test.cpp.
#pragma once

#include <string>
#include <string_view>

#include "screening/value_list.h"

namespace screenproxy::screening {

// Splits text at every "&" into pairs, skips empty pairs, splits each pair at its first "=" (a
// pair without one is a name with the empty value) and unescapes name and value: "+" is a blank,
// "%XX" (either case) is that byte, every other byte stands for itself. No pair is ever dropped:
// a ";" is an ordinary byte and a "%" without two hexadecimal digits stands for itself. Dropping
// such pairs would hand the backend values that were never screened, since backends decode them.
ValueList decodeUrlEncoded(std::string_view text);
// The same, adding the pairs to list.
void decodeUrlEncoded(std::string_view text, ValueList& list);

// Appends the unescaped form of one name or value to out.
void unescapeFormComponent(std::string_view in, std::string& out);

}  // namespace screenproxy::screening
