// The transport over HTTP/2 (h2/connection, h2/stream, h2/exchange, h2/pool) against a scripted
// backend session on loopback (h2/backend.h): spoken without negotiation over plain TCP, and
// chosen in ALPN over TLS (certificates made here with the openssl command, the CA given through
// SSL_CERT_FILE).
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/transport/h2/backend.h"
#include "forwarding/transport/h2/connection.h"
#include "forwarding/transport/transport.h"

namespace screenproxy::forwarding::transport {
namespace {

namespace asio = boost::asio;
using testing::H2Backend;
using testing::Reply;
using testing::SeenRequest;

// A request body of n bytes ('a' + i % 26) that arrives in pieces, each after a turn of the
// loop, and cannot be read again.
class PieceBody final : public http::Body {
 public:
  // left_ counts the bytes still to come and piece caps a single read. With n = 10 and the default
  // piece of 7000, the first read gives 10 bytes and the next gives 0, which is the end.
  explicit PieceBody(size_t n, size_t piece = 7000) : left_(n), piece_(piece) {}
  asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
    // Posting to the executor suspends the read even though the bytes are at hand, so the sender
    // meets a body that isn't ready yet, and other tasks of the loop run between two pieces.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    size_t n = std::min({buf.size(), left_, piece_});
    // pos_ carries the pattern across pieces: after a piece of 7000 the next one starts at 7000 %
    // 26 = 6, so 'g'. The joined pieces equal pattern(n), which the backend compares against.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (pos_ + i) % 26);
    pos_ += n;
    left_ -= n;
    co_return n;
  }

 private:
  size_t left_;
  size_t piece_;
  size_t pos_ = 0;
};

// A body held whole that can be read again, as a capture can.
class HeldBody final : public http::Body {
 public:
  // The string is held by shared_ptr, but reopen() passes *s_ to this constructor, so the reopened
  // body has its own copy and starts at pos_ 0, however far this one was read.
  explicit HeldBody(std::string s) : s_(std::make_shared<std::string>(std::move(s))) {}
  asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override { co_return take(buf); }
  std::optional<base::Result<size_t>> readNow(std::span<char> buf) override { return take(buf); }
  std::shared_ptr<Body> reopen() const override { return std::make_shared<HeldBody>(*s_); }

