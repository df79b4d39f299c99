#include "forwarding/upgrade.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "forwarding/forwarder.h"
#include "forwarding/hop_by_hop.h"
#include "forwarding/transport/transport.h"
#include "forwarding/tunnel.h"
#include "http/status.h"

namespace screenproxy::forwarding {

namespace asio = boost::asio;

std::optional<std::string> upgradeRefusal(std::string_view requested, std::string_view switched) {
  if (!isPrintableAscii(switched)) {
    return base::formatMessage("backend tried to switch to invalid protocol %q", {switched});
  }
  // Letters A to Z equal their lower-case forms; nothing else is folded.
  bool same = requested.size() == switched.size() &&
              std::equal(requested.begin(), requested.end(), switched.begin(),
                         [](char a, char b) { return base::toLower(a) == base::toLower(b); });
  if (!same) {
    return base::formatMessage("backend tried to switch protocol %q when %q was requested",
                               {switched, requested});
  }
  return std::nullopt;
}

std::string switchingHead(int protoMajor, int protoMinor, int status, std::string_view reason,
                          std::string_view method, const http::HeaderMap& header) {
  if (reason.empty()) reason = http::statusText(status);
  char line[48];
  int n = std::snprintf(line, sizeof line, "HTTP/%d.%d %03d ", protoMajor, protoMinor, status);
  std::string out(line, static_cast<size_t>(n));
  out.append(reason).append("\r\n");
  if (method == "POST" || method == "PUT" || method == "PATCH") out.append("Content-Length: 0\r\n");
  std::vector<const http::HeaderMap::Field*> fields;
  for (const auto& f : header.fields()) {
    if (base::equalsIgnoreCase(f.name, "Content-Length") ||
        base::equalsIgnoreCase(f.name, "Transfer-Encoding") ||
        base::equalsIgnoreCase(f.name, "Trailer")) {
      continue;
    }
    fields.push_back(&f);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* f : fields) out.append(f->name).append(": ").append(f->value).append("\r\n");
  out.append("\r\n");
  return out;
}

namespace {

// Closes the backend connection when the client's request is cancelled or the upgrade handling
// ends, whichever comes first, until the tunnel takes the connection over (release()). The
// cancellation may fire on another thread: the close is posted to the connection's own loop.
class UpgradeWatcher {
 public:
  UpgradeWatcher(const asio::any_io_executor& ex, std::shared_ptr<http::Cancellation> cancellation,
                 std::shared_ptr<http::RawStream> backend)
      : cancellation_(std::move(cancellation)), backend_(std::move(backend)) {
    if (cancellation_) {
      id_ = cancellation_->subscribe(
          [ex, backend = backend_] { asio::post(ex, [backend] { backend->close(); }); });
    }
  }
  ~UpgradeWatcher() {
    if (cancellation_ && id_ != 0) cancellation_->unsubscribe(id_);
    if (backend_) backend_->close();
  }
  // The tunnel owns the backend connection from here on.
  void release() {
    if (cancellation_ && id_ != 0) cancellation_->unsubscribe(id_);
    cancellation_.reset();
    backend_.reset();
  }
  UpgradeWatcher(const UpgradeWatcher&) = delete;
  UpgradeWatcher& operator=(const UpgradeWatcher&) = delete;

 private:
  std::shared_ptr<http::Cancellation> cancellation_;
  std::shared_ptr<http::RawStream> backend_;
  http::Cancellation::Id id_ = 0;
};

}  // namespace

asio::awaitable<void> Forwarder::handleUpgrade(http::ResponseWriter& w, http::Request& out,
                                               transport::Response& res) const {
  std::shared_ptr<http::RawStream> backend = std::move(res.upgraded);
  // Nothing more is read through the exchange: it lets go of everything but the connection.
  co_await res.body->finish();
  res.body.reset();

  std::string requested = upgradeType(out.header);
  std::string switched = upgradeType(res.header);
  if (auto refusal = upgradeRefusal(requested, switched)) {
    backend->close();
    co_await failurePath(w, *refusal);
    co_return;
  }

  auto taken = co_await w.hijack();
  UpgradeWatcher watcher(co_await asio::this_coro::executor, out.cancellation, backend);
  if (!taken) {
    std::string error =
        base::formatMessage("Hijack failed on protocol switch: %v", {taken.error().message});
    co_await failurePath(w, error);
    co_return;
  }
  std::shared_ptr<http::HijackedConnection> client = std::move(*taken);

  // Every field of the 101 reaches the client, "Connection" and "Upgrade" included.
  http::HeaderMap& h = w.header();
  for (const auto& f : res.header.fields()) h.appendCanonical(f.name, f.value);
  std::string head =
      switchingHead(res.protoMajor, res.protoMinor, res.status, res.reason, out.method, h);
  h = http::HeaderMap();
  res.header = http::HeaderMap();
  if (auto r = co_await client->write(head); !r) {
    client->close();
    std::string error = base::formatMessage("response write: %v", {r.error().message});
    co_await failurePath(w, error);
    co_return;
  }
  std::string().swap(head);
  if (auto r = co_await client->flush(); !r) {
    client->close();
    std::string error = base::formatMessage("response flush: %v", {r.error().message});
    co_await failurePath(w, error);
    co_return;
  }

  // The tunnel outlives this handling: the request's resources (its body, an attached form and
  // its spill file) are released now, and the waiting tunnel keeps nothing of it. Its end closes
  // both connections and writes no line.
  watcher.release();
  co_await startTunnel(std::move(client), std::move(backend));
}

}  // namespace screenproxy::forwarding
