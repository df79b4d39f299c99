// The trailers of a relayed response: which fields the client response gets after the body, once
// the backend's body has been read to its end. Tested in tests/unit/forwarding/forwarder_test.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"

namespace screenproxy::forwarding {

// A header field whose name is this prefix followed by a field name is sent by the server as a
// trailer under that name, announced or not.
inline constexpr std::string_view kTrailerPrefix = "Trailer:";

struct TrailerDelivery {
  // The response must be flushed before the fields are added: a response not yet sent then goes
  // out in chunked coding, so that trailers can follow its body.
  bool flush = false;
  // Added to the client response's header map after the flush, in order.
  std::vector<http::HeaderMap::Field> fields;
};

// announced: the distinct canonical names the backend announced in its "Trailer" field (the
// client response announced the same); received: the trailer fields that followed the body.
// When the names announced and received together are just the announced ones, each trailer goes
// under its own name; otherwise every trailer goes under the prefixed name, the announced ones
// included. An announced trailer that never came is not sent.
TrailerDelivery planTrailers(const std::vector<std::string>& announced,
                             const http::HeaderMap& received);

}  // namespace screenproxy::forwarding
