// The response writer's framing choices, driven through a fake client output.
#include "server/server_response_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <regex>

namespace screenproxy::server {
namespace {

namespace asio = boost::asio;

// Collects what the writer sends in memory. Both ways of writing append to the same bytes, so a
// test sees the order on the wire, while writes counts only the awaited calls that succeed.
class FakeOutput final : public ClientOutput {
 public:
  std::string bytes;
  int writes = 0;
  bool fail = false;
  asio::awaitable<base::Result<void>> writeAll(
      std::span<const asio::const_buffer> buffers) override {
    if (fail) co_return base::Error("broken pipe");
    ++writes;
    for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
    co_return base::Result<void>();
  }
  asio::awaitable<base::Result<std::unique_ptr<http::HijackedConnection>>> hijack() override {
    co_return base::Error("not supported");
  }
  // How many bytes a write without waiting takes (none by default, as a full socket would).
  size_t takeNow = 0;
  // takeNow is the allowance of one call, shared by all its buffers. With takeNow 40 and buffers
  // of 30 and 100 bytes it takes 30, then 10, and returns 40. taken never passes takeNow, so the
  // subtraction cannot wrap.
  base::Result<size_t> writeNow(std::span<const asio::const_buffer> buffers) override {
    if (fail) return base::Error("broken pipe");
    size_t taken = 0;
    for (const auto& b : buffers) {
      size_t n = std::min(b.size(), takeNow - taken);
      bytes.append(static_cast<const char*>(b.data()), n);
      taken += n;
    }
    return taken;
  }
};

// Runs a coroutine to its end on a loop of its own. The closure is a parameter of this blocking
// function, so it and the locals it captures by reference outlive the coroutine. Inside such a
// coroutine use EXPECT, not ASSERT: ASSERT contains a plain return, which a coroutine does not
// allow.
template <class F>
void run(F f) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, f(), asio::use_future);
  ioc.run();
  // Rethrows an exception that left the coroutine, which would otherwise go unnoticed.
  fut.get();
}

// Drops the Date line so that outputs compare exactly.
std::string withoutDate(std::string s) {
  return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "");
}

// Neither writeHeader nor write sends anything yet: the small body is held until finish, when its
// length of 10 is known and can go into the head.
TEST(ServerResponseWriterTest, WholeBodyKnownAtEndGetsContentLength) {
  FakeOutput out;
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {});
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    co_await w.writeHeader(403);
    co_await w.write("Forbidden\n");
    co_await w.finish();
    EXPECT_FALSE(w.closeAfter());
  });
  EXPECT_EQ(withoutDate(out.bytes),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 10\r\n\r\nForbidden\n");
  // withoutDate would also accept a head with no Date line, so its presence is checked separately.
  EXPECT_NE(out.bytes.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(out.writes, 1);  // head and body in one write
}

// The body is still counted for Content-Length, 10 here, but its bytes are not sent.
TEST(ServerResponseWriterTest, HeadResponseKeepsLengthWithoutBody) {
  FakeOutput out;
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {.isHead = true});
    co_await w.writeHeader(403);
    co_await w.write("Forbidden\n");
    co_await w.finish();
  });
  EXPECT_EQ(withoutDate(out.bytes), "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\n");
}

// The flush forces the head out before the length is known, which leaves chunked coding for
// HTTP/1.1. Each later write that is not empty becomes a chunk of its own.
TEST(ServerResponseWriterTest, FlushBeforeEndGoesChunkedWithTrailers) {
  FakeOutput out;
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {});
    w.header().add("Trailer", "X-Checksum");
    co_await w.writeHeader(200);
    co_await w.write("hello");
    co_await w.flush();
    co_await w.write("");  // an empty write must not end the body
    co_await w.write("world!");
    // Added after the head has gone, so it can only travel behind the last chunk; the Trailer
    // field above announced it.
    w.header().add("X-Checksum", "abc");
    // The "Trailer:" prefix marks a field as a trailer without announcing it, and is removed from
    // the name sent.
    w.header().add("Trailer:X-Other", "1");
    co_await w.finish();
  });
  EXPECT_EQ(withoutDate(out.bytes),
            "HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n6\r\nworld!\r\n0\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n");
}

// HTTP/1.0 has no chunked coding, so after an early flush only closing the connection can mark the
// end of the body. No status is set either: the first write implies 200.
TEST(ServerResponseWriterTest, Http10UnknownLengthIsCloseDelimited) {
  FakeOutput out;
  bool close = false;
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {.protoMajor = 1, .protoMinor = 0});
    co_await w.write("abc");
    co_await w.flush();
    co_await w.write("def");
    co_await w.finish();
    // Copied out because the writer is gone once the coroutine ends.
    close = w.closeAfter();
  });
  EXPECT_EQ(withoutDate(out.bytes), "HTTP/1.0 200 OK\r\n\r\nabcdef");
  EXPECT_TRUE(close);
}

