#include "forwarding/transport/h1/response_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace screenproxy::forwarding::transport {
namespace {

struct Parsed {
  ParseStatus status = ParseStatus::needMore;
  std::string error;
  int code = 0;
  std::string reason;
  std::string fields;  // "Name: value|" per field
  std::string rest;    // bytes left after the head
};

// Feeds text in pieces of `step` bytes, the way reads would deliver it.
Parsed parseHead(std::string text, size_t step, bool head = false) {
  HeadReader r;
  r.start(head);
  std::string buf;
  Parsed out;
  size_t fed = 0;
  while (true) {
    size_t n = std::min(step, text.size() - fed);
    buf.append(text, fed, n);
    fed += n;
    size_t used = 0;
    out.status = r.feed(buf, used);
    buf.erase(0, used);
    if (out.status != ParseStatus::needMore || fed == text.size()) break;
  }
  out.error = r.error();
  if (out.status == ParseStatus::done) {
    out.code = r.status();
    out.reason = r.reason();
    for (const auto& f : r.header().fields()) out.fields += f.name + ": " + f.value + "|";
    out.rest = buf;
  }
  return out;
}

TEST(HeadReader, StatusLinesAtEverySplit) {
  struct Case {
    const char* text;
    ParseStatus status;
    int code;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", ParseStatus::done, 200, "OK"},
      {"HTTP/1.1 200 Custom Words\r\n\r\n", ParseStatus::done, 200, "Custom Words"},
      {"HTTP/1.1 200\r\n\r\n", ParseStatus::done, 200, ""},  // no reason, no blank
      {"HTTP/1.0 404\r\nX: y\r\n\r\n", ParseStatus::done, 404, ""},
      {"HTTP/1.1 200 \r\n\r\n", ParseStatus::done, 200, ""},
      {"HTTP/1.1 099 Odd\r\n\r\n", ParseStatus::done, 99, "Odd"},
      {"HTTP/1.1 000\r\n\r\n", ParseStatus::done, 0, ""},
      {"HTTP/1.1 20 OK\r\n\r\n", ParseStatus::failed, 0, ""},
      {"HTTP/1.1 1000 OK\r\n\r\n", ParseStatus::failed, 0, ""},
      {"HTTP/2.0 200 OK\r\n\r\n", ParseStatus::failed, 0, ""},
      {"garbage\r\n\r\n", ParseStatus::failed, 0, ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    for (size_t step = 1; step <= text.size(); ++step) {
      Parsed p = parseHead(text, step);
      ASSERT_EQ(p.status, c.status) << c.text << " step " << step << " " << p.error;
      if (p.status == ParseStatus::done) {
        EXPECT_EQ(p.code, c.code) << c.text;
        EXPECT_EQ(p.reason, c.reason) << c.text;
      } else {
        EXPECT_NE(p.error.find("malformed backend response head"), std::string::npos) << p.error;
      }
    }
  }
}

TEST(HeadReader, FieldsCanonicalAndBodyLeftAlone) {
  std::string text =
      "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nx-multi: a\r\nX-MULTI: b\r\n\r\nhello";
  for (size_t step : {size_t{1}, size_t{7}, text.size()}) {
    Parsed p = parseHead(text, step);
    ASSERT_EQ(p.status, ParseStatus::done);
    EXPECT_EQ(p.fields, "Content-Length: 5|X-Multi: a|X-Multi: b|");
    // Pieces fed after the head are not the parser's: only the whole-text feed has them here.
    if (step == text.size()) {
      EXPECT_EQ(p.rest, "hello");
    }
  }
}

TEST(HeadReader, HeadLimitCountsEveryHeadByte) {
  std::string start = "HTTP/1.1 200 OK\r\n";
  std::string end = "\r\n";
  // One field line that makes the head exactly the limit, then one byte more.
  std::string prefix = "X-Big: ";
  size_t valueLen = kMaxResponseHeadBytes - start.size() - prefix.size() - 2 - end.size();
  std::string exact = start + prefix + std::string(valueLen, 'a') + "\r\n" + end;
  ASSERT_EQ(exact.size(), kMaxResponseHeadBytes);
  std::string over = start + prefix + std::string(valueLen + 1, 'a') + "\r\n" + end;
  for (size_t step : {size_t{4096}, size_t{65536}, over.size()}) {
    EXPECT_EQ(parseHead(exact, step).status, ParseStatus::done) << step;
    Parsed p = parseHead(over, step);
    EXPECT_EQ(p.status, ParseStatus::failed) << step;
    EXPECT_EQ(p.error, "backend response head is larger than 10485760 bytes");
  }
  // Many small fields count the same way.
  std::string many = start;
  while (many.size() <= kMaxResponseHeadBytes) many += "X-F: 0123456789abcdef\r\n";
  many += end;
  EXPECT_EQ(parseHead(many, 8192).status, ParseStatus::failed);
}

TEST(HeadReader, InformationalHeadsAndHeadRequests) {
  // A 100 is complete after its head; the final head follows in the same bytes.
  std::string text = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  HeadReader r;
  r.start(false);
  size_t used = 0;
  ASSERT_EQ(r.feed(text, used), ParseStatus::done);
  EXPECT_EQ(r.status(), 100);
  EXPECT_TRUE(r.isDone());
  text.erase(0, used);
  r.start(false);
  ASSERT_EQ(r.feed(text, used), ParseStatus::done);
  EXPECT_EQ(r.status(), 200);
  EXPECT_FALSE(r.isDone());
  EXPECT_EQ(text.substr(used), "abc");

  // A HEAD answer declares a length but has no body.
  r.start(true);
  ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", used), ParseStatus::done);
  EXPECT_TRUE(r.isDone());
  // 204 and 304 have no body either; no length and no chunking means a body until close.
  for (const char* t : {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
                        "HTTP/1.1 304 Not Modified\r\n\r\n"}) {
    r.start(false);
    ASSERT_EQ(r.feed(t, used), ParseStatus::done);
    EXPECT_TRUE(r.isDone()) << t;
  }
  r.start(false);
  ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\n\r\n", used), ParseStatus::done);
  EXPECT_FALSE(r.isDone());
  EXPECT_FALSE(r.keepAlive());
  EXPECT_FALSE(r.contentLength().has_value());
}

// What a reader made of one head, for comparing the direct scan with Beast's parser.
std::string describe(HeadReader& r, ParseStatus st, size_t used) {
  std::string d = std::to_string(static_cast<int>(st));
  if (st != ParseStatus::done) return d + " " + r.error();
  d += " used=" + std::to_string(used) + " status=" + std::to_string(r.status()) +
       " version=" + std::to_string(r.versionMajor()) + "." + std::to_string(r.versionMinor()) +
       " reason=[" + r.reason() + "] keepAlive=" + std::to_string(r.keepAlive()) +
       " done=" + std::to_string(r.isDone()) + " chunked=" + std::to_string(r.chunked()) +
       " length=" + (r.contentLength() ? std::to_string(*r.contentLength()) : "none") + " fields=";
  for (const auto& f : r.header().fields()) d += f.name + ": " + f.value + "|";
  return d;
}

// The direct scan of plain heads and Beast's parser agree on every generated head: the scan
// either takes a head and reads it as Beast does, or leaves it to Beast.
TEST(HeadReader, DirectScanAgreesWithBeastsParser) {
  const std::vector<std::string> statusLines = {"HTTP/1.1 200 OK",
                                                "HTTP/1.0 404 Not Found",
                                                "HTTP/1.1 204 No Content",
                                                "HTTP/1.1 304 Not Modified",
                                                "HTTP/1.1 100 Continue",
                                                "HTTP/1.1 101 Switching Protocols",
                                                "HTTP/1.1 099 Odd",
                                                "HTTP/1.2 200 OK",
                                                "HTTP/1.1 200",
                                                "HTTP/1.1 200 \tTab  ",
                                                "HTTP/1.1 200 caf\xc3\xa9",
                                                "HTTP/1.1 200 bad\x01",
                                                "HTTP/1.1 2x0 OK",
                                                "HTTP/1.0 200 ",
                                                "HTTP/1.1  200 OK",
                                                "http/1.1 200 OK"};
  const std::vector<std::string> fieldLines = {"Content-Length: 5",
                                               "content-length: 0",
                                               "Content-Length: 6",
                                               "Content-Length: 5, 5",
                                               "Content-Length: +5",
                                               "Content-Length: 99999999999999999999",
                                               "Content-Length:",
                                               "Content-Length: 0005",
                                               "Transfer-Encoding: chunked",
                                               "Transfer-Encoding: gzip",
                                               "Connection: close",
                                               "Connection: keep-alive",
                                               "connection: Keep-Alive",
                                               "Connection: close, x",
                                               "Connection: upgrade",
                                               "Connection: foo",
                                               "Connection:",
                                               "Connection: cl ose",
                                               "Upgrade: websocket",
                                               "Proxy-Connection: close",
                                               "X-A: b",
                                               "X-Empty:",
                                               "X-Spaces:   padded   ",
                                               "X-Tab:\tv\t",
                                               "X-Obs: caf\xc3\xa9",
                                               "X-Ctl: a\x01b",
                                               "X-Del: a\x7f",
                                               "Bad Name: v",
                                               ": novalue",
                                               "X-Fold: a\r\n  continued",
                                               "X-CR: a\rb",
                                               "X-LF: a\nb",
                                               "NoColon",
                                               "X-Colon:: v",
                                               "Date: Thu, 17 Dec 2026 06:00:00 GMT",
                                               "server: nginx",
                                               "X-Trailing-Tab: v\t",
                                               " X-Lead: v"};
  uint64_t seed = 12345;
  auto next = [&seed](size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  int scanned = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = statusLines[next(statusLines.size())] + "\r\n";
    size_t nFields = next(6);
    for (size_t f = 0; f < nFields; ++f) text += fieldLines[next(fieldLines.size())] + "\r\n";
    text += "\r\n";
    if (next(2)) text += "abc";
    bool headRequest = next(4) == 0;
    HeadReader fast;
    HeadReader beast;
    fast.start(headRequest);
    beast.start(headRequest, false);
    size_t usedFast = 0;
    size_t usedBeast = 0;
    ParseStatus stFast = fast.feed(text, usedFast);
    ParseStatus stBeast = beast.feed(text, usedBeast);
    ASSERT_EQ(describe(fast, stFast, usedFast), describe(beast, stBeast, usedBeast))
        << "head: " << text << " HEAD request: " << headRequest;
    if (fast.usedFastPath()) ++scanned;
  }
  EXPECT_GT(scanned, 1000);  // the scan takes a good share of them

  // A backend's everyday head takes the direct scan.
  HeadReader r;
  r.start(false);
  size_t used = 0;
  ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Thu, 17 Dec 2026 06:00:00 GMT\r\n"
                   "Content-Type: text/plain\r\nContent-Length: 3\r\nConnection: keep-alive\r\n"
                   "\r\nabc",
                   used),
            ParseStatus::done);
  EXPECT_TRUE(r.usedFastPath());
  EXPECT_TRUE(r.keepAlive());
  EXPECT_EQ(r.contentLength(), std::optional<uint64_t>(3));
}

