// gateHandler: the only request handler. Screens every request and either answers with the block
// response or hands it to the forwarder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace screenproxy::app {

using ForwardFn =
    std::function<boost::asio::awaitable<void>(http::ResponseWriter&, http::Request&)>;

// The part of the screening that never waits runs in the call itself; the returned awaitable
// forwards, answers, or screens the body first. Callers await it at once.
boost::asio::awaitable<void> gateHandler(const ForwardFn& forward, http::ResponseWriter& w,
                                         http::Request& request);

}  // namespace screenproxy::app
