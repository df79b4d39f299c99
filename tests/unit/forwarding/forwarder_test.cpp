// forwardRequest end to end inside the process: a scripted backend on loopback, the real client
// transport on a two-thread io_context, and a response writer that records what the client would
// receive.
#include "forwarding/forwarder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "forwarding/scripted_backend.h"
#include "forwarding/transport/transport.h"

namespace screenproxy::forwarding {
namespace {

namespace asio = boost::asio;
using testing::BackendConn;
using testing::ScriptedBackend;

// What the client would receive.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::HeaderMap& header() override { return header_; }
  // Sorts the call by status. 100 to 199 other than 101 is recorded as informational with the
  // fields set at that moment, and may come several times. Anything else, 101 included, is the
  // final status: the first one is kept with a copy of the header, later ones are ignored.
  asio::awaitable<base::Result<void>> writeHeader(int status) override {
    if (status >= 100 && status <= 199 && status != 101) {
      informational.push_back(status);
      std::string fields;
      for (const auto& f : header_.fields()) fields += f.name + ": " + f.value + "\n";
      informationalFields.push_back(fields);
    } else if (this->status == 0) {
      this->status = status;
      sentHeader = header_;
    }
    co_return base::Result<void>();
  }
  // A first write without writeHeader counts as status 200. failWrites is looked at after that, so
  // a failed write still leaves a status and a header copy behind.
  asio::awaitable<base::Result<size_t>> write(std::string_view data) override {
    if (status == 0) {
      status = 200;
      sentHeader = header_;
    }
    if (failWrites) co_return base::Error("broken pipe");
    body += data;
    co_return data.size();
  }
  asio::awaitable<base::Result<void>> flush() override {
    ++flushes;
    co_return base::Result<void>();
  }
  // Refuses the take-over with a fixed text, which the protocol switch test looks for in the log.
  asio::awaitable<base::Result<std::unique_ptr<http::HijackedConnection>>> hijack() override {
    co_return base::Error("not supported");
  }

  int status = 0;
  // Copied when the final status is set. header_ can still change afterwards, which is how fields
  // added after the body are told apart.
  http::HeaderMap sentHeader;
  std::vector<int> informational;
  std::vector<std::string> informationalFields;  // the fields each one went out with
  std::string body;
  int flushes = 0;
  bool failWrites = false;

