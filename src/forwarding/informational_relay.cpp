#include "forwarding/informational_relay.h"

namespace screenproxy::forwarding {

boost::asio::awaitable<void> InformationalRelay::informational(int status,
                                                               const http::HeaderMap& header) {
  if (closed_) co_return;
  http::HeaderMap& h = w_.header();
  for (const auto& f : header.fields()) h.appendCanonical(f.name, f.value);
  // A client that has gone shows in the final response's writes; nothing to do here.
  (void)co_await w_.writeHeader(status);
  h.clear();
}

}  // namespace screenproxy::forwarding