// Decodes a chunked body, fed `step` bytes at a time into an output of `room` bytes per call.
std::string decodeChunked(const std::string& body, size_t step, size_t room, ParseStatus& last,
                          std::string* trailers = nullptr) {
  HeadReader r;
  r.start(false);
  size_t used = 0;
  std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(r.feed(head, used), ParseStatus::done);
  ChunkedReader chunks(r.parser());
  std::string buf;
  std::string out;
  std::string sink(room, '\0');
  size_t fed = 0;
  while (true) {
    size_t consumed = 0;
    size_t produced = 0;
    last = chunks.feed(buf, std::span<char>(sink.data(), sink.size()), consumed, produced);
    buf.erase(0, consumed);
    out.append(sink, 0, produced);
    if (last != ParseStatus::needMore) break;
    if (produced > 0) continue;
    if (fed == body.size()) break;
    size_t n = std::min(step, body.size() - fed);
    buf.append(body, fed, n);
    fed += n;
  }
  if (trailers) {
    for (const auto& f : r.parser().trailers().fields()) *trailers += f.name + ": " + f.value + "|";
  }
  return out;
}

TEST(ChunkedReader, DecodesAtEverySplitAndOutputSize) {
  std::string body = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: abc\r\n\r\n";
  for (size_t step = 1; step <= body.size(); ++step) {
    for (size_t room : {size_t{1}, size_t{3}, size_t{64}}) {
      ParseStatus last;
      std::string trailers;
      EXPECT_EQ(decodeChunked(body, step, room, last, &trailers), "hello world");
      EXPECT_EQ(last, ParseStatus::done) << step << "/" << room;
      EXPECT_EQ(trailers, "X-Sum: abc|");
    }
  }
}

TEST(ChunkedReader, Failures) {
  ParseStatus last;
  decodeChunked("zz\r\nhello\r\n", 64, 64, last);
  EXPECT_EQ(last, ParseStatus::failed);
  decodeChunked("5\r\nhelloXX0\r\n\r\n", 64, 64, last);
  EXPECT_EQ(last, ParseStatus::failed);
  // A trailer section that never ends is not buffered without bound.
  std::string endless = "0\r\n";
  while (endless.size() <= kMaxResponseHeadBytes) endless += "X-T: 0123456789abcdef0123\r\n";
  decodeChunked(endless, 1 << 20, 64, last);
  EXPECT_EQ(last, ParseStatus::failed);
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