 private:
  // Shared by read() and readNow(), so both advance the same position and can be mixed. At the end
  // the size left is 0 and it returns 0, again on further calls.
  size_t take(std::span<char> buf) {
    size_t n = std::min(buf.size(), s_->size() - pos_);
    std::memcpy(buf.data(), s_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::shared_ptr<std::string> s_;
  size_t pos_ = 0;
};

// The same formula as in PieceBody::read(), so that a streamed body and this string can be
// compared byte for byte.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// What fetch() leaves behind. An error doesn't mean the rest is empty: when the body breaks off
// midway, res and the bytes read so far stay beside the error.
struct Got {
  std::string error;  // empty when the exchange and its body succeeded
  Response res;
  std::string body;
  http::HeaderMap trailers;
  std::vector<int> informational;
};

class Hook final : public InformationalHook {
 public:
  // Has no initial value, so it must be set before the hook is given to roundTrip(). The vector
  // must live until the exchange ends.
  std::vector<int>* into;
  asio::awaitable<void> informational(int status, const http::HeaderMap&) override {
    into->push_back(status);
    co_return;
  }
};

class H2Test : public ::testing::Test {
 protected:
  // Without TLS there is no ALPN to choose the protocol, so the transport has to be told to start
  // with HTTP/2 straight away.
  H2Test() {
    Transport::Settings s;
    s.h2PriorKnowledge = true;
    transport_ = std::make_unique<Transport>(s);
  }

  http::Request request(const H2Backend& b, std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.url.scheme = "http";
    // The address that is dialled. It differs on purpose from r.host below, which the backend sees
    // as :authority, so a test can tell the two apart.
    r.url.host = "127.0.0.1:" + std::to_string(b.port);
    r.url.path = std::move(path);
    r.host = "backend.test";
    // Declares that there is no body. For a GET no content-length goes out, for a POST it is sent
    // as "0"; a test with a body overwrites or resets this.
    r.contentLength = 0;
    return r;
  }

  // Runs the exchange and reads its body to the end, pausing readEvery bytes (a slow reader
  // waits for the backend to be blocked by the window first).
  asio::awaitable<Got> fetch(http::Request& req, bool slow = false,
                             const H2Backend* backend = nullptr) {
    Got g;
    Hook hook;
    // The hook and the vector it fills both live in this coroutine's frame, which stays until the
    // exchange is over.
    hook.into = &g.informational;
    auto r = co_await transport_->roundTrip(req, &hook);
    if (!r.ok()) {
      g.error = r.error().message;
      co_return g;
    }
    g.res = std::move(*r);
    // The slow reader's 1000 bytes are what a single read can take before it pauses, and the
    // figure that SlowReaderHoldsNoMoreThanTheStreamWindow adds to the window.
    std::vector<char> buf(slow ? 1000 : 32 * 1024);
    bool waited = false;
    while (true) {
      auto n = co_await g.res.body->read(buf);
      if (!n.ok()) {
        g.error = n.error().message;
        break;
      }
      if (*n == 0) break;
      g.body.append(buf.data(), *n);
      if (slow && !waited) {
        // Reads nothing more until the backend has run into the closed window.
        waited = true;
        // Needs a backend: with slow set, the pointer must not be null. The timer suspends this
        // coroutine between looks, so the connection's own tasks keep receiving on the same loop
        // and the window can fill.
        while (!backend->blocked()) {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
      }
    }
    // Reached after a read error as well as at the end. Trailers are taken after it, since they
    // arrive behind the last body bytes.
    co_await g.res.body->finish();
    g.trailers = g.res.body->trailers();
    co_return g;
  }

  // Runs f on the loop until it completes (a hang fails the test instead of blocking it).
  template <class F>
  void run(F f) {
    // Set when f has returned, so it tells an ordinary end from the time limit below running out.
    bool done = false;
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          co_await f();
          done = true;
          // The connections' reading tasks stay; the next run() goes on with them.
          ioc_.stop();
        },
        [](std::exception_ptr e) {
          // An exception thrown in f leaves through run_for() and so reaches the test, instead of
          // being lost in the spawned task.
          if (e) std::rethrow_exception(e);
        });
    // A stopped io_context runs nothing until restart(), which is why that follows at once.
    // Between two run() calls the loop stands still: the client's timers and reads make no
    // progress there, while the backend goes on in its own thread.
    ioc_.run_for(std::chrono::seconds(60));
    ioc_.restart();
    ASSERT_TRUE(done) << "the exchange did not complete";
  }

  Got fetchOne(http::Request& req) {
    Got g;
    run([&]() -> asio::awaitable<void> { g = co_await fetch(req); });
    return g;
  }

  // Sends every request of reqs at once and waits for all: how many came back without error and
  // passed good.
  asio::awaitable<int> fetchAtOnce(std::vector<http::Request>& reqs,
                                   std::function<bool(const http::Request&, const Got&)> good) {
    // One thread runs the loop, so left and passed need no lock. The spawned tasks hold references
    // to this frame's locals, which is sound because the function returns after the last of them
    // has counted down.
    auto ex = co_await asio::this_coro::executor;
    size_t left = reqs.size();
    int passed = 0;
    // Used as a signal, not as a clock: it never expires by itself, and the last task wakes the
    // waiter by cancelling it.
    asio::steady_timer all(ex, std::chrono::steady_clock::time_point::max());
    for (auto& r : reqs) {
      asio::co_spawn(
          ex,
          [&, rp = &r]() -> asio::awaitable<void> {
            Got g = co_await fetch(*rp);
            if (g.error.empty() && good(*rp, g)) ++passed;
            if (--left == 0) all.cancel();
          },
          asio::detached);
    }
    // With no requests nobody would cancel the timer, hence the check; it also covers tasks that
    // are done before the wait begins. as_tuple turns the cancellation into a returned error code,
    // where plain use_awaitable would throw.
    if (left > 0) co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return passed;
  }

  // Declared before transport_ and therefore destroyed after it. Connection tasks still suspended
  // when a test ends are destroyed with the context.
  asio::io_context ioc_{1};
  std::unique_ptr<Transport> transport_;
};

Reply ok(std::string body = "hello", testing::Fields header = {}) {
  Reply r;
  r.body = std::move(body);
  r.header = std::move(header);
  return r;
}

TEST_F(H2Test, GetAndPostInTheirHttp2Form) {
  H2Backend b([](const SeenRequest& r, int) {
    return ok("got " + std::to_string(r.body.size()), {{"x-reply", "yes"}});
  });
  auto get = request(b, "GET", "/a");
  get.url.rawQuery = "q=1";
  // The header names are given in HTTP/1 style. HTTP/2 requires lower case and forbids
  // connection-specific fields, so X-Upper must arrive as x-upper and Connection not at all; TE
  // may stay since its value is "trailers".
  get.header.add("X-Upper", "Value");
  get.header.add("Connection", "keep-alive");
  get.header.add("TE", "trailers");
  Got g = fetchOne(get);
  ASSERT_EQ(g.error, "");
  EXPECT_EQ(g.res.status, 200);
  EXPECT_EQ(g.res.protoMajor, 2);
  EXPECT_EQ(g.res.protoMinor, 0);
  // HTTP/2 carries a status code but no reason phrase.
  EXPECT_EQ(g.res.reason, "");
  EXPECT_EQ(g.res.header.value("X-Reply"), "yes");
  EXPECT_EQ(g.body, "got 0");

  auto post = request(b, "POST", "/p");  // no body: declared as 0
  Got p = fetchOne(post);
  ASSERT_EQ(p.error, "");

  auto seen = b.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].get(":method"), "GET");
  EXPECT_EQ(seen[0].get(":scheme"), "http");
  EXPECT_EQ(seen[0].get(":authority"), "backend.test");
  EXPECT_EQ(seen[0].get(":path"), "/a?q=1");
  EXPECT_EQ(seen[0].get("x-upper"), "Value");
  EXPECT_EQ(seen[0].get("te"), "trailers");
  // The request didn't set this field: the transport adds it itself, and GzipIsAskedForAndInflated
  // covers the other half, undoing the coding.
  EXPECT_EQ(seen[0].get("accept-encoding"), "gzip");
  EXPECT_FALSE(seen[0].has("connection"));
  EXPECT_FALSE(seen[0].has("content-length"));
  EXPECT_EQ(seen[1].get(":method"), "POST");
  EXPECT_EQ(seen[1].get("content-length"), "0");
  // Both on one connection.
  EXPECT_EQ(b.connections(), 1);
  EXPECT_EQ(seen[1].conn, 0);
}

