// Builds the process-wide forwarder around the parsed backend URL.
#pragma once

#include "app/gate_handler.h"
#include "http/url.h"

namespace screenproxy::app {

ForwardFn makeForwarder(const http::Url& backend);

}  // namespace screenproxy::app
