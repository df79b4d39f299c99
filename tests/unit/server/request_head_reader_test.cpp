// The request-head reader fed the way reads deliver bytes: every case split at every offset, with
// the direct scan allowed and with every head sent through the parser.
#include "server/request_head_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace screenproxy::server {
namespace {

struct Read {
  ReadStatus status = ReadStatus::needMore;
  Refusal refusal = Refusal::kNone;
  std::string head;  // "METHOD target version|Name: value|...", once done
  std::string rest;  // bytes left after the head
  bool scanned = false;
};

// Feeds text in pieces of `step` bytes; the reader's consumed bytes are dropped from the buffer.
Read readHead(const std::string& text, size_t step, bool fastPath = true) {
  RequestHeadReader r;
  r.start(fastPath);
  std::string buf;
  Read out;
  size_t fed = 0;
  while (true) {
    size_t n = std::min(step, text.size() - fed);
    buf.append(text, fed, n);
    fed += n;
    size_t used = 0;
    out.status = r.feed(buf, used);
    EXPECT_LE(used, buf.size());
    if (out.status == ReadStatus::done) {
      // A scanned head's views are of buf: read before it changes.
      out.head = std::string(r.method()) + " " + std::string(r.target()) + " " +
                 std::to_string(r.version());
      for (const auto& f : r.header().fields()) out.head += "|" + f.name + ": " + f.value;
      out.scanned = r.scanned();
    }
    buf.erase(0, used);
    if (out.status != ReadStatus::needMore || fed == text.size()) break;
  }
  out.refusal = r.refusal();
  if (out.status == ReadStatus::done) out.rest = buf;
  return out;
}

TEST(RequestHeadReader, HeadsAtEverySplit) {
  struct Case {
    const char* text;
    ReadStatus status;
    Refusal refusal;
    const char* head;
    const char* rest;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ReadStatus::done, Refusal::kNone, "GET / 11|Host: a",
       ""},
      {"POST /p?q=1 HTTP/1.0\r\ncontent-length: 5\r\n\r\nhello", ReadStatus::done, Refusal::kNone,
       "POST /p?q=1 10|Content-Length: 5", "hello"},
      // Empty lines before the request line are skipped, up to eight bytes of them.
      {"\r\n\r\nGET /e HTTP/1.1\r\nHost: a\r\n\r\n", ReadStatus::done, Refusal::kNone,
       "GET /e 11|Host: a", ""},
      {"\n\n\n\n\n\n\n\nGET /e HTTP/1.1\r\nHost: a\r\n\r\n", ReadStatus::done, Refusal::kNone,
       "GET /e 11|Host: a", ""},
      {"\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ReadStatus::refused,
       Refusal::kMalformedHead, "", ""},
      // Heads the scan leaves to the parser: folded, chunked, bare LF lines.
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", ReadStatus::done, Refusal::kNone,
       "GET / 11|Host: a|X: a b", ""},
      {"PUT /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       ReadStatus::done, Refusal::kNone, "PUT /c 11|Host: a|Transfer-Encoding: chunked",
       "0\r\n\r\n"},
      // The next request stays in the buffer.
      {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\n", ReadStatus::done, Refusal::kNone,
       "GET /1 11|Host: a", "GET /2 HTTP/1.1\r\n"},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ReadStatus::refused, Refusal::kMalformedHead, "",
       ""},
      {"GET /\r\n\r\n", ReadStatus::refused, Refusal::kMalformedHead, "", ""},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", ReadStatus::refused, Refusal::kMalformedHead,
       "", ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n", ReadStatus::needMore, Refusal::kNone, "", ""},
      {"\r\n", ReadStatus::needMore, Refusal::kNone, "", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    for (bool fast : {true, false}) {
      for (size_t step = 1; step <= text.size(); ++step) {
        Read r = readHead(text, step, fast);
        ASSERT_EQ(r.status, c.status) << c.text << " step " << step << " fast " << fast;
        EXPECT_EQ(r.refusal, c.refusal) << c.text;
        EXPECT_EQ(r.head, c.head) << c.text;
        // The pieces after the head's last piece were not fed: only compare what was.
        if (step == text.size()) {
          EXPECT_EQ(r.rest, c.rest) << c.text;
        }
      }
    }
  }
}

TEST(RequestHeadReader, PlainHeadWholeInTheFirstBytesTakesTheScan) {
  EXPECT_TRUE(readHead("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 64).scanned);
  // Arriving in pieces, the same head is read by the parser from its first byte.
  Read split = readHead("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 10);
  EXPECT_EQ(split.status, ReadStatus::done);
  EXPECT_FALSE(split.scanned);
}

TEST(RequestHeadReader, HeadLimitCountsEveryHeadByte) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: ";
  const size_t limit = RequestHeadReader::kHeadLimit;
  size_t fill = limit - start.size() - 4;  // the field's CRLF and the empty line
  std::string exact = start + std::string(fill, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), limit);
  std::string over = start + std::string(fill + 1, 'a') + "\r\n\r\n";
  for (size_t step : {size_t{4096}, size_t{65536}, over.size()}) {
    EXPECT_EQ(readHead(exact, step).status, ReadStatus::done) << step;
    Read r = readHead(over, step);
    EXPECT_EQ(r.status, ReadStatus::refused) << step;
    EXPECT_EQ(r.refusal, Refusal::kHeadTooLarge) << step;
  }
  // A head that never ends is refused once what waits passes the limit, not buffered on.
  std::string endless = start + std::string(limit, 'a');
  Read r = readHead(endless, 65536);
  EXPECT_EQ(r.status, ReadStatus::refused);
  EXPECT_EQ(r.refusal, Refusal::kHeadTooLarge);
}

}  // namespace
}  // namespace screenproxy::server
