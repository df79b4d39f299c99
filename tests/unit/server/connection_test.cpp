// The server's client connection inside the process: a loopback socket accepted here and served by
// startConnection on a one-thread io_context (as the server serves an accepted one), a scripted
// handler the test controls, and a client that speaks raw bytes.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/cancellation.h"
#include "screening/screening_support.h"
#include "server/http_server.h"
#include "support/raw_peer.h"

namespace screenproxy::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait of a test ends after this: a hang fails instead of blocking the suite.
constexpr std::chrono::milliseconds kBound = 5s;
constexpr int kKernelBuffer = 64 * 1024;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A wait of a handler on the io thread, ended by open() from any thread, or by the bound. Copies
// share one state, so a copy held by a cancellation subscriber stays valid.
class Gate {
 public:
  explicit Gate(asio::io_context& ctx) : s_(std::make_shared<State>(ctx)) {}

  // On the io thread: true when opened, false when the bound passed first.
  asio::awaitable<bool> wait(std::chrono::milliseconds bound = kBound) const {
    std::shared_ptr<State> s = s_;
    if (s->open) co_return true;
    asio::steady_timer timer(s->ctx, bound);
    s->timer = &timer;
    co_await timer.async_wait(kAwait);
    s->timer = nullptr;
    co_return s->open;
  }
  void open() const {
    asio::post(s_->ctx, [s = s_] {
      s->open = true;
      if (s->timer) s->timer->cancel();
    });
  }

 private:
  struct State {
    explicit State(asio::io_context& c) : ctx(c) {}
    asio::io_context& ctx;
    bool open = false;  // touched on the io thread only
    asio::steady_timer* timer = nullptr;
  };
  std::shared_ptr<State> s_;
};

// What the handlers did, in order, for the test thread to wait on.
class Events {
 public:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  bool waitFor(const std::string& e) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      return std::find(events_.begin(), events_.end(), e) != events_.end();
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

struct Response {
  int status = 0;
  std::string head;  // status line and fields, through the empty line
  std::string body;
  bool closes() const { return head.find("\r\nConnection: close\r\n") != std::string::npos; }
};

// The client: raw bytes, and the responses they make up.
class RawClient : public testing::RawPeer {
 public:
  explicit RawClient(int fd) : RawPeer(fd, kBound) {}

  // One response: an informational one, or a final one with its body (by Content-Length or
  // chunked). Nothing when the connection ended or the bound passed first.
  std::optional<Response> readResponse() {
    Response r;
    if (!readThrough("\r\n\r\n", &r.head) || r.head.size() < 12) return std::nullopt;
    r.status = std::stoi(r.head.substr(9, 3));
    if (r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (size_t cl = r.head.find("\r\nContent-Length: "); cl != std::string::npos) {
      if (!readExactly(std::stoul(r.head.substr(cl + 18)), &r.body)) return std::nullopt;
      return r;
    }
    if (r.head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) return r;
    for (;;) {
      std::string line;
      if (!readThrough("\r\n", &line)) return std::nullopt;
      size_t size = std::stoul(line, nullptr, 16);
      std::string chunk;
      if (!readExactly(size + 2, &chunk)) return std::nullopt;
      if (size == 0) return chunk == "\r\n" ? std::optional(r) : std::nullopt;  // no trailers
      r.body += chunk.substr(0, size);
    }
  }
};

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// A body of n bytes in chunks of at most 16 KiB.
std::string chunked(size_t n) {
  std::string out;
  while (n > 0) {
    size_t k = std::min<size_t>(n, 16 * 1024);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", k);
    out.append(line).append(k, 'b').append("\r\n");
    n -= k;
  }
  return out + "0\r\n\r\n";
}

class ConnectionTest : public ::testing::Test {
 protected:
  using Script = std::function<asio::awaitable<void>(http::ResponseWriter&, http::Request&)>;

  void SetUp() override {
    clients_->onNone = [this] {
      std::lock_guard lock(closedMu_);
      closedCv_.notify_all();
    };
  }

