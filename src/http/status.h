// Standard reason phrases of HTTP status codes.
#pragma once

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

}  // namespace screenproxy::http
