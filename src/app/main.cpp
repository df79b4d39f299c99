// screenproxy: a screening reverse proxy for HTTP. Start-up in its fixed order: patterns, command
// line, backend URL, forwarder, gate, server, start-up line, listener, serving.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/health.h"
#include "app/gate_handler.h"
#include "app/operations.h"
#include "app/options.h"
#include "app/proxy_wiring.h"
#include "base/log.h"
#include "forwarding/transport/reach/proxy_selection.h"
#include "http/url.h"
#include "screening/patterns.h"
#include "server/http_server.h"
#include "server/socket_activation.h"

#ifdef SCREENPROXY_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

namespace {

void writeStderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

#ifdef SCREENPROXY_PROFILE_GENERATE
// The instrumented build used to gather the optimisation profile (scripts/pgo-train.sh): the
// counters are written when the training run ends it with SIGTERM.
extern "C" void __gcov_dump(void);
void dumpProfileAndExit(int) {
  __gcov_dump();
  ::_exit(0);
}
#endif

// Stopping. SIGTERM or SIGINT drains the server (see HttpServer::drain): no new connection,
// idle connections closed at once, every request under way finished and its connection closed
// after its response; once nothing is open, or at the deadline (SCREENPROXY_DRAIN_SECONDS, when
// whatever is still open, tunnels included, is closed), the log is written and the process ends
// with status 0. A second signal ends it at once, after the log, by that signal, as if it had
// not been caught. SIGHUP is ignored.
//
// The signals are taken by a thread of their own (every other thread blocks them), so no loop
// runs a signal handler; it tells the first loop through an event descriptor that loop watches
// (a single loop takes no lock, so no other thread may post to it).
class ProcessStop : public std::enable_shared_from_this<ProcessStop> {
 public:
  // flushToo writes what else must be written before the end (the access log).
  ProcessStop(screenproxy::server::HttpServer& server, std::vector<boost::asio::io_context*> loops,
              std::chrono::seconds deadline, std::function<void()> flushToo)
      : server_(server),
        loops_(std::move(loops)),
        deadline_(deadline),
        flushToo_(std::move(flushToo)),
        timer_(*loops_.front()),
        watch_(*loops_.front()) {}

  // Before any other thread starts, so that they all block the signals.
  void install() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, nullptr);
    sigemptyset(&set_);
    for (int sig : {SIGTERM, SIGINT}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) screenproxy::base::log::fatal("eventfd: " + std::string(std::strerror(errno)));
    watch_.assign(fd);
    watchSignals();
    std::thread([self = shared_from_this()] {
      for (;;) {
        int sig = 0;
        if (sigwait(&self->set_, &sig) != 0) continue;
        self->lastSignal_.store(sig);
        if (self->signals_.fetch_add(1) == 1) {
          // The end that a second signal asks for is bounded: should the loops not come round
          // or the log's descriptor take nothing, SIGALRM ends the process.
          ::alarm(1);
        }
        uint64_t one = 1;
        // (An event descriptor takes every write until its count nears 2^64.)
        [[maybe_unused]] ssize_t n = ::write(self->watch_.native_handle(), &one, sizeof one);
      }
    }).detach();
  }

 private:
  // What the drain does after its deadline: what it closed has that long to let go (a request's
  // spill file is removed then) before the process ends anyway.
  static constexpr auto kAfterClose = std::chrono::milliseconds(250);

  // On the first loop.
  void watchSignals() {
    watch_.async_read_some(boost::asio::buffer(&count_, sizeof count_),
                           [self = shared_from_this()](boost::system::error_code ec, size_t) {
                             if (ec) return;
                             self->onSignal();
                             self->watchSignals();
                           });
  }

  void onSignal() {
    if (signals_.load() >= 2) return end(lastSignal_.load());
    if (server_.draining()) return;
    // /healthz answers 503 from now on.
    screenproxy::admin::draining().store(true);
    namespace asio = boost::asio;
    auto* first = loops_.front();
    server_.drain(
        [self = shared_from_this(), first] { asio::post(*first, [self] { self->end(0); }); });
    timer_.expires_after(deadline_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->server_.closeAll();
      self->timer_.expires_after(kAfterClose);
      self->timer_.async_wait([self](boost::system::error_code ec2) {
        if (!ec2) self->end(0);
      });
    });
  }

  // On the first loop: each loop hands over the lines of its current turn (an answer may have
  // left before them), the log's thread writes everything, and the process ends: with the status
  // when sig is 0, else by the signal.
  [[noreturn]] void end(int sig) {
    namespace asio = boost::asio;
    ::alarm(1);  // as above
    screenproxy::base::log::flushTurn();
    std::latch left(static_cast<std::ptrdiff_t>(loops_.size() - 1));
    for (size_t i = 1; i < loops_.size(); ++i) {
      asio::post(*loops_[i], [&left] {
        screenproxy::base::log::flushTurn();
        left.count_down();
      });
    }
    left.wait();
    screenproxy::base::log::flushAll();
    if (flushToo_) flushToo_();
    if (sig == 0) ::_exit(0);
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the signal ends the process
  }

  screenproxy::server::HttpServer& server_;
  std::vector<boost::asio::io_context*> loops_;
  std::chrono::seconds deadline_;
  std::function<void()> flushToo_;
  boost::asio::steady_timer timer_;
  boost::asio::posix::stream_descriptor watch_;
  uint64_t count_ = 0;
  sigset_t set_{};
  std::atomic<int> signals_{0};
  std::atomic<int> lastSignal_{0};
};