  void TearDown() override {
    // Every connection ends once its client has gone, and leaves nothing behind on the loop.
    EXPECT_TRUE(waitAllClosed()) << clients_->open.load() << " connection(s) still open";
    EXPECT_TRUE(loop_.stop()) << "work left on the io_context";
    // A handler's failure or a fault of the connection's own code would have written a line.
    EXPECT_EQ(log_.text(), "");
  }

  // A client connection served as the server serves an accepted one, by the script of the moment.
  // The kernel's buffers on the way are kept small, so that a client sending a few hundred KiB is
  // still sending when the server answers.
  std::unique_ptr<RawClient> connect() {
    testing::LoopbackConnection lc = testing::connectLoopback(ctx_, kKernelBuffer, true);
    serverFd_ = lc.near.native_handle();
    auto handler = std::make_shared<const Handler>(
        [this](http::ResponseWriter& w, http::Request& r) { return script_(w, r); });
    startConnection(std::move(lc.near), std::move(handler), clients_, &loopConnections_);
    return std::make_unique<RawClient>(lc.far);
  }

  // Waits until the server has read every byte the client sent: the client's kernel holds none
  // unacknowledged and the server's none unread.
  bool serverTookEverything(const RawClient& c) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      int unacked = -1;
      int unread = -1;
      if (::ioctl(c.fd(), TIOCOUTQ, &unacked) == 0 && ::ioctl(serverFd_, FIONREAD, &unread) == 0 &&
          unacked == 0 && unread == 0) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Holds the loop's thread, once it has done what was posted to it before (the start of a
  // connection), until the promise is kept or dropped: what arrives meanwhile is there together
  // when the loop goes on.
  std::promise<void> holdLoop() {
    std::promise<void> release;
    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    asio::post(ctx_, [f = release.get_future().share(), h = std::move(holding)]() mutable {
      h.set_value();
      f.wait_for(kBound);
    });
    held.wait_for(kBound);
    return release;
  }

  // Waits until the server's end of the connection is in the TCP state: the client's end or
  // reset has arrived there.
  bool serverSocketReaches(int state) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(serverFd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          info.tcpi_state == state) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Waits until every connection started so far has ended (the server let go of it).
  bool waitAllClosed() {
    std::unique_lock lock(closedMu_);
    return closedCv_.wait_for(lock, kBound, [&] { return clients_->open.load() == 0; });
  }

  // Handler steps.
  static asio::awaitable<void> answer(http::ResponseWriter& w, std::string_view body) {
    auto r = co_await w.write(body);
    EXPECT_TRUE(r.ok());
  }
  // Reads the whole request body; its length, or the failure's text.
  static asio::awaitable<std::string> readBody(http::Request& r, std::string* into = nullptr) {
    std::vector<char> buf(16 * 1024);
    size_t total = 0;
    for (;;) {
      auto n = co_await r.body->read(buf);
      if (!n.ok()) co_return "failed: " + n.error().message;
      if (*n == 0) co_return std::to_string(total);
      total += *n;
      if (into) into->append(buf.data(), *n);
    }
  }

  // Subscribes to the request's cancellation, as the forwarder's exchange does (which starts the
  // server's watch on the client): the gate opens and an event is recorded when it fires.
  struct Watch {
    Watch(ConnectionTest& t, http::Request& r) : fired(t.ctx_) {
      Gate g = fired;
      Events* events = &t.events_;
      std::string path = r.url.path;
      sub.start(r.cancellation.get(), [g, events, path] {
        events->add("cancelled " + path);
        g.open();
      });
    }
    ~Watch() { sub.end(); }
    Gate fired;
    http::CancellationSubscription sub;
  };

