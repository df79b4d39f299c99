// What the backend receives of an outgoing request before its body: the request line, Host,
// User-Agent, the header fields, the body framing and the compression request; and the traits
// the transport needs of a request (whether it asks for gzip, expects "100 Continue", is
// idempotent), found in one scan. Pure functions over http::Request.
// Tested in tests/unit/forwarding/transport/h1/request_head_test.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "http/request.h"

namespace screenproxy::forwarding::transport {

struct BodyFraming {
  enum class Kind { none, contentLength, chunked };
  Kind kind = Kind::none;
  uint64_t length = 0;  // for contentLength
};

// A declared length above 0 is sent as Content-Length; an undeclared one chunked; no body at all
// gives POST, PUT and PATCH a Content-Length of 0 and other methods no length field.
BodyFraming bodyFraming(const http::Request& req);

// What the transport needs to know of a request, found in one scan of its header map.
struct RequestTraits {
  BodyFraming framing;
  bool hasBody = false;          // a declared length above 0, or an undeclared one
  bool requestsGzip = false;     // see transportRequestsGzip (gzip_rule.h)
  bool expectsContinue = false;  // see expectsContinue
  bool idempotent = false;       // see isIdempotent
};
RequestTraits requestTraits(const http::Request& req);

// Appends the request head: request line with "HTTP/1.1", Host (the request's host value, else
// the URL's host), the header fields in order except Host, Content-Length, Transfer-Encoding and
// Trailer, with only the first User-Agent value (and no line when it is empty), the framing
// field, "Accept-Encoding: gzip" when addGzip, and the empty line.
// Through an http proxy (via): the target in absolute form (the URL's scheme and host, then the
// path and query as above) and, when the proxy's URL has user information, its credentials in a
// "Proxy-Authorization: Basic" field after Host.
struct ViaProxy {
  std::string proxyAuthorization;  // the field's value, or empty for none
};
void appendRequestHead(std::string& out, const http::Request& req, const BodyFraming& framing,
                       bool addGzip, const ViaProxy* via = nullptr);

// "Basic " and the base64 form of "user:password".
std::string basicAuthorization(std::string_view user, std::string_view password);

// True when the request waits for "100 Continue" before sending its body.
bool expectsContinue(const http::Request& req, const BodyFraming& framing);

// GET, HEAD, OPTIONS, TRACE, or an "Idempotency-Key" or "X-Idempotency-Key" field: a request
// the sending-again rule (send_again.h) may send again after its bytes were written.
bool isIdempotent(const http::Request& req);

}  // namespace screenproxy::forwarding::transport