TEST_F(H2Test, LargeBodiesStreamBothWays) {
  // 3145745 bytes, far more than the 65535 a fresh HTTP/2 window allows. The backend doesn't raise
  // its window, so the upload finishes only if the client waits for window updates and goes on
  // after them. The odd 17 keeps the end off a round boundary.
  const size_t up = 3 * 1024 * 1024 + 17;
  const size_t down = 5 * 1024 * 1024 + 3;
  H2Backend b([&](const SeenRequest& r, int) {
    // A body that arrived wrong is answered with its size, which then shows up as a wrong download
    // size in the checks below.
    bool same = r.body == pattern(up);
    return ok(same ? pattern(down) : "mismatch " + std::to_string(r.body.size()));
  });
  for (bool declared : {true, false}) {
    auto req = request(b, "POST", "/upload");
    req.body = std::make_shared<PieceBody>(up);
    if (declared) {
      req.contentLength = up;
    } else {
      // Unknown length: no content-length is sent, and the end of the stream alone marks the end
      // of the body.
      req.contentLength.reset();
    }
    Got g = fetchOne(req);
    ASSERT_EQ(g.error, "") << declared;
    EXPECT_EQ(g.body.size(), down) << declared;
    // Compared inside EXPECT_TRUE so that a failure doesn't print two strings of 5 MiB.
    EXPECT_TRUE(g.body == pattern(down)) << declared;
    auto seen = b.seen();
    EXPECT_EQ(seen.back().get("content-length"), declared ? std::to_string(up) : "<none>");
  }
}

// A request body whose bytes never come: a read waits until the body is closed, then fails.
class StalledBody final : public http::Body {
 public:
  asio::awaitable<base::Result<size_t>> read(std::span<char>) override {
    // The timer can't be made in the constructor, as the executor is known only inside a running
    // coroutine. It never expires, so close() is what ends the wait.
    timer_.emplace(co_await asio::this_coro::executor,
                   std::chrono::steady_clock::time_point::max());
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return base::Error("client body closed");
  }
  void close() override {
    closed = true;
    // Empty if no read has begun; then closing just sets the flag.
    if (timer_) timer_->cancel();
  }
  bool closed = false;

 private:
  std::optional<asio::steady_timer> timer_;
};

TEST_F(H2Test, AnAnswerBeforeTheBodyEndsTheBodyReadAtFinish) {
  H2Backend b([](const SeenRequest&, int) { return ok("early"); });
  // Makes the backend call its policy on the request head. The 100 bytes declared below never
  // come, so waiting for the whole request would hang.
  b.answerAtHead = true;
  auto req = request(b, "POST", "/early");
  auto body = std::make_shared<StalledBody>();
  req.body = body;
  req.contentLength = 100;
  Got g = fetchOne(req);
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.body, "early");
  // finish() closed the body to end the read still waiting on it.
  EXPECT_TRUE(body->closed);
  // The policy ignores the path and says "early" to everything, so that is the right answer for
  // /next too. What this request checks is that the connection outlived the unfinished upload.
  b.answerAtHead = false;
  auto next = request(b, "GET", "/next");
  EXPECT_EQ(fetchOne(next).body, "early");
  EXPECT_EQ(b.connections(), 1);
}