  std::shared_ptr<ClientCount> clients_ = std::make_shared<ClientCount>();
  LoopConnections loopConnections_;  // the io thread's list, as the server keeps one per loop
  std::mutex closedMu_;
  std::condition_variable closedCv_;
  int serverFd_ = -1;
  Script script_;
  Events events_;
  screening::testing::LogCapture log_;
  // Last, so that its thread starts once everything it may touch exists.
  testing::LoopThread loop_;
  asio::io_context& ctx_ = loop_.ctx();
};

// The path of each request, answered as its body.
TEST_F(ConnectionTest, PipelinedRequestsThenHalfCloseAreAnsweredInOrder) {
  script_ = [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    events_.add(r.url.path);
    co_await answer(w, r.url.path);
  };
  auto c = connect();
  ASSERT_TRUE(c->send(get("/1") + get("/2") + get("/3")));
  c->shutdownWrite();
  for (const char* path : {"/1", "/2", "/3"}) {
    auto r = c->readResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, path);
    EXPECT_FALSE(r->closes()) << r->head;
  }
  std::string rest;
  EXPECT_EQ(c->readToEnd(&rest), testing::Ending::kEof);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(events_.all(), (std::vector<std::string>{"/1", "/2", "/3"}));
}

// A handler that watches the client (as the forwarder does) while pipelined requests and the
// client's end arrive together: a request with the next one buffered behind it is not watched,
// the client evidently being there; the last one sees the end of the stream, which the server
// takes for a client that has gone, and is cancelled. Its answer still reaches the half-closed
// client, and the connection closes after it.
TEST_F(ConnectionTest, HalfCloseBehindPipelinedRequestsCancelsOnlyTheLast) {
  script_ = [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    Watch watch(*this, r);
    if (r.url.path == "/2") {
      bool fired = co_await watch.fired.wait();
      events_.add(fired ? "/2 saw the cancellation" : "/2 timed out");
    }
    co_await answer(w, r.url.path);
  };
  auto c = connect();
  ASSERT_TRUE(c->send(get("/1") + get("/2")));
  c->shutdownWrite();
  for (const char* path : {"/1", "/2"}) {
    auto r = c->readResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, path);
  }
  EXPECT_EQ(c->readToEnd(), testing::Ending::kEof);
  EXPECT_EQ(events_.all(), (std::vector<std::string>{"cancelled /2", "/2 saw the cancellation"}));
}

// While a handler that watches the client runs, the server reads in the background; bytes of the
// next request that this read takes are that request's, whether they come whole during the
// handler, in part, or only after the answer (the read then still pending becomes the wait for
// the next request).
TEST_F(ConnectionTest, BackgroundReadBecomesTheNextRequest) {
  const std::string next = get("/2");
  struct Case {
    const char* name;
    std::string duringHandler;  // sent while /1's handler waits, and read by the server
    std::string afterAnswer;    // sent once /1's answer has arrived
  } cases[] = {
      {"whole next request during the handler", next, ""},
      {"part of the next head during the handler", next.substr(0, 9), next.substr(9)},
      {"next request after the answer", "", next},
      {"two requests during the handler", next + get("/3"), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    events_.clear();
    Gate release(ctx_);
    script_ = [this, release](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      Watch watch(*this, r);
      if (r.url.path == "/1") {
        events_.add("in /1");
        bool released = co_await release.wait();
        EXPECT_TRUE(released);
      }
      events_.add(r.url.path);
      co_await answer(w, r.url.path);
    };
    auto c = connect();
    ASSERT_TRUE(c->send(get("/1")));
    ASSERT_TRUE(events_.waitFor("in /1"));
    if (!k.duringHandler.empty()) {
      ASSERT_TRUE(c->send(k.duringHandler));
      ASSERT_TRUE(serverTookEverything(*c));
    }
    release.open();
    auto r1 = c->readResponse();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->body, "/1");
    if (!k.afterAnswer.empty()) {
      ASSERT_TRUE(c->send(k.afterAnswer));
    }
    auto r2 = c->readResponse();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "/2");
    std::vector<std::string> expected = {"in /1", "/1", "/2"};
    if (k.duringHandler.find("/3") != std::string::npos) {
      auto r3 = c->readResponse();
      ASSERT_TRUE(r3);
      EXPECT_EQ(r3->body, "/3");
      expected.push_back("/3");
    }
    // Nobody was cancelled: bytes that arrive are no sign of a client gone.
    EXPECT_EQ(events_.all(), expected);
    c->shutdownWrite();
    EXPECT_EQ(c->readToEnd(), testing::Ending::kEof);
    ASSERT_TRUE(waitAllClosed());
  }
}

