// The two-way byte tunnel of an upgraded exchange: one copy task per direction between the taken-
// over client connection and the backend connection, until the first of them ends. A tunnel that
// waits for a quiet peer holds no copy buffer and no coroutine frame: each direction waits for
// readability with a callback and takes a buffer only while bytes are in flight. Tested in
// tests/unit/forwarding/forwarder_test.cpp and end to end in tests/e2e/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "http/raw_stream.h"

namespace screenproxy::forwarding {

// Starts the tunnel on the caller's executor and returns at once: one copy task moves client ->
// backend, the other backend -> client. The first of them to end (its read reports the end or a
// failure, or a write fails) closes the client connection, then the backend connection; the
// other task then fails on its closed stream and ends too. Neither outcome is reported. The tunnel
// owns both streams from here on and outlives the request that opened it: what waits is the two
// tasks and the two connections, nothing of the request.
boost::asio::awaitable<void> startTunnel(std::shared_ptr<http::RawStream> client,
                                         std::shared_ptr<http::RawStream> backend);

}  // namespace screenproxy::forwarding