TEST_F(H2Test, SlowReaderHoldsNoMoreThanTheStreamWindow) {
  // Must be larger than the stream window, or the backend would send the whole body without being
  // blocked and fetch() would wait until the time limit.
  const size_t down = 8 * 1024 * 1024;
  H2Backend b([&](const SeenRequest&, int) { return ok(pattern(down)); });
  auto req = request(b, "GET", "/big");
  Got g;
  run([&]() -> asio::awaitable<void> { g = co_await fetch(req, true, &b); });
  ASSERT_EQ(g.error, "");
  EXPECT_TRUE(g.body == pattern(down));
  // The backend notes this the first time a stream's own window stands at 0 with data left over.
  // Checked first, because sentWhenBlocked() is 0 until then and the bound below would hold
  // without proving anything.
  ASSERT_TRUE(b.blocked());
  // The backend could send one window ahead of the 1000 bytes read, no more.
  EXPECT_LE(b.sentWhenBlocked(), size_t(H2Connection::kStreamWindow) + 1000);
}

TEST_F(H2Test, ConcurrentExchangesShareConnectionsUpToTheBackendLimit) {
  struct Case {
    uint32_t limit;
    int connections;
  };
  // 200 requests fit within 1000 streams on one connection; at 50 streams each they need 200 / 50
  // = 4.
  for (Case c : {Case{1000, 1}, Case{50, 4}}) {
    Transport::Settings s;
    s.h2PriorKnowledge = true;
    // More than the 4 connections of the second case, so none is closed for being idle beyond the
    // limit while the test counts.
    s.maxIdlePerBackend = 10;
    transport_ = std::make_unique<Transport>(s);
    H2Backend b([&](const SeenRequest& r, int) { return ok(r.get(":path")); }, c.limit);
    // The backend's limit is known once its settings have come with a first answer.
    auto warm = request(b, "GET", "/warm");
    ASSERT_EQ(fetchOne(warm).error, "");
    std::vector<http::Request> reqs;
    for (int i = 0; i < 200; ++i) reqs.push_back(request(b, "GET", "/" + std::to_string(i)));
    int good = 0;
    run([&]() -> asio::awaitable<void> {
      // Each answer is the request's own path, so a response handed to the wrong stream is not
      // counted as good.
      good = co_await fetchAtOnce(
          reqs, [](const http::Request& r, const Got& g) { return g.body == r.url.path; });
    });
    EXPECT_EQ(good, 200) << c.limit;
    EXPECT_EQ(b.connections(), c.connections) << c.limit;
  }
}

