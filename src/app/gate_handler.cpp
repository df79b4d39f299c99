#include "app/gate_handler.h"

#include "base/log.h"
#include "screening/detect_attack.h"
#include "screening/value_check.h"

namespace screenproxy::app {
namespace {

constexpr std::string_view kEndLine = "-------end---------";

void recordBlock(http::Request& request) {
  if (request.record == nullptr) return;
  request.record->verdict = http::Verdict::kBlocked;
  request.record->blockSource = screening::lastBlockSource();
}

// The block response: 403, a plain-text "Forbidden" line; the server adds Date and the length.
boost::asio::awaitable<void> block(http::ResponseWriter& w) {
  http::HeaderMap& header = w.header();
  if (header.empty()) {
    // The usual case, nothing set yet: the names are canonical as written, nothing to replace.
    header.appendCanonical("Content-Type", "text/plain; charset=utf-8");
    header.appendCanonical("X-Content-Type-Options", "nosniff");
  } else {
    header.set("Content-Type", "text/plain; charset=utf-8");
    header.set("X-Content-Type-Options", "nosniff");
  }
  (void)co_await w.writeHeader(403);
  (void)co_await w.write("Forbidden\n");
}

// The answer when the proxy could not hold a body to screen it (no spill space, no descriptor):
// nothing was forwarded, and the client may send the request again.
boost::asio::awaitable<void> unavailable(http::ResponseWriter& w) {
  http::HeaderMap& header = w.header();
  header.set("Content-Type", "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  (void)co_await w.writeHeader(503);
  (void)co_await w.write("Service Unavailable\n");
}

// A request whose verdict waits for its body. The screening flushed the frame's lines before it
// waits, so the lines from here on are written one by one.
boost::asio::awaitable<void> screenBodyThenAnswer(const ForwardFn& forward, http::ResponseWriter& w,
                                                  http::Request& request,
                                                  screening::BodySource source) {
  screening::SourceOutcome outcome = co_await screening::screenBody(request, source);
  screening::Verdict verdict = screening::bodyVerdict(outcome);
  if (verdict == screening::Verdict::kAdmit) {
    co_await forward(w, request);
    co_return;
  }
  if (verdict == screening::Verdict::kUnavailable) {
    if (request.record) request.record->verdict = http::Verdict::kUnavailable;
  } else {
    recordBlock(request);
  }
  base::log::line(kEndLine);
  if (verdict == screening::Verdict::kUnavailable) {
    co_await unavailable(w);
  } else {
    co_await block(w);
  }
}

}  // namespace

boost::asio::awaitable<void> gateHandler(const ForwardFn& forward, http::ResponseWriter& w,
                                         http::Request& request) {
  // The screening frame's lines go out in one write (the screening flushes before it waits for a
  // body), before the request is forwarded or answered. A request without a body to screen is
  // judged here, without a coroutine of its own: what is returned is the forwarding itself.
  base::log::Batch frame;
  screening::BodySource source = screening::BodySource::kNone;
  std::optional<bool> attack = screening::screenHead(request, source);
  if (!attack) return screenBodyThenAnswer(forward, w, request, source);
  if (!*attack) {
    frame.flush();
    return forward(w, request);
  }
  recordBlock(request);
  base::log::line(kEndLine);
  frame.flush();
  return block(w);
}

}  // namespace screenproxy::app