 private:
  http::HeaderMap header_;
};

// A request body held in memory, read in small pieces to exercise the streaming.
class StringBody final : public http::Body {
 public:
  explicit StringBody(std::string s, size_t piece = 7) : s_(std::move(s)), piece_(piece) {}
  // Gives at most piece_ bytes a call, and 0 once the text is used up, which marks the end of the
  // body. A read after close() is an error, not an end.
  asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
    if (closed) co_return base::Error("body closed");
    size_t n = std::min({buf.size(), s_.size() - pos_, piece_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::string s_;
  size_t pos_ = 0;
  size_t piece_;
};

// A request body of any declared length, made up as it is read: large enough, it outlasts what
// the kernel can buffer between the proxy and a backend that does not read it.
class EndlessBody final : public http::Body {
 public:
  explicit EndlessBody(uint64_t size) : left_(size) {}
  // Fills the whole buffer while bytes remain. The minimum is taken in 64 bits before the cast, so
  // the count fits size_t whatever left_ holds.
  asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
    if (closed) co_return base::Error("body closed");
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    std::memset(buf.data(), 'x', n);
    left_ -= n;
    co_return n;
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  uint64_t left_;
};

// Packs the text in one call: deflateBound gives the largest size the output can need, so a single
// deflate with Z_FINISH completes, and total_out then cuts the string to the bytes written.
std::string gzip(const std::string& plain) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Answers every request on every connection with kOk.
void serveOk(BackendConn& c) {
  while (c.readRequest()) c.send(kOk);
}

// Runs the io_context on two threads, sends the log to an in-memory file and shares one Transport
// among the forwarders of a test. gtest builds a new fixture for each test, so the pool and its
// counters start afresh but add up within a test.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFd_ = ::memfd_create("log", 0);
    base::log::setFdForTesting(logFd_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  // The order matters. Idle pooled connections and the work guard would keep the io_context from
  // running out of work, so both go first. The log descriptor is closed after the threads have
  // been joined and the logger has been taken off it, so no running handler writes to a closed
  // one.
  void TearDown() override {
    transport_.closeIdleConnections();
    guard_.reset();
    // Everything must wind down by itself: a coroutine or timer still pending is a leak.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ctx_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ctx_.stopped()) << "work left on the io_context";
    // Needed when the wait above timed out: without it the threads would stay in run() and join()
    // would not return.
    ctx_.stop();
    for (auto& t : threads_) t.join();
    base::log::setFdForTesting(-1);
    ::close(logFd_);
  }

  // Truncating leaves the file offset where it was, and a write there would put a gap of zero
  // bytes before the text, so the offset goes back to 0 as well.
  void clearLog() {
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    ::lseek(logFd_, 0, SEEK_SET);
  }

  std::string logText() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread works with the offset it is given, so reading does not move the position at which the
    // log is written.
    while ((n = ::pread(logFd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  // Counts occurrences of the text, not lines. With "\n" as the needle the two are the same, which
  // is how the tests check that exactly one line was logged.
  int logLines(std::string_view needle) {
    std::string text = logText();
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  http::Url backendUrl(uint16_t port, std::string scheme = "http") {
    http::Url u;
    u.scheme = std::move(scheme);
    u.host = "127.0.0.1:" + std::to_string(port);
    return u;
  }

  static http::Request get(std::string path = "/a/b", std::string query = "x=1") {
    http::Request r;
    r.method = "GET";
    r.url.path = std::move(path);
    r.url.rawQuery = std::move(query);
    r.host = "client.test";
    r.remoteAddr = "192.0.2.7:50000";
    return r;
  }

  struct Outcome {
    FakeWriter w;
    bool aborted = false;
  };

  // Runs forwardRequest on a strand of its own, as the server would for one client connection.
  Outcome forward(const Forwarder& f, http::Request& req) {
    Outcome o;
    // The coroutine uses o, req and f by reference. fut.get() below does not return before it has
    // ended, so they outlive it.
    auto fut = asio::co_spawn(
        asio::make_strand(ctx_),
        [&]() -> asio::awaitable<void> { co_await f.forwardRequest(o.w, req); }, asio::use_future);
    try {
      // Rethrows what the coroutine threw. ResponseAbort is turned into a flag for the test to
      // check; another exception leaves forward() and fails the test.
      fut.get();
    } catch (const http::ResponseAbort&) {
      o.aborted = true;
    }
    return o;
  }

  std::vector<std::string> headerLines(const http::HeaderMap& h) {
    std::vector<std::string> out;
    for (const auto& f : h.fields()) out.push_back(f.name + ": " + f.value);
    return out;
  }

  asio::io_context ctx_{2};
  // Keeps run() from returning while there is nothing to do, such as before the first request. It
  // is optional so that TearDown can give it up early.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
      ctx_.get_executor()};
  std::vector<std::thread> threads_;
  transport::Transport transport_;
  int logFd_ = -1;
};

TEST_F(ForwarderTest, OutgoingRequestAndRelayedResponse) {
  ScriptedBackend backend([](BackendConn& c) {
    while (c.readRequest()) {
      // Connection names X-Hop, so that field applies to this hop alone and must vanish along with
      // Connection and Keep-Alive. The two spellings of X-Custom come out as one spelling, still
      // as two fields in their order.
      c.send(
          "HTTP/1.1 200 Fine By Me\r\nContent-Length: 5\r\nConnection: keep-alive, X-Hop\r\n"
          "Keep-Alive: timeout=5\r\nX-Hop: 1\r\nX-Custom: a\r\nx-custom: b\r\n\r\nhello");
    }
  });
  Forwarder f(backendUrl(backend.port()), &transport_);
  auto req = get();
  req.header.add("Connection", "close, X-Debug");
  req.header.add("X-Debug", "1");
  req.header.add("Te", "deflate, trailers");
  req.header.add("X-Forwarded-For", "198.51.100.1");
  req.header.add("X-Forwarded-For", "203.0.113.9");
  req.header.add("Forwarded", "for=x");
  req.header.add("Proxy-Authorization", "Basic eA==");
  Outcome o = forward(f, req);

  EXPECT_EQ(o.w.status, 200);
  EXPECT_EQ(o.w.body, "hello");
  EXPECT_EQ(headerLines(o.w.sentHeader),
            (std::vector<std::string>{"Content-Length: 5", "X-Custom: a", "X-Custom: b"}));
  ASSERT_EQ(backend.requests().size(), 1u);
  // The two X-Forwarded-For fields are joined and the client's address, without its port, is added
  // at the end. X-Debug is gone because Connection named it, Te keeps just trailers,
  // Proxy-Authorization is dropped, and Accept-Encoding comes from the transport.
  EXPECT_EQ(backend.requests()[0],
            "GET /a/b?x=1 HTTP/1.1\r\nHost: client.test\r\nForwarded: for=x\r\n"
            "Te: trailers\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.9, 192.0.2.7\r\n"
            "Accept-Encoding: gzip\r\n\r\n");
  // The incoming request is left as the client sent it.
  EXPECT_EQ(req.header.value("Connection"), "close, X-Debug");
  EXPECT_EQ(req.header.values("X-Forwarded-For").size(), 2u);
  EXPECT_EQ(req.url.host, "");
  EXPECT_EQ(logText(), "");
}

TEST_F(ForwarderTest, FramingOfRequestBodies) {
  ScriptedBackend backend(serveOk);
  Forwarder f(backendUrl(backend.port()), &transport_);

  auto post = get("/p", "");
  post.method = "POST";
  // Zero is a known length, so the POST goes out with Content-Length: 0. The empty User-Agent set
  // next results in no such field at all.
  post.contentLength = 0;
  post.header.add("User-Agent", "");
  forward(f, post);

  auto chunked = get("/c", "");
  chunked.method = "POST";
  // Without a length the body is framed in chunks. Its 19 bytes are read in pieces of 7, 7 and 5,
  // and each piece becomes one chunk in the text expected below.
  chunked.contentLength.reset();
  chunked.header.add("Transfer-Encoding", "chunked");
  chunked.header.add("User-Agent", "tester/1");
  auto body = std::make_shared<StringBody>("hello chunked world", 7);
  chunked.body = body;
  Outcome oc = forward(f, chunked);
  EXPECT_EQ(oc.w.status, 200);
  EXPECT_TRUE(body->closed);

  auto sized = get("/s", "");
  sized.method = "PUT";
  sized.contentLength = 11;
  sized.body = std::make_shared<StringBody>("hello world", 4);
  forward(f, sized);

  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0],
            "POST /p HTTP/1.1\r\nHost: client.test\r\nX-Forwarded-For: 192.0.2.7\r\n"
            "Content-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(reqs[1],
            "POST /c HTTP/1.1\r\nHost: client.test\r\nUser-Agent: tester/1\r\n"
            "X-Forwarded-For: 192.0.2.7\r\nTransfer-Encoding: chunked\r\n"
            "Accept-Encoding: gzip\r\n\r\n7\r\nhello c\r\n7\r\nhunked \r\n5\r\nworld\r\n0\r\n\r\n");
  EXPECT_EQ(reqs[2].substr(reqs[2].find("\r\n\r\n")), "\r\n\r\nhello world");
  EXPECT_NE(reqs[2].find("\r\nContent-Length: 11\r\n"), std::string::npos);
  // All three went over one pooled connection.
  EXPECT_EQ(backend.connections(), 1);
  // Of three exchanges the first opened the connection and the other two used it again.
  EXPECT_EQ(transport_.stats().exchangesOnReusedConnections, 2u);
}

TEST_F(ForwarderTest, GetSentAgainAfterPooledConnectionClosedPostIsNot) {
  // Each connection answers one request and then closes, without saying so.
  ScriptedBackend backend([](BackendConn& c) {
    if (c.readRequest()) c.send(kOk);
  });
  Forwarder f(backendUrl(backend.port()), &transport_);
  auto first = get();
  EXPECT_EQ(forward(f, first).w.status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the close arrive
  auto second = get();
  Outcome o = forward(f, second);
  EXPECT_EQ(o.w.status, 200);
  EXPECT_EQ(o.w.body, "ok");
  // The second GET first went out on the connection the backend had closed. It has no body and no
  // answer had come, so it could be repeated, and the client sees a plain 200.
  EXPECT_EQ(transport_.stats().sentAgain, 1u);
  EXPECT_EQ(backend.connections(), 2);  // the first (stale when reused), then a fresh one
  EXPECT_EQ(logText(), "");

  // A request with a body could not be sent again: a pooled connection whose close has
  // arrived is not used for it at all, so it goes out once, on a fresh connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto post = get("/p", "");
  post.method = "POST";
  post.contentLength = 4;
  post.body = std::make_shared<StringBody>("data");
  Outcome p = forward(f, post);
  EXPECT_EQ(p.w.status, 200);
  EXPECT_EQ(p.w.body, "ok");
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(transport_.stats().sentAgain, 1u);
  EXPECT_EQ(backend.connections(), 3);
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[2].starts_with("POST /p HTTP/1.1\r\n")) << reqs[2];
}

TEST_F(ForwarderTest, GzipDecodedOnlyWhenTheTransportAskedForIt) {
  std::string plain(100000, 'z');
  std::string packed = gzip(plain);
  ScriptedBackend backend([&](BackendConn& c) {
    while (c.readRequest()) {
      c.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(packed.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + packed);
    }
  });
  Forwarder f(backendUrl(backend.port()), &transport_);
  auto req = get();
  Outcome o = forward(f, req);
  EXPECT_EQ(o.w.status, 200);
  EXPECT_TRUE(o.w.body == plain);
  // Content-Encoding and Content-Length describe the packed bytes, so both are dropped once the
  // transport has unpacked them.
  EXPECT_EQ(headerLines(o.w.sentHeader), std::vector<std::string>{"Content-Type: text/plain"});

  auto own = get();
  // With this field the client itself asks for gzip, so the packed bytes and the two fields that
  // describe them pass through as they are.
  own.header.add("Accept-Encoding", "gzip");
  Outcome p = forward(f, own);
  EXPECT_TRUE(p.w.body == packed);
  EXPECT_EQ(p.w.sentHeader.value("Content-Encoding"), "gzip");
  EXPECT_EQ(p.w.sentHeader.value("Content-Length"), std::to_string(packed.size()));
  EXPECT_EQ(backend.connections(), 1);
}

TEST_F(ForwarderTest, BackendNotListening) {
  Forwarder f(backendUrl(ScriptedBackend::closedPort()), &transport_);
  auto req = get();
  Outcome o = forward(f, req);
  // Nothing has gone to the client yet, so the proxy can still answer with a status of its own.
  EXPECT_EQ(o.w.status, 502);
  EXPECT_EQ(o.w.body, "");
  EXPECT_TRUE(o.w.sentHeader.empty());
  std::string log = logText();
  EXPECT_EQ(logLines("\n"), 1) << log;
  EXPECT_NE(log.find("http: proxy error: dial tcp 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": connect: connection refused"), std::string::npos) << log;
}

TEST_F(ForwarderTest, FailuresBeforeAnythingIsSent) {
  ScriptedBackend backend(serveOk);
  struct Case {
    const char* name;
    std::string scheme;
    std::string host;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string logged;
  } cases[] = {
      {"scheme from backend text localhost:8000",
       "localhost",
       "",
       {},
       "http: proxy error: unsupported protocol scheme \"localhost\"\n"},
      {"empty scheme", "", "", {}, "http: proxy error: unsupported protocol scheme \"\"\n"},
      {"no host", "http", "", {}, "http: proxy error: http: no Host in request URL\n"},
      {"tab in upgrade type",
       "http",
       "x",
       {{"Connection", "Upgrade"}, {"Upgrade", "web\tsocket"}},
       "http: proxy error: client tried to switch to invalid protocol \"web\\tsocket\"\n"},
      {"byte 0x80 in upgrade type",
       "http",
       "x",
       {{"Connection", "upgrade"}, {"Upgrade", "caf\xc3\xa9"}},
       "http: proxy error: client tried to switch to invalid protocol \"caf\xc3\xa9\"\n"},
  };
  for (const auto& c : cases) {
    clearLog();
    http::Url u;
    u.scheme = c.scheme;
    // "x" stands for the live backend. A request that reached it would be answered with 200, so
    // the 502 must come from the check of the upgrade type.
    u.host = c.host == "x" ? "127.0.0.1:" + std::to_string(backend.port()) : c.host;
    Forwarder f(u, &transport_);
    auto req = get();
    for (auto& [n, v] : c.fields) req.header.add(n, v);
    Outcome o = forward(f, req);
    EXPECT_EQ(o.w.status, 502) << c.name;
    std::string log = logText();
    // Checked first because substr throws when its start lies past the end of the string. The 20
    // characters cut off below stand before the message in the log line.
    ASSERT_GT(log.size(), 20u) << c.name;
    EXPECT_EQ(log.substr(20), c.logged) << c.name;
  }
  EXPECT_EQ(backend.connections(), 0);
}

TEST_F(ForwarderTest, BackendClosesInTheMiddleOfTheBody) {
  ScriptedBackend backend([](BackendConn& c) {
    if (c.readRequest()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
  });
  Forwarder f(backendUrl(backend.port()), &transport_);
  auto req = get();
  Outcome o = forward(f, req);
  // The 200 is already out when the body breaks off after 10 of 100 bytes, so it cannot become a
  // 502. The abort is what tells the client's side that the response is incomplete.
  EXPECT_TRUE(o.aborted);
  EXPECT_EQ(o.w.status, 200);
  EXPECT_EQ(o.w.body, "only ten..");
  EXPECT_EQ(logLines("proxy: read error during body copy: "), 1) << logText();
  EXPECT_EQ(logLines("http: proxy error"), 0);
  EXPECT_EQ(logLines("\n"), 1);
  EXPECT_EQ(transport_.stats().idle, 0u);
}

TEST_F(ForwarderTest, ClientWriteFailureAbortsSilently) {
  ScriptedBackend backend(serveOk);
  Forwarder f(backendUrl(backend.port()), &transport_);
  auto req = get();
  // Spelled out here because forward() makes its own writer and leaves no chance to set failWrites
  // before the run.
  Outcome o;
  o.w.failWrites = true;
  auto fut = asio::co_spawn(
      asio::make_strand(ctx_),
      [&]() -> asio::awaitable<void> { co_await f.forwardRequest(o.w, req); }, asio::use_future);
  EXPECT_THROW(fut.get(), http::ResponseAbort);
  // The client's side failed, not the backend, so no proxy error is logged.
  EXPECT_EQ(logText(), "");
}

TEST_F(ForwarderTest, StatusCodes) {
  struct Case {
    const char* response;
    int status;
    // At most five are relayed. The row with 103, 100, 102, 103, 100 just fits and reaches its
    // 204. In the row with six 100s the sixth makes the exchange fail, so five are recorded and
    // the final status is 502.
    std::vector<int> informational;  // what the client saw before the final status
    const char* logged;              // the proxy-error text, or "" for none
  } cases[] = {
      {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, {}, ""},
      {"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n",
       502,
       {},
       "backend sent invalid status code 099"},
      {"HTTP/1.1 000\r\nContent-Length: 0\r\n\r\n",
       502,
       {},
       "backend sent invalid status code 000"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 102 P\r\n\r\nHTTP/1.1 103 E\r\n\r\nHTTP/1.1 100 C\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       204,
       {103, 100, 102, 103, 100},
       ""},
      {"HTTP/1.1 100 C\r\n\r\nHTTP/1.1 100 C\r\n\r\nHTTP/1.1 100 C\r\n\r\nHTTP/1.1 100 C\r\n\r\n"
       "HTTP/1.1 100 C\r\n\r\nHTTP/1.1 100 C\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       502,
       {100, 100, 100, 100, 100},
       "backend sent more than 5 informational responses"},
      // A switch the client did not ask for.
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       502,
       {},
       "backend tried to switch protocol \"websocket\" when \"\" was requested"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200, {}, ""},
      {"HTTP/1.0 200 OK\r\n\r\nuntil close", 200, {}, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
       200,
       {},
       ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc",
       502,
       {},
       "malformed backend response head: "},
  };
  for (const auto& c : cases) {
    clearLog();
    std::string response = c.response;
    ScriptedBackend backend([&](BackendConn& b) {
      // Answers one request and ends. The close also marks the end of the body in the HTTP/1.0
      // row, which gives no length.
      if (b.readRequest()) b.send(response);
    });
    Forwarder f(backendUrl(backend.port()), &transport_);
    auto req = get();
    Outcome o = forward(f, req);
    EXPECT_EQ(o.w.status, c.status) << c.response;
    EXPECT_FALSE(o.aborted) << c.response;
    EXPECT_EQ(o.w.informational, c.informational) << c.response;
    if (*c.logged) {
      EXPECT_NE(logText().find(std::string("http: proxy error: ") + c.logged), std::string::npos)
          << logText();
      EXPECT_EQ(logLines("\n"), 1);
      EXPECT_TRUE(o.w.sentHeader.empty());
      EXPECT_EQ(o.w.body, "");
    } else {
      EXPECT_EQ(logText(), "") << c.response;
    }
    // The transport outlives this round's backend, so the idle connections to it are dropped
    // before the next round starts.
    transport_.closeIdleConnections();
  }
}

TEST_F(ForwarderTest, InformationalFieldsStayOutOfTheFinalResponse) {
  ScriptedBackend backend([](BackendConn& c) {
    if (c.readRequest()) {
      c.send(
          "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: 1\r\n\r\nok");
    }
  });
  Forwarder f(backendUrl(backend.port()), &transport_);
  auto req = get();
  Outcome o = forward(f, req);
  EXPECT_EQ(o.w.informational, std::vector<int>{103});
  // Link is set while the 103 goes out and must be taken off again before the final header is
  // written, since both go through the writer's one header map.
  EXPECT_EQ(o.w.informationalFields, std::vector<std::string>{"Link: </s.css>\n"});
  EXPECT_EQ(o.w.status, 200);
  EXPECT_FALSE(o.w.sentHeader.has("Link"));
  EXPECT_EQ(o.w.body, "ok");
}

TEST_F(ForwarderTest, ProtocolSwitchThatCannotTakeOverTheClientConnection) {
  // Declared before the backend and so destroyed after it, since its script uses the promise and
  // the text.
  std::promise<bool> backendSawClose;
  auto sawClose = backendSawClose.get_future();
  std::string received;
  ScriptedBackend backend([&](BackendConn& c) {
    if (c.readRequest(&received)) {
      // The spelling differs from the client's "websocket". The failure logged below is that of
      // hijack() and not of a mismatch, so the two names are compared without regard to case.
      c.send(
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n");
      backendSawClose.set_value(c.peerClosed());
    }
  });
  Forwarder f(backendUrl(backend.port()), &transport_);
  auto req = get();
  req.header.add("Connection", "keep-alive, Upgrade");
  req.header.add("Upgrade", "websocket");
  Outcome o = forward(f, req);
  // The writer here refuses the take-over: the exchange fails and the backend connection closes.
  EXPECT_EQ(o.w.status, 502);
  EXPECT_NE(logText().find("http: proxy error: Hijack failed on protocol switch: not supported"),
            std::string::npos)
      << logText();
  EXPECT_EQ(logLines("\n"), 1);
  // The outgoing Connection field is built anew: the client's keep-alive is dropped and Upgrade
  // alone is left.
  EXPECT_NE(received.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << received;
  // Waited for before the backend goes (its end would close the connection from its side).
  ASSERT_EQ(sawClose.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(sawClose.get());
}

TEST_F(ForwarderTest, ChunkedResponseAnnouncesItsTrailers) {
  ScriptedBackend backend([](BackendConn& c) {
    if (c.readRequest()) {
      c.send(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, X-Other\r\n\r\n"
          "3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Sum: 1\r\n\r\n");
    }
  });
  Forwarder f(backendUrl(backend.port()), &transport_);
  auto req = get();
  Outcome o = forward(f, req);
  EXPECT_EQ(o.w.body, "abcdefg");
  EXPECT_EQ(headerLines(o.w.sentHeader), std::vector<std::string>{"Trailer: X-Sum, X-Other"});
}

TEST_F(ForwarderTest, TrailersFollowTheBody) {
  struct Case {
    const char* announce;  // the backend's Trailer field, or "" for none
    const char* trailers;  // the trailer section the backend sends after the last chunk
    std::vector<std::string> announced;  // the client response's Trailer field
    // Trailers that match the announced names are added under their own names. Otherwise each gets
    // the prefix "Trailer:", which marks it as a trailer although the header already sent did not
    // name it: an unannounced X-Sum: 7 becomes Trailer:X-Sum: 7.
    std::vector<std::string> after;      // fields added to the client response after the body
  } cases[] = {
      {"X-Sum", "X-Sum: 7\r\n", {"Trailer: X-Sum"}, {"Trailer: X-Sum", "X-Sum: 7"}},
      {"", "X-Sum: 7\r\n", {}, {"Trailer:X-Sum: 7"}},
      // Announced but never sent: announced all the same, nothing delivered.
      {"X-Sum", "", {"Trailer: X-Sum"}, {"Trailer: X-Sum"}},
      // One name more than announced: every trailer through the prefix.
      {"X-Sum",
       "X-Sum: 7\r\nX-More: 8\r\n",
       {"Trailer: X-Sum"},
       {"Trailer: X-Sum", "Trailer:X-Sum: 7", "Trailer:X-More: 8"}},
      {"", "", {}, {}},
  };
  for (const auto& c : cases) {
    std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    if (*c.announce) response += std::string("Trailer: ") + c.announce + "\r\n";
    // The zero-size chunk ends the body, and the trailer lines stand between it and the closing
    // empty line. With no trailers the empty line follows at once, which is still a complete end.
    response += std::string("\r\n3\r\nabc\r\n0\r\n") + c.trailers + "\r\n";
    ScriptedBackend backend([&](BackendConn& b) {
      if (b.readRequest()) b.send(response);
    });
    Forwarder f(backendUrl(backend.port()), &transport_);
    auto req = get();
    Outcome o = forward(f, req);
    EXPECT_EQ(o.w.body, "abc") << response;
    // This is the copy taken before the body; the next check reads the live map, so the difference
    // between them is the trailers.
    EXPECT_EQ(headerLines(o.w.sentHeader), c.announced) << response;
    EXPECT_EQ(headerLines(o.w.header()), c.after) << response;
    transport_.closeIdleConnections();
  }
}

TEST_F(ForwarderTest, ExpectContinue) {
  // The backend refuses before the body: the body is never sent and the client gets the refusal.
  ScriptedBackend refusing([](BackendConn& c) {
    std::string head;
    // Reads the head alone: readRequest would also wait for the five body bytes, which must not
    // come here.
    if (c.readHead(&head)) {
      c.send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
      c.peerClosed();
    }
  });
  {
    Forwarder f(backendUrl(refusing.port()), &transport_);
    auto req = get("/up", "");
    req.method = "PUT";
    req.contentLength = 5;
    req.header.add("Expect", "100-continue");
    auto body = std::make_shared<StringBody>("hello");
    req.body = body;
    Outcome o = forward(f, req);
    EXPECT_EQ(o.w.status, 417);
    EXPECT_TRUE(body->closed);
  }
  // The backend says 100 Continue, or nothing at all: either way the body follows.
  for (bool sendsContinue : {true, false}) {
    std::string received;
    ScriptedBackend accepting([&](BackendConn& c) {
      std::string head;
      if (!c.readHead(&head)) return;
      if (sendsContinue) c.send("HTTP/1.1 100 Continue\r\n\r\n");
      // The 201 depends on the five bytes arriving. When no 100 Continue is sent, they come
      // because the transport does not wait for one without end.
      if (c.readExactly(5, &received)) c.send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    });
    Forwarder f(backendUrl(accepting.port()), &transport_);
    auto req = get("/up", "");
    req.method = "PUT";
    req.contentLength = 5;
    req.header.add("Expect", "100-continue");
    req.body = std::make_shared<StringBody>("hello");
    Outcome o = forward(f, req);
    EXPECT_EQ(o.w.status, 201) << sendsContinue;
    EXPECT_EQ(received, "hello") << sendsContinue;
    transport_.closeIdleConnections();
  }
}

TEST_F(ForwarderTest, BackendAnswersBeforeReadingTheBody) {
  // A 413 while the client is still uploading: the answer is relayed, the connection not reused.
  // The body is larger than the loopback buffers can take (the kernel here may hold tens of MiB
  // for a reader that does not read), so the upload is still under way when the answer comes.
  ScriptedBackend backend([](BackendConn& c) {
    std::string head;
    if (c.readHead(&head)) c.send("HTTP/1.1 413 Too Large\r\nContent-Length: 3\r\n\r\nbig");
    c.peerClosed();
  });
  Forwarder f(backendUrl(backend.port()), &transport_);
  auto req = get("/up", "");
  req.method = "POST";
  // 1 GiB, filled in as it is read, so no memory is set aside for it. The body below is given the
  // same length.
  req.contentLength = uint64_t{1} << 30;
  req.body = std::make_shared<EndlessBody>(*req.contentLength);
  Outcome o = forward(f, req);
  EXPECT_EQ(o.w.status, 413);
  EXPECT_EQ(o.w.body, "big");
  // Part of the declared body was never sent, so the backend would take a following request for
  // more of it. Such a connection must not go back to the pool.
  EXPECT_EQ(transport_.stats().idle, 0u);
}

TEST_F(ForwarderTest, CancellationEndsTheExchange) {
  // No answer at all: the client goes away while the head is awaited.
  ScriptedBackend silent([](BackendConn& c) {
    c.readRequest();
    c.peerClosed();
  });
  Forwarder f(backendUrl(silent.port()), &transport_);
  auto req = get();
  // forward() blocks this thread until the exchange ends, so the cancellation has to come from
  // another one. The 100 ms give the exchange time to reach the point where it waits for the head.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    req.cancellation->fire();
  });
  Outcome o = forward(f, req);
  canceller.join();
  EXPECT_EQ(o.w.status, 502);
  EXPECT_NE(logText().find("http: proxy error: request canceled\n"), std::string::npos);
  EXPECT_EQ(logLines("\n"), 1);

  // Half a body, then silence: the relay ends without a read-error line.
  clearLog();
  ScriptedBackend stalling([](BackendConn& c) {
    // 10 bytes are promised and 4 sent. The connection then stays open, so it is the cancellation
    // that ends the wait for the other 6.
    if (c.readRequest()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    c.peerClosed();
  });
  Forwarder g(backendUrl(stalling.port()), &transport_);
  auto req2 = get();
  std::thread canceller2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    req2.cancellation->fire();
  });
  Outcome p = forward(g, req2);
  canceller2.join();
  EXPECT_TRUE(p.aborted);
  EXPECT_EQ(p.w.body, "half");
  EXPECT_EQ(logText(), "");
}

TEST_F(ForwarderTest, IdleConnectionClosedAfterTheIdleLifetime) {
  // The same clock path as the 90 seconds, shortened.
  transport::Transport::Settings s;
  s.idleTimeout = std::chrono::milliseconds(200);
  // A transport of its own, since the fixture's keeps its default settings. Declared before the
  // backend, it is destroyed after it.
  transport::Transport shortLived(s);
  std::atomic<bool> closedByProxy{false};
  ScriptedBackend backend([&](BackendConn& c) {
    while (c.readRequest()) c.send(kOk);
    closedByProxy = true;  // readRequest saw the proxy close the connection
  });
  Forwarder f(backendUrl(backend.port()), &shortLived);
  for (int i = 0; i < 3; ++i) {
    auto req = get();
    ASSERT_EQ(forward(f, req).w.status, 200);
  }
  EXPECT_EQ(backend.connections(), 1);
  EXPECT_EQ(shortLived.stats().idle, 1u);
  // Looks up to 500 times, 10 ms apart, so for about 5 seconds, and stops as soon as the close is
  // seen. A slow machine gets its time and a fast one does not wait.
  for (int i = 0; i < 500 && !closedByProxy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closedByProxy);
  EXPECT_EQ(shortLived.stats().idle, 0u);
}

TEST_F(ForwarderTest, ConnectionsOpenedForSequentialAndConcurrentRequests) {
  ScriptedBackend backend(serveOk);
  Forwarder f(backendUrl(backend.port()), &transport_);
  for (int i = 0; i < 1000; ++i) {
    auto req = get();
    ASSERT_EQ(forward(f, req).w.status, 200);
  }
  uint64_t sequential = transport_.stats().connectionsOpened;
  EXPECT_EQ(sequential, 1u);

  // 50 clients, each on its own strand, 20 requests each.
  std::atomic<int> ok{0};
  std::vector<std::future<void>> clients;
  for (int c = 0; c < 50; ++c) {
    // The lambda takes f and ok by reference and leaves c alone, which changes with each round. ok
    // is atomic because the strands run on two threads at once.
    clients.push_back(asio::co_spawn(
        asio::make_strand(ctx_),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            auto req = get();
            // Each request needs a new writer, as FakeWriter keeps its first status and appends to
            // its body.
            FakeWriter w;
            co_await f.forwardRequest(w, req);
            if (w.status == 200 && w.body == "ok") ++ok;
          }
        },
        asio::use_future));
  }
  // Waits for every client before ok and the counters are read, and rethrows what a client threw.
  for (auto& c : clients) c.get();
  EXPECT_EQ(ok, 1000);
  uint64_t concurrent = transport_.stats().connectionsOpened - sequential;
  std::printf(
      "backend connections opened: 1000 sequential -> %llu, 1000 concurrent (50 at a "
      "time) -> %llu\n",
      static_cast<unsigned long long>(sequential), static_cast<unsigned long long>(concurrent));
  RecordProperty("sequential_connections", static_cast<int>(sequential));
  RecordProperty("concurrent_connections", static_cast<int>(concurrent));
  // The exact number depends on timing. The bound shows that connections were reused at all:
  // without a pool, 1000 requests would open 1000.
  EXPECT_LT(concurrent, 1000u);
}

}  // namespace
}  // namespace screenproxy::forwarding
