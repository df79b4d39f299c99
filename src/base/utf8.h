// UTF-8 decoding shared by the log's %q quoting and the access log's JSON text. Tested through
// tests/unit/base/log_test.cpp and tests/unit/admin/json_text_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace screenproxy::base {

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len, or returns -1 with
// len 1 for an invalid byte (overlong forms, surrogates and values above U+10FFFF included).
int32_t decodeUtf8(std::string_view s, size_t i, size_t& len);

}  // namespace screenproxy::base
