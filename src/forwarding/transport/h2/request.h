// The request as an HTTP/2 backend receives it: the header list handed to the session when a
// stream is opened. The same request the HTTP/1.1 head (request_head.h) describes, in the other
// form: ":method", ":scheme", ":authority" from the value the HTTP/1.1 head puts in Host,
// ":path" as the HTTP/1.1 request target, then the header fields in order without the
// connection-specific ones (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade,
// Host) and without Content-Length and Trailer, "te" only as "trailers", the first User-Agent
// only, the declared length as "content-length" (as the HTTP/1.1 head declares it: 0 for POST,
// PUT and PATCH without a body, nothing for a body of undeclared length) and
// "accept-encoding: gzip" when the gzip rule asks for it (gzip_rule.h).
// Names are the request's canonical names; the session lower-cases every name as it copies the
// list, so what the backend receives is lower case. The list points into the request and into
// this object: both must outlive its use (the submission of the stream copies it).
// Tested in tests/unit/forwarding/transport/h2/request_test.cpp.
#pragma once

#include <nghttp2/nghttp2.h>

#include <string>
#include <string_view>
#include <vector>

#include "forwarding/transport/h1/request_head.h"
#include "http/request.h"

namespace screenproxy::forwarding::transport {

class H2RequestHead {
 public:
  // Fills the list for req (replacing an earlier one).
  void build(const http::Request& req, const BodyFraming& framing, bool addGzip);

  const nghttp2_nv* data() const { return nv_.data(); }
  size_t size() const { return nv_.size(); }

  // The entry at i as text (tests).
  std::string_view name(size_t i) const {
    return {reinterpret_cast<const char*>(nv_[i].name), nv_[i].namelen};
  }
  std::string_view value(size_t i) const {
    return {reinterpret_cast<const char*>(nv_[i].value), nv_[i].valuelen};
  }

 private:
  void add(std::string_view name, std::string_view value);

  std::string path_;
  char length_[24];
  std::vector<nghttp2_nv> nv_;
};

}  // namespace screenproxy::forwarding::transport