TEST_F(H2Test, IdleConnectionsBeyondTheLimitsAndPastTheirLifetimeClose) {
  Transport::Settings s;
  s.h2PriorKnowledge = true;
  s.maxIdlePerBackend = 2;
  // Long enough for the first count of closed connections, short enough to wait out in the second
  // run.
  s.idleTimeout = std::chrono::milliseconds(300);
  transport_ = std::make_unique<Transport>(s);
  H2Backend b([](const SeenRequest&, int) { return ok(); }, 10);
  auto warm = request(b, "GET", "/warm");
  ASSERT_EQ(fetchOne(warm).error, "");
  // 40 at once over streams limited to 10 a connection: 4 connections, of which 2 stay idle.
  std::vector<http::Request> reqs;
  for (int i = 0; i < 40; ++i) reqs.push_back(request(b, "GET", "/" + std::to_string(i)));
  int good = 0;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    good = co_await fetchAtOnce(reqs, [](const http::Request&, const Got&) { return true; });
    // The connections that went idle beyond the limit close at once.
    while (b.closedByClient() < 2) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(good, 40);
  EXPECT_EQ(b.connections(), 4);
  // Exactly 2 can be expected here because the loop is stopped between the runs: the client can't
  // close the other two, even if their 300 ms pass now.
  EXPECT_EQ(b.closedByClient(), 2);
  // The two kept close once idle for their lifetime.
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (b.closedByClient() < 4) {
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(b.closedByClient(), 4);
}

TEST_F(H2Test, InformationalHeadsGoToTheHookAtMostFive) {
  H2Backend b([](const SeenRequest& r, int) {
    Reply x = ok();
    // A 100 counts towards the limit like a 103: one 100 and four 103 make the five that are
    // allowed, and the sixth head in the other list fails the exchange.
    x.informational = r.get(":path") == "/five" ? std::vector<int>{100, 103, 103, 103, 103}
                                                : std::vector<int>{103, 103, 103, 103, 103, 103};
    return x;
  });
  auto five = request(b, "GET", "/five");
  Got g = fetchOne(five);
  ASSERT_EQ(g.error, "");
  EXPECT_EQ(g.informational, (std::vector<int>{100, 103, 103, 103, 103}));
  EXPECT_EQ(g.body, "hello");
  auto six = request(b, "GET", "/six");
  Got h = fetchOne(six);
  EXPECT_EQ(h.error, "backend sent more than 5 informational responses");
}

TEST_F(H2Test, TrailersFollowTheBody) {
  H2Backend b([](const SeenRequest&, int) {
    // The trailer field announces the names before the body. They come back in canonical case and
    // in the order given, whatever case the backend used.
    Reply x = ok("body", {{"trailer", "x-check, X-Other"}});
    x.trailers = {{"x-check", "42"}, {"x-other", "z"}};
    return x;
  });
  auto req = request(b, "GET", "/t");
  Got g = fetchOne(req);
  ASSERT_EQ(g.error, "");
  EXPECT_EQ(g.body, "body");
  EXPECT_EQ(g.res.trailerNames, (std::vector<std::string>{"X-Check", "X-Other"}));
  EXPECT_EQ(g.trailers.value("X-Check"), "42");
  EXPECT_EQ(g.trailers.value("X-Other"), "z");
}

TEST_F(H2Test, GzipIsAskedForAndInflated) {
  std::string plain = pattern(100000);
  // compressBound() is meant for the zlib wrapper; the 64 bytes make room for the larger gzip one,
  // so a single deflate() call can finish.
  std::string gz(compressBound(plain.size()) + 64, '\0');
  {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    deflate(&z, Z_FINISH);
    gz.resize(z.total_out);
    deflateEnd(&z);
  }
  H2Backend b([&](const SeenRequest& r, int) {
    if (r.get("accept-encoding") != "gzip") return ok(plain);
    return ok(gz, {{"content-encoding", "gzip"}, {"content-length", std::to_string(gz.size())}});
  });
  auto req = request(b, "GET", "/z");
  Got g = fetchOne(req);
  ASSERT_EQ(g.error, "");
  EXPECT_TRUE(g.body == plain);
  EXPECT_FALSE(g.res.header.has("Content-Encoding"));
  // The backend declared the compressed size, which is wrong for the inflated body, so the length
  // must go together with Content-Encoding.
  EXPECT_FALSE(g.res.contentLength.has_value());
}

TEST_F(H2Test, ResetStreamFailsOnlyItsExchange) {
  H2Backend b([](const SeenRequest& r, int) {
    if (r.get(":path") != "/reset") return ok();
    Reply x;
    x.kind = Reply::Kind::reset;
    x.code = NGHTTP2_INTERNAL_ERROR;
    return x;
  });
  auto first = request(b, "GET", "/reset");
  Got g = fetchOne(first);
  // This code leaves open whether the request was acted upon, so the failure is reported and not
  // retried, unlike REFUSED_STREAM in RefusedStreamGoesAgainOnAnotherConnection.
  EXPECT_EQ(g.error, "http2: backend reset the stream: INTERNAL_ERROR");
  auto second = request(b, "GET", "/fine");
  Got h = fetchOne(second);
  EXPECT_EQ(h.error, "");
  EXPECT_EQ(b.connections(), 1);
}

TEST_F(H2Test, StreamsBeyondGoawayAreSentAgainWhenTheirBodyCanBe) {
  // The first connection answers its first request, holds the next ones and then sends GOAWAY
  // with the first stream as the last it processed.
  H2Backend b([](const SeenRequest& r, int n) {
    // n counts the requests on the connection: 1 is the warm-up, 2 and 3 are held, and 4 brings
    // the GOAWAY. Whatever arrives on a later connection is answered, with the connection's number
    // to show where it went.
    if (r.conn > 0 || n == 1) return ok("on " + std::to_string(r.conn) + " " + r.body);
    Reply x;
    x.kind = n < 4 ? Reply::Kind::hold : Reply::Kind::goaway;
    // Client streams have odd numbers, so the warm-up was stream 1 and the three requests are 3, 5
    // and 7. All three lie beyond the last processed one and may be sent again.
    x.lastStreamId = 1;
    return x;
  });
  auto warm = request(b, "GET", "/warm");
  ASSERT_EQ(fetchOne(warm).error, "");
  auto get = request(b, "GET", "/g");
  auto held = request(b, "POST", "/held");
  held.body = std::make_shared<HeldBody>("again");
  held.contentLength = 5;
  auto streamed = request(b, "POST", "/streamed");
  // PieceBody has no reopen() of its own: once its bytes are consumed there is no second copy, so
  // this request must fail where the held one succeeds.
  streamed.body = std::make_shared<PieceBody>(10);
  streamed.contentLength = 10;
  Got g1, g2, g3;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int left = 3;
    asio::steady_timer all(ex, std::chrono::steady_clock::time_point::max());
    // The coroutines made from this lambda use its captures through the lambda object, so it has
    // to outlive them. It does, as the enclosing coroutine waits for the third to finish.
    auto one = [&](http::Request* r, Got* g) -> asio::awaitable<void> {
      *g = co_await fetch(*r);
      if (--left == 0) all.cancel();
    };
    asio::co_spawn(ex, one(&get, &g1), asio::detached);
    asio::co_spawn(ex, one(&held, &g2), asio::detached);
    asio::co_spawn(ex, one(&streamed, &g3), asio::detached);
    co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  EXPECT_EQ(g1.error, "");
  EXPECT_EQ(g1.body, "on 1 ");
  EXPECT_EQ(g2.error, "");
  EXPECT_EQ(g2.body, "on 1 again");
  EXPECT_EQ(g3.error,
            "http2: the backend did not process the request, and its body cannot be sent again");
  EXPECT_EQ(b.connections(), 2);
  // The GET and the held POST went out twice; the streamed one failed instead.
  EXPECT_GE(transport_->stats().sentAgain, 2u);
}

TEST_F(H2Test, RefusedStreamGoesAgainOnAnotherConnection) {
  H2Backend b([](const SeenRequest& r, int) {
    // The first connection refuses whatever it gets, so a retry on the same connection would be
    // refused again; the answer "on 1" proves that a second one was opened.
    if (r.conn > 0) return ok("on " + std::to_string(r.conn));
    Reply x;
    x.kind = Reply::Kind::reset;
    x.code = NGHTTP2_REFUSED_STREAM;
    return x;
  });
  auto req = request(b, "GET", "/r");
  Got g = fetchOne(req);
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.body, "on 1");
  EXPECT_EQ(transport_->stats().sentAgain, 1u);
}

