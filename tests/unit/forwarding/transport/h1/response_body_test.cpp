#include "forwarding/transport/h1/response_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace screenproxy::forwarding::transport {
namespace {

struct Outcome {
  std::optional<uint64_t> contentLength;
  bool keepAlive = false;
  bool done = false;  // no body to read
  bool inflated = false;
  std::string contentEncoding;
};

// The reader started on a final head, as the exchange starts it.
Outcome framing(const std::string& head, bool headRequest = false, bool askedGzip = false) {
  http::Request req;
  RequestWriter writer(req, RequestTraits{});
  ResponseBodyReader body(writer);
  HeadReader p;
  p.start(headRequest);
  size_t used = 0;
  EXPECT_EQ(p.feed(head, used), ParseStatus::done) << head;
  Response r;
  r.status = p.status();
  r.header = std::move(p.header());
  body.start(p, r, headRequest, askedGzip);
  return {r.contentLength, body.keepAlive(), body.done(), body.decoding(),
          std::string(r.header.value("Content-Encoding"))};
}

TEST(ResponseBody, FramingChosenFromTheFinalHead) {
  struct Case {
    const char* name;
    std::string head;
    bool headRequest;
    std::optional<uint64_t> length;
    bool keepAlive;
    bool done;
  } cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, 5, true, false},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, true, true},
      {"204 has none", "HTTP/1.1 204 No Content\r\n\r\n", false, 0, true, true},
      {"304 keeps nothing of its length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
       false, 0, true, true},
      {"HEAD keeps the declared length", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", true, 7,
       true, true},
      {"chunked: undeclared", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       std::nullopt, true, false},
      {"until close: the connection is not kept", "HTTP/1.1 200 OK\r\n\r\n", false, std::nullopt,
       false, false},
      {"backend asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n",
       false, 1, false, false},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", false, 1,
       false, false},
      {"101: the connection belongs to the switched protocol",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       false, 0, false, true},
  };
  for (const auto& c : cases) {
    Outcome o = framing(c.head, c.headRequest);
    EXPECT_EQ(o.contentLength, c.length) << c.name;
    EXPECT_EQ(o.keepAlive, c.keepAlive) << c.name;
    EXPECT_EQ(o.done, c.done) << c.name;
    EXPECT_FALSE(o.inflated) << c.name;
  }
}

TEST(ResponseBody, GzipInflatedOnlyWhenAskedAndABodyFollows) {
  const std::string gz = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n";
  Outcome asked = framing(gz, false, true);
  EXPECT_TRUE(asked.inflated);
  EXPECT_EQ(asked.contentLength, std::nullopt);  // the inflated length is not known
  EXPECT_EQ(asked.contentEncoding, "");
  EXPECT_TRUE(asked.keepAlive);

  Outcome own = framing(gz, false, false);  // the client asked for it: relayed as sent
  EXPECT_FALSE(own.inflated);
  EXPECT_EQ(own.contentLength, 20u);
  EXPECT_EQ(own.contentEncoding, "gzip");

  Outcome none = framing("HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", false, true);
  EXPECT_FALSE(none.inflated);
  EXPECT_EQ(none.contentEncoding, "gzip");
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
