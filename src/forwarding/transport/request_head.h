// What the backend receives of an outgoing request before its body: the request line, Host,
// User-Agent, the header fields, the body framing and the compression request; and the rule for
// sending a request again after a pooled connection failed. Pure functions over http::Request.
// Tested in tests/unit/forwarding/transport/request_head_test.cpp.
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
  bool requestsGzip = false;     // see transportRequestsGzip
  bool expectsContinue = false;  // see expectsContinue
  bool idempotent = false;       // see isIdempotent
};
RequestTraits requestTraits(const http::Request& req);

// True when the transport asks for gzip itself: no (or an empty first) "Accept-Encoding", no (or an
// empty first) "Range", and a method other than HEAD. Only then is a gzip answer decoded.
bool transportRequestsGzip(const http::Request& req);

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

// How an exchange on a connection failed, as far as sending it again is concerned.
enum class FailureStage {
  nothingWritten,        // no byte of the request reached the connection
  beforeResponse,        // written (in part or whole); the read failed or the backend closed the
                         // connection before the first byte of a response
  afterResponseStarted,  // the response had begun, or some other failure
};

// GET, HEAD, OPTIONS, TRACE, or an "Idempotency-Key" or "X-Idempotency-Key" field.
bool isIdempotent(const http::Request& req);

// The sending-again rule: only after a failure on a connection that had carried an earlier
// exchange, only for a request without a body, and then when nothing had been written, or when an
// idempotent request failed before the response began. A failure on a fresh connection is final.
bool shouldSendAgain(bool connectionReused, bool hasBody, bool idempotent, FailureStage stage);

}  // namespace screenproxy::forwarding::transport