TEST_F(H2Test, CancellationResetsTheStreamAndTheConnectionCarriesOn) {
  H2Backend b([](const SeenRequest& r, int) {
    if (r.get(":path") == "/fine") return ok();
    Reply x;
    x.kind = Reply::Kind::hold;
    return x;
  });
  auto slow = request(b, "GET", "/slow");
  Got g;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The canceller has to run beside the fetch, which stays suspended because the backend holds
    // the request. Waiting until the request is seen makes sure a stream exists that can be reset.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // Fires once the backend has the request.
          while (b.seen().empty()) {
            asio::steady_timer t(ex, std::chrono::milliseconds(2));
            co_await t.async_wait(asio::use_awaitable);
          }
          slow.cancellation->fire();
        },
        asio::detached);
    g = co_await fetch(slow);
  });
  EXPECT_EQ(g.error, "request canceled");
  auto fine = request(b, "GET", "/fine");
  EXPECT_EQ(fetchOne(fine).error, "");
  EXPECT_EQ(b.connections(), 1);
  // The backend records resets in its own thread. The answer to /fine came over the same
  // connection, behind the reset, so by now the reset has been read. Comparing the whole list also
  // rules out a second one.
  EXPECT_EQ(b.resets(), std::vector<uint32_t>{NGHTTP2_CANCEL});
}

TEST_F(H2Test, BodyClosedBeforeItsEndResetsTheStreamAndTheConnectionCarriesOn) {
  H2Backend b([](const SeenRequest& r, int) {
    return ok(r.get(":path") == "/big" ? pattern(1 << 20) : "fine");
  });
  auto big = request(b, "GET", "/big");
  std::string first;
  run([&]() -> asio::awaitable<void> {
    auto r = co_await transport_->roundTrip(big);
    // The ASSERT macros contain a plain return, which a coroutine doesn't allow, hence EXPECT and
    // a co_return of its own.
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return;
    std::vector<char> buf(1000);
    auto n = co_await r->body->read(buf);
    if (n.ok()) first.assign(buf.data(), *n);
    // About 1 MiB is still unread here, so finishing gives up the stream with CANCEL instead of
    // reading the rest.
    co_await r->body->finish();
  });
  EXPECT_FALSE(first.empty());
  auto fine = request(b, "GET", "/fine");
  Got g = fetchOne(fine);
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.body, "fine");
  EXPECT_EQ(b.connections(), 1);
  EXPECT_EQ(b.resets(), std::vector<uint32_t>{NGHTTP2_CANCEL});
}

