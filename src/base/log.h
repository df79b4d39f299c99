// The diagnostic log: one process-wide line writer on standard error. Every line starts with the
// local date and time ("2024/03/07 09:05:02 "), gets a line feed unless it already ends with one,
// and is handed to the file descriptor in one write(2) under one lock, so concurrent lines never
// mix. Tested in tests/unit/base/log_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The same as operands({tag, value, verdict ? "true" : "false"}), the line of one value check.
void valueLine(std::string_view tag, std::string_view value, bool verdict);

// A message built from a template (see formatMessage).
void printf(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Gathers the lines this thread logs while it is open and writes them with one write(2) when it
// is flushed or destroyed: the lines of one screening frame then cost one system call and stay
// together. Lines keep their order; a line too large to gather is written at once, after the
// lines gathered before it. Only code that runs without suspending may log into a batch: a
// coroutine must flush it (or call endBatch) before it waits for anything, or lines of other
// requests served on this thread would join it. A batch opened while another is open on the
// thread does nothing; the outer one gathers.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Writes what was gathered; from then on lines are written one by one.
  void flush();
};

// Flushes the batch open on this thread, if any (code about to wait calls it).
void endBatch();

// Makes this thread (which runs an event loop) gather its lines and write them once per turn of
// the loop: the first line of a turn calls scheduleFlush, which must arrange for flushTurn() to
// run on this thread once the handlers ready now have run (posting it to the loop does). Under
// load one write(2) then carries the lines of many requests; an answer may reach its client a
// moment before the lines of its request reach the log. Lines stay whole and in order; a fatal
// line writes everything gathered first. An empty function turns gathering off.
void gatherPerTurn(std::function<void()> scheduleFlush);
void flushTurn();

// Lets one thread of the log's own write what the event loops gather per turn: a loop then hands
// its lines over instead of making the system call, and under load one writev(2) carries about
// a millisecond of lines. A line reaches the descriptor about a millisecond after its turn; order
// is kept across every writer of the process, and a descriptor that does not keep up makes the
// loops wait once a few megabytes are waiting. Started once, for the life of the process.
void writeInBackground();

// Bytes written to the descriptor since the start, and bytes handed to the log's thread and not
// yet written (the metrics); both read without a lock.
uint64_t bytesWritten();
size_t bytesWaiting();

// Writes everything this thread gathered and everything handed over, then returns.
void flushAll();

// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// The "YYYY/MM/DD hh:mm:ss " prefix for a given time (local time zone); exposed for tests.
std::string timestampPrefix(long long unixSeconds);

// Sends the lines to another descriptor (tests); -1 restores standard error.
void setFdForTesting(int fd);

}  // namespace log
}  // namespace screenproxy::base
