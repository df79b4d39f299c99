// The diagnostic log: one process-wide line writer on standard error. Every line starts with the
// local date and time ("2024/03/07 09:05:02 "), gets a line feed unless it already ends with one,
// and is handed to the file descriptor in one write(2) under one lock, so concurrent lines never
// mix. Tested in tests/unit/base/log_test.cpp.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace screenproxy::base {

// The %q form of a text: double quotes around it, a backslash before an embedded quote or
// backslash, and backslash escapes for control characters, invalid UTF-8 bytes and other
// unprintable characters (\a \b \f \n \r \t \v, \xNN, \uNNNN, \UNNNNNNNN).
std::string quote(std::string_view s);

// Fills a message template in order: "%s" and "%v" take the text unchanged, "%q" takes its
// quote(); "%%" is a percent sign. Missing arguments leave "%!v(MISSING)" as a marker.
std::string formatMessage(std::string_view tmpl, std::initializer_list<std::string_view> args);

namespace log {

// Writes one message as one line.
void line(std::string_view message);

// A message of several operands: each written byte for byte, one blank between two.
void operands(std::initializer_list<std::string_view> ops);

// A message built from a template (see formatMessage).
void printf(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// The "YYYY/MM/DD hh:mm:ss " prefix for a given time (local time zone); exposed for tests.
std::string timestampPrefix(long long unixSeconds);

// Sends the lines to another descriptor (tests); -1 restores standard error.
void setFdForTesting(int fd);

}  // namespace log
}  // namespace screenproxy::base