TEST_F(H2Test, AHeadPastTheLimitFailsItsExchangeOnly) {
  H2Backend b([](const SeenRequest& r, int) {
    if (r.get(":path") != "/big-head") return ok("fine");
    testing::Fields many;
    // 180 values of 60000 bytes make 10800000, just over the limit of 10485760 even without the
    // names. The backend allows itself 32 MiB of header block, so it can send them.
    for (int i = 0; i < 180; ++i) {
      many.emplace_back("x-filler-" + std::to_string(i), std::string(60000, 'f'));
    }
    return ok("never", many);
  });
  auto big = request(b, "GET", "/big-head");
  EXPECT_EQ(fetchOne(big).error, "backend response head is larger than 10485760 bytes");
  // HPACK state is shared by the connection's streams, so the oversized head still has to be
  // decoded in step; otherwise this next head could come out wrong.
  auto fine = request(b, "GET", "/fine");
  EXPECT_EQ(fetchOne(fine).body, "fine");
  EXPECT_EQ(b.connections(), 1);
}

// A frame as raw bytes: the 9-byte header and the payload.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  // Length in 24 bits, type and flags in a byte each, then the stream id in 31 bits, with 0x7f
  // clearing the reserved top bit. frame(0, 0, 0, "x") gives 00 00 01, 00, 00, 00 00 00 00 and
  // then the x.
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>((stream >> 16) & 0xff);
  f += static_cast<char>((stream >> 8) & 0xff);
  f += static_cast<char>(stream & 0xff);
  return f + payload;
}

TEST_F(H2Test, BrokenBackendsFailWithOneText) {
  struct Case {
    const char* name;
    Reply::Kind kind;
    std::string raw;
    std::string error;  // what the failure starts with
  };
  const uint8_t kHeaders = 1;
  // END_STREAM and END_HEADERS together: the frame is a whole response by itself, with no
  // CONTINUATION and no body to follow.
  const uint8_t kEndStreamAndHeaders = 0x1 | 0x4;
  // HPACK: a literal field without indexing, new name: 0x00, name, value.
  const std::string noStatus = std::string("\x00\x01x\x01y", 5);
  // The raw bytes follow the session's own, so the client sees valid SETTINGS first. In the plain
  // HTTP/1.1 case, "HTT" then stands where a frame length belongs and reads as 0x485454 = 4740180,
  // far above the default maximum of 16384.
  const Case cases[] = {
      {"DATA on stream 0", Reply::Kind::raw, frame(0, 0, 0, "x"), "http2: bad data from backend"},
      {"a header block that does not decode", Reply::Kind::raw,
       frame(kHeaders, kEndStreamAndHeaders, 1, "\x80"), "http2: bad data from backend"},
      {"a response without :status", Reply::Kind::raw,
       frame(kHeaders, kEndStreamAndHeaders, 1, noStatus),
       "http2: malformed response from backend (stream reset with PROTOCOL_ERROR)"},
      {"bytes that are no frame at all", Reply::Kind::raw, "HTTP/1.1 200 OK\r\n\r\n",
       "http2: bad data from backend"},
      {"connection closed without an answer", Reply::Kind::close, "",
       "http2: backend closed the connection"},
      {"connection cut inside the body", Reply::Kind::cutInBody, "",
       "http2: backend closed the connection"},
  };
  for (const Case& c : cases) {
    // A backend of its own for each case means a new connection, whose first request is on stream
    // 1, the number that the raw HEADERS frames carry.
    H2Backend b([&](const SeenRequest&, int) {
      Reply x;
      x.kind = c.kind;
      x.raw = c.raw;
      // Set for all kinds, but it matters just for cutInBody: 100 bytes go out without an end of
      // stream before the connection is cut.
      x.body = std::string(100, 'p');
      return x;
    });
    auto req = request(b, "GET", "/x");
    Got g = fetchOne(req);
    // Compares the start of the text, as details may follow it; the full text is printed on
    // failure.
    EXPECT_EQ(g.error.substr(0, c.error.size()), c.error) << c.name << ": " << g.error;
  }
}

