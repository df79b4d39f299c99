#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace screenproxy::base {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Invalid UTF-8: each offending byte alone, lower-case hex; the rest goes on.
      {"\xff", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xC3(", R"("\xc3(")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xE2\x82", R"("\xe2\x82")"},                  // cut short
      // Valid but unprintable characters.
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      // Printable characters pass unchanged.
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF3\xA0\x84\x80", "\"\xF3\xA0\x84\x80\""},  // variation selector 17
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FormatMessage, FillsPlaceholdersInOrder) {
  struct Case {
    std::string tmpl;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"Listening on :%s and proxying to %s",
       {"9000", "http://127.0.0.1:8000"},
       "Listening on :9000 and proxying to http://127.0.0.1:8000"},
      {"http: proxy error: %v", {"dial tcp: refused"}, "http: proxy error: dial tcp: refused"},
      {"client tried to switch to invalid protocol %q",
       {"a\tb\xff"},
       R"(client tried to switch to invalid protocol "a\tb\xff")"},
      {"100%% of %s", {"x"}, "100% of x"},
      // An argument is inserted as is, never read as a template itself.
      {"%s|%v", {"%q", "%%"}, "%q|%%"},
      {"%s and %q", {"a"}, "a and %!q(MISSING)"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.args.size()) {
      case 0:
        got = formatMessage(c.tmpl, {});
        break;
      case 1:
        got = formatMessage(c.tmpl, {c.args[0]});
        break;
      default:
        got = formatMessage(c.tmpl, {c.args[0], c.args[1]});
        break;
    }
    EXPECT_EQ(got, c.want) << c.tmpl;
  }
}

TEST(TimestampPrefix, LocalTimeZeroPadded) {
  std::string oldTz = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool hadTz = std::getenv("TZ") != nullptr;
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(log::timestampPrefix(1709802302), "2024/03/07 09:05:02 ");
  EXPECT_EQ(log::timestampPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(log::timestampPrefix(946684799), "1999/12/31 23:59:59 ");
  // The local zone, not UTC: nine hours east moves the date.
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(log::timestampPrefix(946684799), "2000/01/01 08:59:59 ");
  if (hadTz) {
    setenv("TZ", oldTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Captures what the log writes, through a pipe.
class LogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    log::setFdForTesting(fds_[1]);
  }
  void TearDown() override {
    log::setFdForTesting(-1);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything written so far (small amounts only: it must fit the pipe).
  std::string drain() {
    std::string out;
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    char buf[65536];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fds_[2] = {-1, -1};
};

// "YYYY/MM/DD hh:mm:ss " (the values themselves are pinned by TimestampPrefix).
bool isPrefix(std::string_view p) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (p.size() != kShape.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (kShape[i] == 'd' ? (p[i] < '0' || p[i] > '9') : p[i] != kShape[i]) return false;
  }
  return true;
}

// Checks the date-and-time prefix and returns what follows it.
std::string afterPrefix(const std::string& line) {
  EXPECT_TRUE(isPrefix(std::string_view(line).substr(0, 20))) << line;
  return line.size() >= 20 ? line.substr(20) : "";
}

TEST_F(LogLines, AppendsOneLineFeedOnlyWhenMissing) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "hello\n"}, {"hello\n", "hello\n"}, {"", "\n"},
      {"a\n\n", "a\n\n"},   {"a\nb", "a\nb\n"},
  };
  for (const auto& [message, want] : cases) {
    log::line(message);
    EXPECT_EQ(afterPrefix(drain()), want);
  }
}

TEST_F(LogLines, OperandsJoinedWithSingleBlanksKeepingLineBreaks) {
  log::operands({"[query]", "select 1", "true"});
  EXPECT_EQ(afterPrefix(drain()), "[query] select 1 true\n");
  log::operands({"-------end---------"});
  EXPECT_EQ(afterPrefix(drain()), "-------end---------\n");
  // Embedded breaks are written raw; the continuation carries no prefix.
  log::operands({"[form]", "a\nb", "false"});
  EXPECT_EQ(afterPrefix(drain()), "[form] a\nb false\n");
  log::operands({"", "", "x"});
  EXPECT_EQ(afterPrefix(drain()), "  x\n");
}

TEST_F(LogLines, OperandsLineFeedRule) {
  // The line feed is added unless the line (prefix and message) already ends with one.
  struct Case {
    std::vector<std::string_view> ops;
    std::string want;
  } cases[] = {
      {{}, "\n"},
      {{""}, "\n"},
      {{"a\n", ""}, "a\n \n"},  // ends with the separator blank
      {{"a", "b\n"}, "a b\n"},
      {{"a\n", "", ""}, "a\n  \n"},
      {{"\n"}, "\n"},
  };
  for (const Case& c : cases) {
    switch (c.ops.size()) {
      case 0:
        log::operands({});
        break;
      case 1:
        log::operands({c.ops[0]});
        break;
      case 2:
        log::operands({c.ops[0], c.ops[1]});
        break;
      default:
        log::operands({c.ops[0], c.ops[1], c.ops[2]});
        break;
    }
    EXPECT_EQ(afterPrefix(drain()), c.want);
  }
}