// Memory freed after a burst of load stays with the allocator for reuse. Once no client has
// been connected for a moment, each loop hands its thread's cache back to the shared free
// lists and the last one returns the free memory to the system, so that the process's size
// shows what it holds, not the most it once needed. At most once a second.
class IdleMemoryReturn : public std::enable_shared_from_this<IdleMemoryReturn> {
 public:
  IdleMemoryReturn(screenproxy::server::HttpServer& server,
                   std::vector<boost::asio::io_context*> loops)
      : server_(server), loops_(std::move(loops)), timer_(*loops_.front()) {}

  // Called on the loop whose connection was the last to close.
  void noClients() {
    boost::asio::post(*loops_.front(), [self = shared_from_this()] { self->arm(); });
  }

 private:
  static constexpr auto kQuiet = std::chrono::milliseconds(50);
  static constexpr auto kInterval = std::chrono::seconds(1);

  void arm() {
    if (armed_) return;
    armed_ = true;
    timer_.expires_at(std::max(std::chrono::steady_clock::now() + kQuiet, last_ + kInterval));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->armed_ = false;
      if (ec || self->server_.openClients() != 0) return;
      self->last_ = std::chrono::steady_clock::now();
      auto left = std::make_shared<std::atomic<size_t>>(self->loops_.size());
      for (auto* loop : self->loops_) {
        boost::asio::post(*loop, [left] {
          screenproxy::server::trimThreadCaches();
#ifdef SCREENPROXY_WITH_JEMALLOC
          ::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
          if (left->fetch_sub(1) == 1) {
            static_assert(MALLCTL_ARENAS_ALL == 4096);
            ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
          }
#else
          if (left->fetch_sub(1) == 1) ::malloc_trim(0);
#endif
        });
      }
    });
  }

  screenproxy::server::HttpServer& server_;
  std::vector<boost::asio::io_context*> loops_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// A whole number from the environment variable within [min, max]; the fallback when it is unset
// or empty; any other text is a fatal error at start.
unsigned wholeNumberFromEnvironment(const char* name, unsigned min, unsigned max,
                                    unsigned fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  unsigned n = 0;
  std::string_view sv(text);
  auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
  if (ec != std::errc() || end != sv.data() + sv.size() || n < min || n > max) {
    std::string want =
        "want a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    screenproxy::base::log::fatal(
        screenproxy::base::formatMessage("invalid %s %q: %s", {name, sv, want}));
  }
  return n;
}

// The cores this process may run on (its affinity mask, which taskset and container CPU sets
// narrow), else the machine's count; at least one.
unsigned coresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace screenproxy;
  namespace asio = boost::asio;

#ifdef SCREENPROXY_PROFILE_GENERATE
  std::signal(SIGTERM, dumpProfileAndExit);
