#include "app/gate_handler.h"

#include "base/log.h"
#include "screening/detect_attack.h"

namespace screenproxy::app {

boost::asio::awaitable<void> gateHandler(const ForwardFn& forward, http::ResponseWriter& w,
                                         http::Request& request) {
  // The screening frame's lines go out in one write (detectAttack flushes before it waits for a
  // body), before the request is forwarded or answered.
  base::log::Batch frame;
  bool attack = co_await screening::detectAttack(request);
  if (!attack) {
    frame.flush();
    co_await forward(w, request);
    co_return;
  }
  base::log::line("-------end---------");
  frame.flush();
  // The block response: 403, a plain-text "Forbidden" line; the server adds Date and the length.
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  (void)co_await w.writeHeader(403);
  (void)co_await w.write("Forbidden\n");
}

}  // namespace screenproxy::app
