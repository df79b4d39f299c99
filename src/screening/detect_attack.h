// detectAttack: the screening of one request. Writes the begin line, one value-check line per
// tested value and, when it admits the request, the end line. Tested in
// tests/unit/screening/detect_attack_test.cpp and end to end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"

namespace screenproxy::screening {

// True when the request is an attack. May replace request.body with a stream over the captured
// bytes and attach a multipart form to the request.
boost::asio::awaitable<bool> detectAttack(http::Request& request);

}  // namespace screenproxy::screening