// Only a departure from the version's default is announced. HTTP/1.1 stays open unless told
// otherwise, so it needs "close"; HTTP/1.0 closes by default, so it needs "keep-alive" and says
// nothing when closing.
TEST(ServerResponseWriterTest, ConnectionHeaderFollowsTheClosingDecision) {
  struct Case {
    ResponseContext ctx;
    const char* want;
    bool close;
  } cases[] = {
      {{.wantsClose = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       true},
      {{.protoMinor = 0, .http10KeepAlive = true},
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok",
       false},
      {{.protoMinor = 0, .wantsClose = true},
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
       true},
  };
  for (const Case& c : cases) {
    FakeOutput out;
    bool close = false;
    run([&]() -> asio::awaitable<void> {
      ServerResponseWriter w(out, c.ctx);
      co_await w.write("ok");
      co_await w.finish();
      close = w.closeAfter();
    });
    EXPECT_EQ(withoutDate(out.bytes), c.want);
    EXPECT_EQ(close, c.close);
  }
}

// Fields of the handler's that the writer decides on itself: Date is kept when set, Connection
// gives way to the closing decision, a malformed Content-Length and any Transfer-Encoding go.
TEST(ServerResponseWriterTest, HandlerFieldsTheWriterDecidesOn) {
  constexpr const char* kDate = "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
  struct Case {
    ResponseContext ctx;
    // A list of pairs rather than a map, because order and repeated names are part of what is
    // tested.
    std::vector<std::pair<const char*, const char*>> fields;
    const char* want;
  } cases[] = {
      {{},
       {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"Content-Type", "t"}},
       "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Type: t\r\n"
       "Content-Length: 2\r\n\r\nok"},
      {{.wantsClose = true},
       {{"Connection", "keep-alive"}, {"X-A", "1"}, {"Connection", "x"}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {{},
       {{"Connection", "x"}},
       "HTTP/1.1 200 OK\r\nConnection: x\r\nContent-Length: 2\r\n\r\nok"},
      {{.protoMinor = 0, .http10KeepAlive = true},
       {{"Connection", "x"}},
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok"},
      {{},
       {{"Content-Length", "abc"}, {"X-A", "1"}, {"Content-Length", "2"}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok"},
      {{},
       {{"Content-Length", "2"}, {"Content-Length", "x"}},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: x\r\n\r\nok"},
      {{},
       {{"Transfer-Encoding", "gzip"}, {"X-A", "1"}, {"transfer-encoding", "chunked"}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok"},
      {{.isHead = true},
       {{"Trailer:X-T", "v"}, {"X-A", "1"}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n"},
  };
  for (const Case& c : cases) {
    FakeOutput out;
    run([&]() -> asio::awaitable<void> {
      ServerResponseWriter w(out, c.ctx);
      // add, not set, so that repeated fields all reach the writer.
      for (const auto& [name, value] : c.fields) w.header().add(name, value);
      co_await w.write("ok");
      co_await w.finish();
    });
    // One Date line in every head: the handler's, else the writer's.
    const std::string& got = out.bytes;
    size_t date = got.find("\r\nDate: ");
    // Must stop here on failure: with npos, date + 1 below would wrap to 0 and search from the
    // start.
    ASSERT_NE(date, std::string::npos) << got;
    EXPECT_EQ(got.find("\r\nDate: ", date + 1), std::string::npos) << got;
    // The handler's own Date is compared as part of the output; the writer's changes with the
    // clock and is dropped first.
    EXPECT_EQ(got.find(kDate) != std::string::npos ? got : withoutDate(got), c.want);
  }
}

// A declared length keeps the flush from switching to chunked. After 5 of 10 bytes, a write of 6
// would make 11 and is refused whole, with none of it sent. The body then ends 5 bytes short, and
// the client would take a next response for the missing bytes, so the connection must close.
TEST(ServerResponseWriterTest, DeclaredLengthIsKeptAndShortBodyClosesTheConnection) {
  FakeOutput out;
  bool close = false;
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {});
    w.header().set("Content-Length", "10");
    co_await w.writeHeader(200);
    co_await w.flush();
    co_await w.write("12345");
    auto over = co_await w.write("123456");
    EXPECT_FALSE(over.ok());
    co_await w.finish();
    close = w.closeAfter();
  });
  EXPECT_EQ(withoutDate(out.bytes), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
  EXPECT_TRUE(close);
}

TEST(ServerResponseWriterTest, InformationalResponsesGoOutAtOnce) {
  FakeOutput out;
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {});
    w.header().add("Link", "</a.css>; rel=preload");
    co_await w.writeHeader(103);
    // Checked before the coroutine goes on, so the 103 cannot have waited for the final response.
    // It is compared without withoutDate, as it must carry no Date.
    EXPECT_EQ(out.bytes, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
    // Keeps Link out of the final head, which is compared in full below.
    w.header().clear();
    co_await w.writeHeader(204);
    auto r = co_await w.write("x");
    EXPECT_FALSE(r.ok());  // no body with 204
    co_await w.finish();
  });
  // Skips the 103 before it. The 204 has neither a Content-Length nor a Transfer-Encoding.
  EXPECT_EQ(withoutDate(out.bytes.substr(out.bytes.find("HTTP/1.1 204"))),
            "HTTP/1.1 204 No Content\r\n\r\n");
}

// One byte more than the writer holds back is enough to send the head before finish, and so to
// lose the chance of a Content-Length.
TEST(ServerResponseWriterTest, LargeBodyWithoutLengthSwitchesToChunked) {
  FakeOutput out;
  std::string big(ServerResponseWriter::kBufferBeforeChunking + 1, 'x');
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {});
    co_await w.write(big);
    co_await w.finish();
  });
  std::string body = out.bytes.substr(out.bytes.find("\r\n\r\n") + 4);
  EXPECT_NE(out.bytes.find("Transfer-Encoding: chunked"), std::string::npos);
  char size[16];
  // Chunk sizes are written in hexadecimal; the whole body is expected as a single chunk.
  snprintf(size, sizeof size, "%zx\r\n", big.size());
  EXPECT_EQ(body, std::string(size) + big + "\r\n0\r\n\r\n");
}

// Once the error is set, the handler's later field and its 502 have no effect, and finish sends
// the 400. Its text is also the body, 15 bytes long.
TEST(ServerResponseWriterTest, MalformedRequestReplacesTheResponse) {
  FakeOutput out;
  bool close = false;
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {});
    w.replaceWithError(400, "400 Bad Request");
    w.header().set("X-From-Handler", "1");
    co_await w.writeHeader(502);
    co_await w.finish();
    close = w.closeAfter();
  });
  EXPECT_EQ(withoutDate(out.bytes),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request");
  EXPECT_TRUE(close);
}

TEST(ServerResponseWriterTest, UnknownStatusGetsGenericPhrase) {
  FakeOutput out;
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {});
    co_await w.writeHeader(299);
    co_await w.finish();
  });
  EXPECT_EQ(out.bytes.substr(0, out.bytes.find("\r\n")), "HTTP/1.1 299 status code 299");
}

