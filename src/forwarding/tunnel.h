// The two-way byte tunnel of an upgraded exchange: one copy task per direction between the taken-
// over client connection and the backend connection, until the first of them ends. A tunnel that
// waits for a quiet peer holds no copy buffer: each task waits for readability and takes a buffer
// only while bytes are in flight. Tested in tests/unit/forwarding/forwarder_test.cpp and end to end
// in tests/e2e/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "http/raw_stream.h"

namespace screenproxy::forwarding {

// Copies client -> backend and backend -> client until one direction's read reports the end or a
// failure, or a write fails; then returns without closing anything. The caller closes both
// streams: the other copy task then fails on its closed stream and ends by itself (it keeps the
// streams alive until then). Neither outcome is reported.
boost::asio::awaitable<void> runTunnel(std::shared_ptr<http::RawStream> client,
                                       std::shared_ptr<http::RawStream> backend);

}  // namespace screenproxy::forwarding
