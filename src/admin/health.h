// The state /healthz reports. Whoever drains the server (on SIGTERM) sets draining; from then on
// /healthz answers 503, so that a load balancer or Kubernetes stops sending new requests while
// those in flight finish.
#pragma once

#include <atomic>

namespace screenproxy::admin {

// False while serving; set to true, once, when draining starts. Any thread.
std::atomic<bool>& draining();

}  // namespace screenproxy::admin
