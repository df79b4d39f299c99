#include "app/proxy_wiring.h"

#include "base/log.h"

namespace screenproxy::app {

// Until the forwarder lands every admitted request takes the backend-failure path.
ForwardFn makeForwarder(const http::Url& backend) {
  (void)backend;
  return [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    base::log::printf("http: proxy error: %v", {"forwarding is not built yet"});
    (void)co_await w.writeHeader(502);
  };
}

}  // namespace screenproxy::app