// The answer at the end of a handler goes out in one write when the socket takes it; a rest the
// socket does not take is sent by the awaited finish, after what went, and nothing twice.
TEST(ServerResponseWriterTest, FinishWithoutWaitingSendsWhatTheSocketTakesThenTheRest) {
  const std::string body(3000, 'b');
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3000\r\n\r\n" + body;
  // The amounts cut the answer at different places: nothing taken, one byte, inside the head (67
  // bytes even without Date), inside the body, and more than the whole.
  for (size_t takeNow : {size_t{0}, size_t{1}, size_t{40}, size_t{2000}, size_t{1} << 20}) {
    SCOPED_TRACE(takeNow);
    FakeOutput out;
    out.takeNow = takeNow;
    bool whole = false;
    run([&]() -> asio::awaitable<void> {
      ServerResponseWriter w(out, {});
      w.header().set("Content-Type", "text/plain");
      EXPECT_TRUE(w.writeHeaderNow(200).has_value());
      auto taken = w.writeNow(body);
      // Three layers: a value at all means the write needed no waiting, ok means it did not fail,
      // and the number is how many bytes were accepted. All 3000 fit into the held-body buffer.
      EXPECT_TRUE(taken && taken->ok() && **taken == body.size());
      auto now = w.finishNow();
      whole = now.has_value();
      // No value means something is left over; the awaited finish must then continue from where
      // the socket stopped.
      if (!now) {
        base::Result<void> rest = co_await w.finish();
        EXPECT_TRUE(rest.ok());
      }
    });
    EXPECT_EQ(withoutDate(out.bytes), expected);
    // out.bytes still has its Date line here, so this is the true size that takeNow had to cover.
    EXPECT_EQ(whole, takeNow >= out.bytes.size());
    // Only awaited writes are counted: none when the socket took everything, otherwise a single
    // one for the whole rest.
    EXPECT_EQ(out.writes, whole ? 0 : 1);
  }
}

// A write that would exceed the held-body buffer cannot complete without sending: writeNow
// declines it without any effect, and write() then sends it.
TEST(ServerResponseWriterTest, WriteNowDeclinesWhatMustBeSent) {
  FakeOutput out;
  run([&]() -> asio::awaitable<void> {
    ServerResponseWriter w(out, {});
    std::string big(ServerResponseWriter::kBufferBeforeChunking + 1, 'x');
    EXPECT_FALSE(w.writeNow(big).has_value());
    // The declined call must not have sent the implied head either, or the write below would start
    // from a changed state.
    EXPECT_FALSE(w.headSent());
    auto r = co_await w.write(big);
    EXPECT_TRUE(r.ok() && *r == big.size());
    base::Result<void> done = co_await w.finish();
    EXPECT_TRUE(done.ok());
  });
  EXPECT_NE(out.bytes.find("Transfer-Encoding: chunked"), std::string::npos);
  // Leaves the length of everything after the head: 6 bytes of size line, 16385 of data
  // (hexadecimal 4001) and 7 for the chunk's end and the last chunk, 16398 in all.
  EXPECT_EQ(out.bytes.size() - out.bytes.find("\r\n\r\n") - 4,
            std::string("4001\r\n").size() + ServerResponseWriter::kBufferBeforeChunking + 1 +
                std::string("\r\n0\r\n\r\n").size());
}

}  // namespace
}  // namespace screenproxy::server