#endif

  screening::compilePatterns();

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "screenproxy";
  app::CommandLine cl = app::parseCommandLine(args);
  if (cl.kind == app::CommandLine::Kind::kHelp) {
    writeStderr(app::usageText(program));
    return 0;
  }
  if (cl.kind == app::CommandLine::Kind::kError) {
    writeStderr(cl.error + "\n" + app::usageText(program));
    return 2;
  }

  auto backend = http::parseUrl(cl.options.backend);
  if (!backend) base::log::fatal("Error parsing backend URL: " + backend.error().message);

  app::ForwardFn forward = app::makeForwarder(*backend);
  server::Handler handler = [forward](http::ResponseWriter& w, http::Request& r) {
    return app::gateHandler(forward, w, r);
  };

  // Event loops, each run by one thread: a client connection, and the backend connections its
  // requests use, stay on one loop, so a request is served without handing work between threads
  // (no locks contended, no cross-thread wake-ups). The first loop also accepts.
  //
  // One loop per core: a single loop leaves the cores idle while it waits for the processes
  // beside it (docs/performance-notes.md, Event loops). SCREENPROXY_LOOPS sets another number.
  unsigned threads =
      wholeNumberFromEnvironment("SCREENPROXY_LOOPS", 1, 256, std::min(256u, coresAvailable()));
  // How long a stop by SIGTERM or SIGINT waits for the requests under way (see ProcessStop): by
  // default Kubernetes' grace period, after which it would kill the process anyway.
  std::chrono::seconds drainDeadline(
      wholeNumberFromEnvironment("SCREENPROXY_DRAIN_SECONDS", 0, 86400, 30));
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::io_context*> loopPointers;
  // A loop that is the only one takes no lock per socket operation: its sockets are never
  // touched by another thread (with several loops a pooled connection may be closed by another
  // loop). Nor does its scheduler lock its queue when nothing but the loop's own thread ever
  // posts to it: the one other thread there can be is asio's name-lookup thread, which posts each
  // result, and the dialer asks it only for a backend named by a host name, not by an address.
  int hint = 1;
  if (threads == 1) {
    boost::system::error_code ec;
    asio::ip::make_address(std::string(backend->hostname()), ec);
    // A proxy for the backend, named by a host name or not, may need the lookup thread too.
    auto proxy = forwarding::transport::ProxySelection::process().proxyFor(*backend);
    bool proxySet = proxy.ok() && proxy->has_value();
    hint =
        ec || proxySet ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO : BOOST_ASIO_CONCURRENCY_HINT_UNSAFE;
  }
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(hint));
    loopPointers.push_back(loops.back().get());
    // A loop sets up its poller (three descriptors) with its first socket: done here, so that a
    // loop that gets its first connection when no descriptor is left does not throw out of it.
    asio::ip::tcp::socket ready(*loops.back());
  }
  asio::io_context& ioc = *loops.front();
  server::HttpServer httpServer(ioc, loopPointers, handler);

  auto memoryReturn = std::make_shared<IdleMemoryReturn>(httpServer, loopPointers);
  httpServer.onNoClients([memoryReturn] { memoryReturn->noClients(); });
  // The access log and the admin endpoints, when asked for (before any thread is made).
  app::Operations operations = app::prepareOperations(*backend, httpServer);

  base::log::printf("Listening on :%s and proxying to %s", {cl.options.port, cl.options.backend});
  // A listening socket passed by the service manager takes the place of the port.
  auto activated = server::takeActivatedListener();
  if (!activated) base::log::fatal(activated.error().message);
  if (*activated) {
    if (auto r = httpServer.adopt(**activated); !r) base::log::fatal(r.error().message);
    std::string port = std::to_string(httpServer.localPort());
    base::log::printf("Serving the listening socket passed by the service manager (port %s)",
                      {port});
  } else if (auto r = httpServer.listen(cl.options.port); !r) {
    base::log::fatal(r.error().message);
  }

  asio::co_spawn(ioc, httpServer.serve(), [](std::exception_ptr e, base::Result<void> r) {
    if (e) base::log::fatal("http: server failed");
    // Success: a drain closed the listener, and ends the process itself.
    if (!r) base::log::fatal(r.error().message);
  });

  // Each loop gathers its log lines per turn (see base::log::gatherPerTurn) and hands them to the
  // log's own thread, which writes them: the loops, which carry the whole proxy, make no system
  // call for the log.
  // (The signal thread first, so that the log's thread, like every later one, blocks them.)
#ifndef SCREENPROXY_PROFILE_GENERATE
  std::make_shared<ProcessStop>(httpServer, loopPointers, drainDeadline, [&operations] {
    app::flushOperations(operations);
  })->install();
#else
  (void)drainDeadline;
#endif
  base::log::writeInBackground();
  app::startOperations(operations);
  auto runLoop = [](asio::io_context& loop) {
    base::log::gatherPerTurn([&loop] { asio::post(loop, [] { base::log::flushTurn(); }); });
    auto work = asio::make_work_guard(loop);
    loop.run();
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back([&runLoop, loop = loops[i].get()] { runLoop(*loop); });
  }
  runLoop(ioc);
  for (auto& t : pool) t.join();
  return 1;
}
