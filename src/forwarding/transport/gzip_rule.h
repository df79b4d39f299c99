// The gzip decision: when the transport asks a backend for a gzip-encoded answer, and when it
// inflates one (with GzipDecoder, gzip_decoder.h) on its way to the forwarder. It asks only for a
// request that asked for no encoding and no range itself, so an inflated body is exactly what
// the client would have got without the encoding; a client's own "Accept-Encoding" is passed on
// unchanged and the answer relayed as the backend sent it.
// Tested in tests/unit/forwarding/transport/gzip_rule_test.cpp.
#pragma once

#include "http/header_map.h"
#include "http/request.h"

namespace screenproxy::forwarding::transport {

// True when the transport asks for gzip itself ("Accept-Encoding: gzip" added to the request):
// no (or an empty first) "Accept-Encoding", no (or an empty first) "Range", and a method other
// than HEAD. Found with the request's other traits in one scan (request_head.h).
bool transportRequestsGzip(const http::Request& req);

// True when a response body is inflated here: the transport asked for gzip, a body follows the
// head, and the first "Content-Encoding" value is "gzip" (letters in any case). The response
// then loses its "Content-Encoding" and "Content-Length" fields, and its length is undeclared.
bool decodesGzip(bool transportAsked, bool bodyFollows, const http::HeaderMap& header);

}  // namespace screenproxy::forwarding::transport