// A client that goes away while the handler waits for the backend: the request's cancellation
// fires at once (the handler's wait does not run into the bound), also when the client had gone
// before the handler started to watch. A half-closed client still gets the answer; after a reset
// the answer has nowhere to go. A handler reading the body when the client resets has its read
// fail.
TEST_F(ConnectionTest, ClientGoneDuringTheHandler) {
  struct Case {
    const char* name;
    bool reset;        // else a half-close
    bool withRequest;  // arrives together with the request, before the server reads it
    bool beforeWatch;  // the server's end has seen it before the handler subscribes
    bool withBody;     // the handler reads a body the client sends only in part
  } cases[] = {
      {"reset", true, false, false, false},
      {"half-close", false, false, false, false},
      {"half-close with the request", false, true, false, false},
      {"reset before the handler watches", true, false, true, false},
      {"half-close before the handler watches", false, false, true, false},
      {"reset during the body", true, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    events_.clear();
    Gate release(ctx_);
    script_ = [this, &k, release](http::ResponseWriter& w,
                                  http::Request& r) -> asio::awaitable<void> {
      events_.add("in");
      if (k.beforeWatch) {
        bool released = co_await release.wait();
        EXPECT_TRUE(released);
      }
      Watch watch(*this, r);
      if (k.withBody) {
        std::string outcome = co_await readBody(r);
        events_.add("body " + outcome);
      } else {
        bool fired = co_await watch.fired.wait();
        events_.add(fired ? "saw the cancellation" : "timed out");
      }
      (void)co_await w.write("late answer");
      (void)co_await w.flush();
    };
    auto c = connect();
    std::promise<void> held;
    if (k.withRequest) held = holdLoop();
    if (k.withBody) {
      ASSERT_TRUE(c->send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nonly a part"));
    } else {
      ASSERT_TRUE(c->send(get("/")));
    }
    if (!k.withRequest) {
      ASSERT_TRUE(events_.waitFor("in"));
    }
    if (k.reset) {
      c->reset();
    } else {
      c->shutdownWrite();
    }
    if (k.withRequest || k.beforeWatch) {
      ASSERT_TRUE(serverSocketReaches(k.reset ? TCP_CLOSE : TCP_CLOSE_WAIT));
    }
    if (k.withRequest) held.set_value();
    if (k.beforeWatch) release.open();
    ASSERT_TRUE(waitAllClosed()) << ::testing::PrintToString(events_.all());
    if (k.withBody) {
      auto all = events_.all();
      ASSERT_GE(all.size(), 2u);
      EXPECT_EQ(all.back().rfind("body failed: ", 0), 0u) << all.back();
    } else {
      EXPECT_EQ(events_.all(),
                (std::vector<std::string>{"in", "cancelled /", "saw the cancellation"}));
    }
    if (!k.reset) {
      auto r = c->readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "late answer");
      EXPECT_EQ(c->readToEnd(), testing::Ending::kEof);
    }
  }
}

// A reset that arrives together with the request, before the server has read it, is reported by
// the poller once, with the request's bytes; the background read that waits for more without
// trying first (see base/socket_input.h) does not hear of it. The request may then not be
// cancelled while the handler runs: the handler goes on until its own end (here a short
// patience, for a backend's answer), and the failed write of its answer ends the connection.
TEST_F(ConnectionTest, ResetArrivingWithTheRequest) {
  script_ = [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    Watch watch(*this, r);
    events_.add("in");
    bool fired = co_await watch.fired.wait(200ms);
    events_.add(fired ? "saw the cancellation" : "answered");
    (void)co_await w.write("late answer");
    auto flushed = co_await w.flush();
    events_.add(flushed.ok() ? "answer sent" : "answer failed");
  };
  auto c = connect();
  std::promise<void> held = holdLoop();
  ASSERT_TRUE(c->send(get("/")));
  c->reset();
  ASSERT_TRUE(serverSocketReaches(TCP_CLOSE));
  held.set_value();
  ASSERT_TRUE(waitAllClosed()) << ::testing::PrintToString(events_.all());
  auto all = events_.all();
  EXPECT_TRUE(all == (std::vector<std::string>{"in", "answered", "answer failed"}) ||
              all == (std::vector<std::string>{"in", "cancelled /", "saw the cancellation",
                                               "answer failed"}))
      << ::testing::PrintToString(all);
}

// A body the handler leaves unread: up to 256 KiB the server reads and drops it itself and the
// connection carries the next request; more, and the answer goes out with "Connection: close",
// after which the server reads and drops what the client still sends until it closes (a close
// with bytes unread would reset the connection under a client still sending). Either way the
// client's whole send succeeds and it reads the answer.
TEST_F(ConnectionTest, UnreadBodyDrainedUpToTheLimitElseClosedWithLinger) {
  constexpr size_t kLimit = 256 * 1024;
  struct Case {
    const char* name;
    std::string request;  // head and body; the next request follows
    bool kept;
  } cases[] = {
      {"small declared",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'),
       true},
      {"declared at the limit",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n" + std::string(kLimit, 'b'),
       true},
      {"declared over the limit",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 262145\r\n\r\n" +
           std::string(kLimit + 1, 'b'),
       false},
      {"chunked under the limit",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(200 * 1024),
       true},
      {"chunked over the limit",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(1 << 20),
       false},
  };
  script_ = [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    events_.add(r.url.path);
    co_await answer(w, "answered " + r.url.path);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    events_.clear();
    auto c = connect();
    bool sent = false;
    std::jthread sender([&] { sent = c->send(k.request + get("/next")); });
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "answered /p");
    EXPECT_EQ(r->closes(), !k.kept) << r->head;
    if (k.kept) {
      auto r2 = c->readResponse();
      ASSERT_TRUE(r2);
      EXPECT_EQ(r2->body, "answered /next");
      c->shutdownWrite();
    }
    std::string rest;
    EXPECT_EQ(c->readToEnd(&rest), testing::Ending::kEof);
    EXPECT_EQ(rest, "");
    sender.join();
    EXPECT_TRUE(sent) << "the client's send failed: the server reset the connection";
    c->close();
    ASSERT_TRUE(waitAllClosed());
    EXPECT_EQ(events_.all(), k.kept ? (std::vector<std::string>{"/p", "/next"})
                                    : (std::vector<std::string>{"/p"}));
  }
}

