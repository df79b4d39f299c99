#include "app/proxy_wiring.h"

#include <memory>

#include "forwarding/forwarder.h"

namespace screenproxy::app {

ForwardFn makeForwarder(const http::Url& backend) {
  // One forwarder for the whole process, shared read-only by every connection.
  auto forwarder = std::make_shared<const forwarding::Forwarder>(backend);
  return [forwarder](http::ResponseWriter& w, http::Request& r) {
    return forwarder->forwardRequest(w, r);
  };
}

}  // namespace screenproxy::app
