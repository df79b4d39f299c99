// The protocol switch of an upgraded exchange (a backend's final status 101): the checks of the
// switched protocol against the requested one, and the 101 head as the client receives it. The
// take-over of the client connection and the tunnel are Forwarder::handleUpgrade
// (src/forwarding/upgrade.cpp). Tested in tests/unit/forwarding/upgrade_test.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace screenproxy::forwarding {

// Why a backend's switch to protocol `switched` cannot be relayed to a client that asked for
// `requested` (both upgrade types; empty when none): the error text, or nothing when it can.
// The types must be equal, ASCII letters compared without regard to case; two empty types are
// equal. A switched type with a byte outside 0x20 to 0x7E is refused first.
std::optional<std::string> upgradeRefusal(std::string_view requested, std::string_view switched);

// The 101 head for the client: the backend's status line (its version, the code, its reason
// phrase, or the standard one when it sent none), "Content-Length: 0" when the request's method
// is POST, PUT or PATCH, then every field of header in ascending order of name (values of one
// name in order), except Content-Length, Transfer-Encoding and Trailer, then the empty line.
std::string switchingHead(int protoMajor, int protoMinor, int status, std::string_view reason,
                          std::string_view method, const http::HeaderMap& header);

}  // namespace screenproxy::forwarding