// "Expect: 100-continue": the "100 Continue" goes out when the handler first reads the body, and
// the connection is kept. A handler that answers without reading sends none; the client, which
// may be waiting for it, gets the final answer with "Connection: close" and may still send the
// body it announced: the server reads and drops it and closes in order, without a reset.
TEST_F(ConnectionTest, ExpectContinue) {
  const std::string head =
      "PUT /e HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "handler reads the body" : "handler never reads the body");
    events_.clear();
    script_ = [this, reads](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      std::string body;
      if (reads && r.url.path == "/e") {
        std::string length = co_await readBody(r, &body);
        events_.add("read " + length);
      }
      co_await answer(w, r.url.path + " " + body);
    };
    auto c = connect();
    ASSERT_TRUE(c->send(head));
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    if (reads) {
      EXPECT_EQ(r->head, "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(c->send("hello" + get("/next")));
      auto final = c->readResponse();
      ASSERT_TRUE(final);
      EXPECT_EQ(final->status, 200);
      EXPECT_EQ(final->body, "/e hello");
      EXPECT_FALSE(final->closes());
      auto next = c->readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "/next ");
      EXPECT_EQ(events_.all(), std::vector<std::string>{"read 5"});
      c->shutdownWrite();
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "/e ");
      EXPECT_TRUE(r->closes()) << r->head;
      EXPECT_TRUE(c->send("hello"));
    }
    std::string rest;
    EXPECT_EQ(c->readToEnd(&rest), testing::Ending::kEof);
    EXPECT_EQ(rest, "");
    c->close();
    ASSERT_TRUE(waitAllClosed());
  }
}