// Runs the same helpers over TLS. The certificates are made once for the suite and shared through
// dir_, while each test gets a new transport.
class H2TlsTest : public H2Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("h2-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // The certificate must be valid for the name in the request's host and for the address that is
    // dialled. The stream is a temporary, so the file is written and closed before openssl reads
    // it.
    std::ofstream(d + "/ext") << "subjectAltName=DNS:backend.test,IP:127.0.0.1\n";
    auto run = [](const std::string& c) {
      // The braces group the whole command chain, so the redirection silences each part of it and
      // the exit status is that of the chain.
      return std::system(("{ " + c + "; } >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(run("cd " + d +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key "
                  "-out ca.pem -days 2 -subj /CN=test-ca"),
              0);
    ASSERT_EQ(run("cd " + d +
                  " && openssl req -newkey rsa:2048 -nodes -keyout b.key -out b.csr "
                  "-subj /CN=backend && openssl x509 -req -in b.csr -CA ca.pem -CAkey ca.key "
                  "-CAcreateserial -days 2 -extfile ext -out b.pem"),
              0);
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Replaces the base fixture's prior-knowledge transport with default settings, so the protocol
  // comes from ALPN. It runs after SetUpTestSuite() has set SSL_CERT_FILE.
  H2TlsTest() { transport_ = std::make_unique<Transport>(); }

  // The backend reads the result in its constructor and keeps no pointer to it, so a local
  // variable in the test is enough.
  testing::Tls tls(bool h2) {
    return testing::Tls{(dir_ / "b.pem").string(), (dir_ / "b.key").string(), h2};
  }

  static std::filesystem::path dir_;
};

std::filesystem::path H2TlsTest::dir_;

TEST_F(H2TlsTest, HttpsBackendThatChoosesH2SharesOneConnection) {
  auto t = tls(true);
  H2Backend b([](const SeenRequest& r, int) { return ok(r.get(":scheme") + " " + r.body); }, 1000,
              &t);
  std::vector<http::Request> reqs;
  for (int i = 0; i < 20; ++i) {
    reqs.push_back(request(b, i % 2 ? "POST" : "GET", "/" + std::to_string(i)));
    reqs.back().url.scheme = "https";
    if (i % 2) {
      reqs.back().body = std::make_shared<HeldBody>("sealed");
      reqs.back().contentLength = 6;
    }
  }
  std::vector<Got> got(reqs.size());
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    size_t left = reqs.size();
    asio::steady_timer all(ex, std::chrono::steady_clock::time_point::max());
    for (size_t i = 0; i < reqs.size(); ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            // i is captured by value because the loop moves on while the tasks run. got has its
            // full size beforehand, so writing to an element moves none of the others.
            got[i] = co_await fetch(reqs[i]);
            if (--left == 0) all.cancel();
          },
          asio::detached);
    }
    co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].error, "") << i;
    EXPECT_EQ(got[i].res.protoMajor, 2) << i;
    EXPECT_EQ(got[i].body, i % 2 ? "https sealed" : "https ") << i;
  }
  // The 20 start together, before any handshake has shown that the backend speaks h2, and still
  // must not open connections of their own.
  EXPECT_EQ(b.connections(), 1);
}

TEST_F(H2TlsTest, RecordsThatArriveWithTheBackendsCloseAreReadBeforeTheClose) {
  // The head and the body go out as records of their own, the close right behind them: the
  // records read together with the end give their bytes first, then the end fails the exchange.
  auto t = tls(true);
  H2Backend b(
      [](const SeenRequest&, int) {
        Reply x = ok(std::string(100, 'p'));
        // Overrides the kind set by ok(): the body is sent without an end of stream, so the client
        // can tell the cut from a complete response.
        x.kind = Reply::Kind::cutInBody;
        return x;
      },
      1000, &t);
  auto req = request(b, "GET", "/cut");
  req.url.scheme = "https";
  Got g = fetchOne(req);
  EXPECT_EQ(g.res.status, 200);
  EXPECT_EQ(g.body, std::string(100, 'p'));
  EXPECT_EQ(g.error, "http2: backend closed the connection");
}

TEST_F(H2TlsTest, HttpsBackendThatChoosesHttp1IsSpokenToInHttp1) {
  auto t = tls(false);
  // Over HTTP/1.1 the backend gives its fixed answer without calling this policy; "hello" in a
  // body would mean that h2 was spoken after all.
  H2Backend b([](const SeenRequest&, int) { return ok(); }, 1000, &t);
  for (int i = 0; i < 3; ++i) {
    auto req = request(b, "GET", "/" + std::to_string(i));
    req.url.scheme = "https";
    Got g = fetchOne(req);
    EXPECT_EQ(g.error, "") << i;
    EXPECT_EQ(g.res.protoMajor, 1) << i;
    EXPECT_EQ(g.body, "over h1") << i;
  }
  // The connection the first attempt opened carried all three.
  EXPECT_EQ(b.connections(), 1);
  EXPECT_EQ(b.seen().size(), 3u);
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
