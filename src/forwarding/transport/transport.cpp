// The transport object, and the timers and dials of its shared state (transport_impl.h); the
// exchange itself is in exchange.cpp. Tested in tests/unit/forwarding/forwarder_test.cpp.
#include "forwarding/transport/transport.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "base/ascii.h"
#include "forwarding/transport/h1/exchange.h"
#include "forwarding/transport/h2/exchange.h"
#include "forwarding/transport/reach/byte_stream.h"
#include "forwarding/transport/reach/proxy_selection.h"
#include "forwarding/transport/transport_impl.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using boost::system::error_code;

std::vector<std::string> announcedTrailers(const http::HeaderMap& header) {
  std::vector<std::string> names;
  for (std::string_view v : header.values("Trailer")) {
    base::forEachListItem(v, [&](std::string_view name) {
      std::string canonical = base::canonicalHeaderName(name);
      if (std::find(names.begin(), names.end(), canonical) == names.end()) {
        names.push_back(std::move(canonical));
      }
    });
  }
  return names;
}

void Transport::Impl::scheduleExpiry(TimePoint when) {
  asio::post(*reaperStrand, [self = shared_from_this(), when] {
    // The pool asks again only for a sooner check, but posts from several threads may arrive out
    // of order.
    if (!self->reaperArmed || when < self->reaperDue) self->armReaper(when);
  });
}

void Transport::Impl::armReaper(TimePoint when) {
  reaperArmed = true;
  reaperDue = when;
  // Setting the time cancels a wait under way; its handler then finds a newer arming and leaves.
  reaper->expires_at(when);
  reaper->async_wait([self = shared_from_this(), arming = ++reaperArmings](error_code ec) {
    if (arming != self->reaperArmings) return;
    self->reaperArmed = false;
    if (ec) return;
    if (auto next = self->pool.closeExpired(Clock::now())) self->armReaper(*next);
  });
}

void Transport::Impl::startDial(const PoolKey& key, const asio::any_io_executor& ex) {
  asio::co_spawn(ex, dialInto(shared_from_this(), key, ex), [](std::exception_ptr) {});
}

asio::awaitable<void> Transport::Impl::dialInto(std::shared_ptr<Impl> self, PoolKey key,
                                                asio::any_io_executor ex) {
  auto r = co_await self->dialer->dial(key, ex);
  base::Result<std::shared_ptr<PooledConnection>> result = base::Error();
  if (r.ok()) {
    ++self->opened;
    auto conn = std::make_shared<BackendConnection>(key, std::move(r->stream));
    conn->home = loopOf(ex);
    result = std::shared_ptr<PooledConnection>(std::move(conn));
  } else {
    ++self->dialFailures;
    result = r.takeError();
  }
  auto due = self->pool.dialFinished(key, std::move(result), Clock::now(), loopOf(ex));
  self->schedule(due);
  if (due.startDial) self->startDial(key, ex);
}

Transport::Transport(const Settings& settings) : impl_(std::make_shared<Impl>(settings)) {}

Transport::~Transport() { impl_->pool.closeAllIdle(); }

Transport& Transport::shared() {
  static Transport* t = new Transport();
  return *t;
}

asio::awaitable<base::Result<Response>> Transport::roundTrip(http::Request& req,
                                                             InformationalHook* hook) {
  // HTTP/2 for an https backend that has not chosen HTTP/1.1 (and, told so, for a direct http
  // backend); a request that switches protocols needs HTTP/1.1 all the way. Anything the
  // HTTP/2 path would have to refuse (a bad URL, a proxy that cannot be chosen) goes the HTTP/1.1
  // way, which reports it.
  const bool https = base::equalsIgnoreCase(req.url.scheme, "https");
  const bool http = !https && base::equalsIgnoreCase(req.url.scheme, "http");
  if ((https || (http && impl_->h2PriorKnowledge)) && !req.url.host.empty() &&
      !req.header.has("Upgrade")) {
    auto proxy = ProxySelection::process().proxyFor(req.url);
    // An http backend behind a proxy gets requests in absolute form: HTTP/1.1.
    if (proxy.ok() && (https || !*proxy)) {
      PoolKey key{https ? "https" : "http", std::string(req.url.hostname()),
                  std::string(req.url.port()), *proxy ? (**proxy).toString() : std::string()};
      if (key.port.empty()) key.port = https ? "443" : "80";
      if (!impl_->h2->speaksHttp1Only(key)) {
        return H2Exchange::run(std::make_shared<H2Exchange>(impl_, req, hook), std::move(key));
      }
    }
  }
  return Exchange::run(std::make_shared<Exchange>(impl_, req, hook));
}

void Transport::closeIdleConnections() {
  impl_->pool.closeAllIdle();
  impl_->h2->closeIdle();
  if (impl_->reaperStrand) {
    asio::post(*impl_->reaperStrand, [self = impl_] {
      ++self->reaperArmings;
      self->reaperArmed = false;
      self->reaper->cancel();
    });
  }
}

Transport::Stats Transport::stats() const {
  Stats s;
  s.connectionsOpened = impl_->opened;
  s.dialFailures = impl_->dialFailures;
  s.exchangesOnReusedConnections = impl_->reusedExchanges;
  s.sentAgain = impl_->sentAgain;
  s.idle = impl_->pool.idleCount();
  return s;
}

Transport::Live Transport::live() const {
  return Live{impl_->opened.load(std::memory_order_relaxed),
              impl_->dialFailures.load(std::memory_order_relaxed), impl_->pool.idleNow(),
              impl_->pool.busyNow()};
}

}  // namespace screenproxy::forwarding::transport
