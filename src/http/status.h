// Standard reason phrases of HTTP status codes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace screenproxy::http {

// The standard reason phrase, or the empty text for a code without one.
std::string_view statusText(int code);

// The status line "HTTP/1.1 200 OK" (no line end): the standard phrase, or "status code N" for a
// code without one. The code is written with three digits.
std::string statusLine(int protoMajor, int protoMinor, int code);
// The same, appended to line.
void appendStatusLine(std::string& line, int protoMajor, int protoMinor, int code);
// The bytes formatStatusLine() may write at most.
inline constexpr size_t kMaxStatusLine = 96;
// The same, written to out (which has room for kMaxStatusLine bytes); returns its length.
size_t formatStatusLine(char* out, int protoMajor, int protoMinor, int code);

}  // namespace screenproxy::http