TEST_F(LogLines, ValueLineIsTheThreeOperandLine) {
  ASSERT_GE(fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  // Tags of every size class the line copies differently (up to 3, 4 to 7, 8 to 16, longer).
  for (std::string_view tag : {"", "[t]", "[form]", "[query]", "[json]ab", "[queryValues]",
                               "[0123456789abcd]", "[0123456789abcde]"}) {
    for (const std::string& value :
         {std::string(), std::string("a\nb"), std::string("x\n"), std::string(70 * 1024, 'v')}) {
      for (bool verdict : {true, false}) {
        log::operands({tag, value, verdict ? "true" : "false"});
        std::string want = afterPrefix(drain());
        log::valueLine(tag, value, verdict);
        EXPECT_EQ(afterPrefix(drain()), want) << tag;
      }
    }
  }
}

TEST_F(LogLines, PrintfFillsTheTemplate) {
  log::printf("http: proxy error: %v", {"boom"});
  EXPECT_EQ(afterPrefix(drain()), "http: proxy error: boom\n");
}

// Strips the prefix of every line of a drained chunk.
std::vector<std::string> messages(const std::string& chunk) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < chunk.size()) {
    size_t end = chunk.find('\n', start);
    if (end == std::string::npos) end = chunk.size();
    out.push_back(afterPrefix(chunk.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

TEST_F(LogLines, BatchGathersUntilFlushedAndNestedBatchesJoinTheOuter) {
  {
    log::Batch frame;
    log::line("begin");
    {
      log::Batch inner;  // does nothing: the outer one gathers
      log::operands({"[q]", "v", "false"});
    }
    EXPECT_EQ(drain(), "");
    log::line("end");
    frame.flush();
    EXPECT_EQ(messages(drain()), (std::vector<std::string>{"begin", "[q] v false", "end"}));
    log::line("after");  // a flushed batch gathers nothing more
    EXPECT_EQ(messages(drain()), std::vector<std::string>{"after"});
    log::Batch other;
    log::line("x");
    log::endBatch();  // what code does before it waits
    EXPECT_EQ(messages(drain()), std::vector<std::string>{"x"});
  }
  // A line too large to gather goes out at once, after what was gathered before it.
  ASSERT_GE(fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  log::Batch frame;
  log::line("small");
  log::operands({"[json]", std::string(70 * 1024, 'a'), "false"});
  std::string both = drain();
  EXPECT_EQ(both.find("small"), 20u);
  EXPECT_NE(both.find("[json] aaa"), std::string::npos);
}

// Many lines of mixed sizes in one batch and in one turn: the buffers grow, a full batch goes
// out and gathers again, and every line comes out whole and in order.
TEST_F(LogLines, LongBatchesAndTurnsKeepEveryLineInOrder) {
  ASSERT_GE(fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  std::vector<std::string> want;
  auto value = [](int i) {
    return std::string(static_cast<size_t>(i * 37 % 900), static_cast<char>('a' + i % 26));
  };
  {
    log::Batch frame;
    for (int i = 0; i < 300; ++i) {
      log::operands({"[q]", value(i), i % 2 ? "true" : "false"});
      want.push_back("[q] " + value(i) + (i % 2 ? " true" : " false"));
    }
  }
  EXPECT_EQ(messages(drain()), want);
  want.clear();
  int scheduled = 0;
  log::gatherPerTurn([&] { ++scheduled; });
  for (int i = 0; i < 300; ++i) {
    log::Batch frame;
    log::line(value(i));
    want.push_back(value(i));
  }
  log::flushTurn();
  log::gatherPerTurn(nullptr);
  EXPECT_EQ(messages(drain()), want);
  EXPECT_GE(scheduled, 1);
}

TEST_F(LogLines, GatheredPerTurnWrittenAtTheTurnsEnd) {
  int scheduled = 0;
  log::gatherPerTurn([&] { ++scheduled; });
  log::line("one");
  {
    log::Batch frame;
    log::line("two");
  }
  log::line("three");
  EXPECT_EQ(scheduled, 1);  // once per turn, however many lines
  EXPECT_EQ(drain(), "");
  log::flushTurn();
  EXPECT_EQ(messages(drain()), (std::vector<std::string>{"one", "two", "three"}));
  log::line("four");
  EXPECT_EQ(scheduled, 2);
  log::gatherPerTurn(nullptr);  // turning it off writes what is gathered
  EXPECT_EQ(messages(drain()), std::vector<std::string>{"four"});
  log::line("five");
  EXPECT_EQ(messages(drain()), std::vector<std::string>{"five"});
  EXPECT_EQ(scheduled, 2);
}

// Everything written to an (unlinked) capture file, which is then closed.
std::string readAllAndClose(int fd) {
  std::string all;
  char buf[65536];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  return all;
}

TEST(LogConcurrency, LinesNeverMix) {
  // A file rather than a pipe, so no reader has to keep up while the writers run.
  char path[] = "/tmp/log_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  log::setFdForTesting(fd);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log::operands({"[t]", payload, "false"});
    });
  }
  for (auto& th : threads) th.join();
  log::setFdForTesting(-1);

  std::string all = readAllAndClose(fd);
  int count = 0;
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line = std::string_view(all).substr(start, end - start);
    ASSERT_TRUE(isPrefix(line.substr(0, 20))) << count;
    char c = line.size() > 24 ? line[24] : '?';
    ASSERT_EQ(line.substr(20), "[t] " + std::string(200, c) + " false") << count;
    ++count;
  }
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace screenproxy::base

namespace screenproxy::base {
namespace {

// A line with an operand larger than the line buffer goes out in place; its shape is the same.
TEST(LogLargeOperands, WrittenWholeWithTheLineFeedRule) {
  char path[] = "/tmp/log_large_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  log::setFdForTesting(fd);
  std::string big(300 * 1024, 'v');
  log::operands({"[json]", big, "false"});
  log::operands({"[json]", big + "\n"});  // already ends with a line feed
  log::operands({"[json]", big, ""});     // ends with the separator blank
  log::setFdForTesting(-1);
  std::string all = readAllAndClose(fd);
  std::string want[] = {"[json] " + big + " false\n", "[json] " + big + "\n",
                        "[json] " + big + " \n"};
  size_t pos = 0;
  for (const std::string& w : want) {
    ASSERT_LE(pos + 20 + w.size(), all.size());
    EXPECT_EQ(all.substr(pos + 20, w.size()), w);
    pos += 20 + w.size();
  }
  EXPECT_EQ(pos, all.size());
}

}  // namespace
}  // namespace screenproxy::base

namespace screenproxy::base {
namespace {

// The background writer stays on for the rest of its process, so each case runs in a child
// process (a death test) that exits 0 when its own checks hold; the parent reads the file.
class LogBackgroundWriter : public ::testing::Test {
 protected:
  // (The child is forked from this process, which then runs no other thread: the file's name
  // made here is the child's as well.)
  void SetUp() override {
    int fd = mkstemp(path_);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override { unlink(path_); }
  // The messages of the file, date and time checked and stripped.
  std::vector<std::string> fileMessages() {
    int fd = open(path_, O_RDONLY);
    std::vector<std::string> out;
    std::string all = readAllAndClose(fd);
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = all.substr(start, end - start);
      EXPECT_TRUE(isPrefix(std::string_view(line).substr(0, 20))) << line.substr(0, 80);
      out.push_back(line.substr(std::min<size_t>(20, line.size())));
    }
    EXPECT_EQ(start, all.size()) << "a torn last line";
    return out;
  }
  char path_[32] = "/tmp/log_bg_XXXXXX";
};

// Three loops gather per turn and hand over, with batches, value lines and lines too large to
// gather (written in place after everything handed over) mixed in.
[[noreturn]] void threeLoops(const char* path) {
  log::setFdForTesting(open(path, O_WRONLY | O_TRUNC));
  log::writeInBackground();
  std::vector<std::thread> loops;
  for (int t = 0; t < 3; ++t) {
    loops.emplace_back([t] {
      log::gatherPerTurn([] {});  // the turns end by hand below
      for (int i = 0; i < 3000; ++i) {
        {
          log::Batch frame;
          log::line("t" + std::to_string(t) + " " + std::to_string(i));
          log::valueLine("[v]", std::string(static_cast<size_t>(i % 300), 'x'), i % 2 == 1);
        }
        if (i % 7 == 0) log::flushTurn();
        if (i % 1000 == 999) log::operands({"[big]", std::string(100 * 1024, 'a' + t), "false"});
      }
      log::gatherPerTurn(nullptr);
    });
  }
  for (auto& l : loops) l.join();
  log::flushAll();
  std::_Exit(0);
}

TEST_F(LogBackgroundWriter, KeepsEveryLineWholeAndEachThreadsOrder) {
  EXPECT_EXIT(threeLoops(path_), ::testing::ExitedWithCode(0), "");
  std::vector<std::string> got = fileMessages();
  // Each line carries its thread (by its number, its big operand's letter, or by following its
  // thread's numbered line), so the lines of each thread are taken out in file order.
  std::vector<std::vector<std::string>> perThread(3);
  int last = -1;
  for (const std::string& m : got) {
    if (m[0] == 't') {
      last = m[1] - '0';
    } else if (m.rfind("[big] ", 0) == 0) {
      last = m[6] - 'a';
    }
    ASSERT_GE(last, 0) << m.substr(0, 80);
    if (m.rfind("[v] ", 0) == 0) {
      perThread[static_cast<size_t>(last)].push_back(m);
      continue;
    }
    perThread[static_cast<size_t>(last)].push_back(m.substr(0, 80));
  }
  for (int t = 0; t < 3; ++t) {
    std::vector<std::string> want;
    for (int i = 0; i < 3000; ++i) {
      want.push_back("t" + std::to_string(t) + " " + std::to_string(i));
      want.push_back("[v] " + std::string(static_cast<size_t>(i % 300), 'x') +
                     (i % 2 == 1 ? " true" : " false"));
      if (i % 1000 == 999) want.push_back("[big] " + std::string(74, 'a' + t));
    }
    ASSERT_EQ(perThread[static_cast<size_t>(t)].size(), want.size()) << t;
    EXPECT_EQ(perThread[static_cast<size_t>(t)], want) << t;
  }
}

// A line too large to gather is written in place, after everything handed over, possibly just
// after a hand-over woke the log's thread and before that thread took the lines. The lines
// handed over next must still be written soon, not only once a buffer's worth has piled up.
// The child exits 3 if a line handed over is not in the file within a second.
[[noreturn]] void handOverAfterLargeLine(const char* path) {
  int fd = open(path, O_WRONLY | O_TRUNC);
  log::setFdForTesting(fd);
  log::writeInBackground();
  log::gatherPerTurn([] {});
  const std::string large(100 * 1024, 'x');
  for (int i = 0; i < 300; ++i) {
    log::line("before " + std::to_string(i));
    log::flushTurn();
    log::operands({"[big]", large, "false"});
    std::string tail = "after " + std::to_string(i) + "\n";
    log::line(tail.substr(0, tail.size() - 1));
    log::flushTurn();
    for (int waited = 0;; ++waited) {
      int in = open(path, O_RDONLY);
      std::string all = readAllAndClose(in);
      if (all.size() >= tail.size() &&
          all.compare(all.size() - tail.size(), tail.size(), tail) == 0) {
        break;
      }
      if (waited == 1000) std::_Exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::_Exit(0);
}

TEST_F(LogBackgroundWriter, LinesHandedOverAfterALargeLineAreWrittenSoon) {
  EXPECT_EXIT(handOverAfterLargeLine(path_), ::testing::ExitedWithCode(0), "");
}

// A fatal line comes after every line handed over and every line still gathered.
[[noreturn]] void fatalAfterGathering(const char* path) {
  log::setFdForTesting(open(path, O_WRONLY | O_TRUNC));
  log::writeInBackground();
  log::gatherPerTurn([] {});
  for (int i = 0; i < 2000; ++i) {
    log::line("n " + std::to_string(i));
    if (i % 10 == 9) log::flushTurn();
  }
  log::line("still gathered");
  log::fatal("bye");
}

TEST_F(LogBackgroundWriter, FatalLineComesLast) {
  EXPECT_EXIT(fatalAfterGathering(path_), ::testing::ExitedWithCode(1), "");
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) want.push_back("n " + std::to_string(i));
  want.push_back("still gathered");
  want.push_back("bye");
  EXPECT_EQ(fileMessages(), want);
}

// A descriptor that takes nothing makes the loop wait once a few megabytes wait, instead of
// letting them grow; once it is read again, every line arrives, in order.
[[noreturn]] void stalledDescriptor() {
  int p[2];
  if (pipe(p) != 0) std::_Exit(2);
  log::setFdForTesting(p[1]);
  log::writeInBackground();
  constexpr int kLines = 20000;  // about 8.5 MB: more than the pipe and the waiting limit
  std::atomic<bool> done{false};
  std::thread loop([&] {
    log::gatherPerTurn([] {});
    for (int i = 0; i < kLines; ++i) {
      log::line(std::to_string(i) + " " + std::string(400, 'p'));
      if (i % 10 == 9) log::flushTurn();
    }
    log::flushTurn();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (done) std::_Exit(3);
  std::string partial;
  char buf[65536];
  int next = 0;
  while (next < kLines) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) std::_Exit(4);
    partial.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string want = std::to_string(next++) + " " + std::string(400, 'p');
      if (partial.compare(start + 20, end - start - 20, want) != 0) std::_Exit(5);
    }
    partial.erase(0, start);
  }
  loop.join();
  std::_Exit(done ? 0 : 6);
}

TEST_F(LogBackgroundWriter, StalledDescriptorHoldsTheLoopBack) {
  EXPECT_EXIT(stalledDescriptor(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace screenproxy::base