// A head over the limit is answered 431 while the client is still sending it; the server reads
// and drops the rest until the client closes, so the client's send succeeds and it reads the 431
// instead of a reset. The handler never runs.
TEST_F(ConnectionTest, HeadTooLargeAnsweredWhileTheClientStillSends) {
  script_ = [this](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    events_.add("handler");
    co_await answer(w, "no");
  };
  auto c = connect();
  bool sent = false;
  std::jthread sender([&] {
    sent = c->send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(3 << 20, 'a') + "\r\n\r\n");
  });
  auto r = c->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(r->closes());
  EXPECT_EQ(c->readToEnd(), testing::Ending::kEof);
  sender.join();
  EXPECT_TRUE(sent) << "the client's send failed: the server reset the connection";
  c->close();
  ASSERT_TRUE(waitAllClosed());
  EXPECT_EQ(events_.all(), std::vector<std::string>{});
}

// A handler that takes the connection over gets first what the server had read already behind
// the head: bytes that came with it, or that the background read took while the handler ran.
TEST_F(ConnectionTest, TakeOverDeliversTheBytesTheServerReadAlready) {
  struct Case {
    const char* name;
    std::string withHead;       // sent together with the head
    std::string duringHandler;  // sent while the handler waits, and read by the server
  } cases[] = {
      {"behind the head", "early", ""},
      {"read in the background", "", "during"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    events_.clear();
    Gate release(ctx_);
    const std::string expected = k.withHead + k.duringHandler + "after";
    script_ = [this, release, &expected](http::ResponseWriter& w,
                                         http::Request& r) -> asio::awaitable<void> {
      {
        Watch watch(*this, r);
        events_.add("in");
        bool released = co_await release.wait();
        EXPECT_TRUE(released);
      }
      auto taken = co_await w.hijack();
      if (!taken.ok()) {
        events_.add("hijack failed: " + taken.error().message);
        co_return;
      }
      std::unique_ptr<http::HijackedConnection> conn = std::move(*taken);
      std::string got;
      char buf[64];
      while (got.size() < expected.size()) {
        std::optional<base::Result<size_t>> n = conn->readNow(buf);
        if (!n) {
          auto [ec] =
              co_await asio::async_initiate<decltype(kAwait), void(boost::system::error_code)>(
                  [&](auto handler) { conn->asyncWaitReadable(std::move(handler)); }, kAwait);
          if (ec) break;
          continue;
        }
        if (!n->ok() || **n == 0) break;
        got.append(buf, **n);
      }
      (void)co_await conn->write("got " + got);
      (void)co_await conn->flush();
    };
    auto c = connect();
    ASSERT_TRUE(c->send("GET /up HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n" +
                        k.withHead));
    ASSERT_TRUE(events_.waitFor("in"));
    if (!k.duringHandler.empty()) {
      ASSERT_TRUE(c->send(k.duringHandler));
      ASSERT_TRUE(serverTookEverything(*c));
    }
    release.open();
    ASSERT_TRUE(c->send("after"));
    std::string rest;
    EXPECT_EQ(c->readToEnd(&rest), testing::Ending::kEof);
    EXPECT_EQ(rest, "got " + expected);
    EXPECT_EQ(events_.all(), std::vector<std::string>{"in"});
    c->close();
    ASSERT_TRUE(waitAllClosed());
  }
}

}  // namespace
}  // namespace screenproxy::server
