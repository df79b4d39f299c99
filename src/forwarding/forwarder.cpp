#include "forwarding/forwarder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/ascii.h"
#include "base/log.h"
#include "forwarding/backend_director.h"
#include "forwarding/hop_by_hop.h"
#include "forwarding/informational_relay.h"
#include "forwarding/trailers.h"
#include "forwarding/transport/transport.h"

namespace screenproxy::forwarding {

namespace asio = boost::asio;

namespace {

constexpr size_t kCopyBufferBytes = 32 * 1024;
constexpr size_t kShortCopyBufferBytes = 256;

// Closes the incoming request's body stream when forwardRequest ends, whichever way it ends.
struct BodyCloser {
  std::shared_ptr<http::Body> body;
  ~BodyCloser() {
    if (body) body->close();
  }
};

}  // namespace

Forwarder::Forwarder(http::Url backend, transport::Transport* t)
    : backend_(std::move(backend)), transport_(t ? t : &transport::Transport::shared()) {}

http::Request Forwarder::makeOutgoing(const http::Request& in) const {
  // Shares the body stream and the cancellation, and copies what the exchange uses: changing the
  // outgoing header map never changes the incoming one. The target as the client wrote it and the
  // screening's attachment stay with the incoming request.
  return http::Request{.method = in.method,
                       .requestUri = {},
                       .url = in.url,
                       .protoMajor = in.protoMajor,
                       .protoMinor = in.protoMinor,
                       .host = in.host,
                       .header = in.header,
                       .body = in.body,
                       .contentLength = in.contentLength,
                       .transferEncoding = in.transferEncoding,
                       .remoteAddr = in.remoteAddr,
                       .close = in.close,
                       .cancellation = in.cancellation,
                       .multipartForm = nullptr};
}

asio::awaitable<void> Forwarder::failurePath(http::ResponseWriter& w,
                                             std::string_view error) const {
  base::log::printf("http: proxy error: %v", {error});
  (void)co_await w.writeHeader(502);
}

bool Forwarder::flushesImmediately(const transport::Response& res, bool headRequest) const {
  // An event stream goes out event by event, whatever its framing; the parameters after ";" do
  // not matter, nor whether they are well formed.
  std::string_view type = res.header.value("Content-Type");
  type = base::trim(type.substr(0, type.find(';')), " \t\r\n\v\f");
  if (base::equalsIgnoreCase(type, "text/event-stream")) return true;
  // A body of unknown length may be open-ended: pass each piece on as it arrives. Responses
  // without a body count as declared.
  bool hasBody = !headRequest && res.status != 204 && res.status != 304;
  return hasBody && !res.contentLength.has_value();
}

namespace {

// A short body of declared length needs no more room than its length (at least one byte: an
// empty span reads as the end).
size_t copyBufferBytes(const transport::Response& res) {
  if (res.contentLength && *res.contentLength < kCopyBufferBytes) {
    return std::max<size_t>(1, static_cast<size_t>(*res.contentLength));
  }
  return kCopyBufferBytes;
}

}  // namespace

http::BackendFailure backendFailureOf(const base::Error& error) {
  if (error.code == std::errc::operation_canceled) return http::BackendFailure::kCanceled;
  // Everything that goes wrong before a connection carries the request: the dialer's, the
  // outgoing proxy's and the TLS handshake's failures, and a proxy setting refused.
  std::string_view m = error.message;
  for (std::string_view prefix : {"dial ", "proxyconnect", "tls: ", "socks5", "http: no Host"}) {
    if (m.starts_with(prefix)) return http::BackendFailure::kConnect;
  }
  return http::BackendFailure::kExchange;
}

namespace {

void logReadError(const base::Error& error) {
  // A cancelled request means the client has gone: nothing worth a line.
  if (error.code != std::errc::operation_canceled) {
    base::log::printf("proxy: read error during body copy: %v", {error.message});
  }
}

}  // namespace

std::optional<bool> Forwarder::copyBodyNow(http::ResponseWriter& w, transport::Response& res,
                                           std::span<char> buf, size_t& pending) const {
  pending = 0;
  while (true) {
    auto r = res.body->readNow(buf);
    if (!r) return std::nullopt;
    if (!r->ok()) {
      logReadError(r->error());
      return false;
    }
    size_t n = **r;
    if (n == 0) return true;
    auto wr = w.writeNow(std::string_view(buf.data(), n));
    if (!wr) {
      pending = n;
      return std::nullopt;
    }
    if (!wr->ok() || **wr < n) return false;
  }
}

asio::awaitable<bool> Forwarder::copyBodyRest(http::ResponseWriter& w, transport::Response& res,
                                              bool flushEveryWrite,
                                              [[maybe_unused]] std::unique_ptr<char[]> buf,
                                              std::span<char> span, size_t pending) const {
  // Passing each piece on as it arrives means: nothing written waits in the writer's buffer while
  // the backend is awaited. So the status line and the header fields reach the client before
  // the first body byte does, however long the backend takes to send it; and what arrived
  // together (a head with its body and the last chunk, as most backends send a short answer)
  // goes out together, in one write.
  bool unflushed = true;
  if (pending > 0) {
    auto wr = co_await w.write(std::string_view(span.data(), pending));
    if (!wr.ok() || *wr < pending) co_return false;
  }
  while (true) {
    // A body that arrived with its head is read, and taken by the writer's buffer, without a
    // suspended call; only what has to wait is awaited.
    base::Result<size_t> r = size_t{0};
    if (auto now = res.body->readNow(span)) {
      r = std::move(*now);
    } else {
      if (flushEveryWrite && unflushed) {
        (void)co_await w.flush();
        unflushed = false;
      }
      r = co_await res.body->read(span);
    }
    if (!r.ok()) {
      logReadError(r.error());
      co_return false;
    }
    size_t n = *r;
    if (n == 0) co_return true;
    const std::string_view data(span.data(), n);
    base::Result<size_t> wr = size_t{0};
    if (auto now = w.writeNow(data)) {
      wr = std::move(*now);
    } else {
      wr = co_await w.write(data);
    }
    if (!wr.ok() || *wr < n) co_return false;
    unflushed = true;
  }
}

asio::awaitable<void> Forwarder::deliverTrailers(http::ResponseWriter& w,
                                                 transport::Response& res) const {
  TrailerDelivery d = planTrailers(res.trailerNames, res.body->trailers());
  // A failed flush shows as a lost client when the response is completed.
  if (d.flush) (void)co_await w.flush();
  http::HeaderMap& h = w.header();
  for (auto& f : d.fields) h.addCanonical(std::move(f.name), std::move(f.value));
}

asio::awaitable<void> Forwarder::forwardRequest(http::ResponseWriter& w, http::Request& in) const {
  BodyCloser closer{in.body};
  http::Request out = makeOutgoing(in);
  backendDirector(backend_, out.url);
  out.close = false;  // the backend connection is kept, whatever the client asked for

  // Read before the hop-by-hop fields go.
  std::string upgrade = upgradeType(out.header);
  http::RequestRecord* record = in.record;
  if (!isPrintableAscii(upgrade)) {
    if (record) record->failure = http::BackendFailure::kUpgrade;
    std::string error =
        base::formatMessage("client tried to switch to invalid protocol %q", {upgrade});
    co_await failurePath(w, error);
    co_return;
  }
  removeHopByHopFields(out.header);
  if (headerHasToken(in.header, "Te", "trailers")) out.header.set("Te", "trailers");
  if (!upgrade.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", upgrade);
  }
  appendForwardedFor(out.header, in.remoteAddr);
  // With the access log on, the backend learns the id its line carries; a client's own is kept.
  if (record && record->requestIdLength > 0 && !in.header.has("X-Request-Id")) {
    out.header.appendCanonical("X-Request-Id", std::string(record->madeRequestId()));
  }
  // Present but empty: the transport then sends no User-Agent line and none of its own.
  if (!out.header.has("User-Agent")) out.header.appendCanonical("User-Agent", "");

  InformationalRelay relay(w);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point sent = record ? Clock::now() : Clock::time_point();
  auto result = co_await transport_->roundTrip(out, &relay);
  relay.close();
  if (!result.ok()) {
    if (record) record->failure = backendFailureOf(result.error());
    co_await failurePath(w, result.error().message);
    co_return;
  }
  transport::Response& res = result.value();
  if (record) {
    record->backendHeadNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count();
    record->backendReused = res.reusedConnection ? 1 : 0;
  }

  // 000 to 099 is no status a client can be given: the exchange failed.
  if (res.status < 100) {
    co_await res.body->finish();
    if (record) record->failure = http::BackendFailure::kStatus;
    char code[8];
    std::snprintf(code, sizeof code, "%03d", res.status);
    std::string error = base::formatMessage("backend sent invalid status code %s", {code});
    co_await failurePath(w, error);
    co_return;
  }
  if (res.status == 101) {
    co_await handleUpgrade(w, out, res);
    co_return;
  }

  removeHopByHopFields(res.header);
  // Decided before the fields change hands below.
  bool flushEveryWrite = flushesImmediately(res, in.method == "HEAD");
  http::HeaderMap& h = w.header();
  if (h.empty()) {
    h = std::move(res.header);  // the usual case: the fields change hands without a copy
  } else {
    for (const auto& f : res.header.fields()) h.appendCanonical(f.name, f.value);
  }
  if (!res.trailerNames.empty()) {
    std::string names;
    for (const auto& n : res.trailerNames) {
      if (!names.empty()) names += ", ";
      names += n;
    }
    h.add("Trailer", names);
  }
  bool copied = false;
  std::exception_ptr unexpected;
  try {
    // The server writes its own reason phrase for the code.
    if (!w.writeHeaderNow(res.status)) (void)co_await w.writeHeader(res.status);
    // A short declared body goes through a buffer on this frame, any other through its own.
    const size_t bufBytes = copyBufferBytes(res);
    char shortBuf[kShortCopyBufferBytes];
    std::unique_ptr<char[]> buf;
    if (bufBytes > sizeof shortBuf) buf = std::make_unique_for_overwrite<char[]>(bufBytes);
    const std::span<char> span(buf ? buf.get() : shortBuf, bufBytes);
    // A body that came with its head usually goes out whole here, without a coroutine.
    size_t pending = 0;
    std::optional<bool> done;
    if (!flushEveryWrite) done = copyBodyNow(w, res, span, pending);
    if (done) {
      copied = *done;
    } else {
      copied = co_await copyBodyRest(w, res, flushEveryWrite, std::move(buf), span, pending);
    }
  } catch (...) {
    // Whatever went wrong, the exchange is wound down before leaving: nothing of it may go on
    // reading the request body after forwardRequest has returned.
    unexpected = std::current_exception();
  }
  if (!res.body->finishNow()) co_await res.body->finish();
  if (unexpected) std::rethrow_exception(unexpected);
  if (!copied) throw http::ResponseAbort();
  // Nothing to deliver for a response without trailers, announced or sent.
  if (!res.trailerNames.empty() || !res.body->trailers().empty()) co_await deliverTrailers(w, res);
}

}  // namespace screenproxy::forwarding
