// The gzip decision (gzip_rule.h).
// Tested in tests/unit/forwarding/transport/gzip_rule_test.cpp.
#include "forwarding/transport/gzip_rule.h"

#include "base/ascii.h"
#include "forwarding/transport/h1/request_head.h"

namespace screenproxy::forwarding::transport {

// Exchange takes the same flag from requestTraits(), so both give one answer for a request.
bool transportRequestsGzip(const http::Request& req) { return requestTraits(req).requestsGzip; }

bool decodesGzip(bool transportAsked, bool bodyFollows, const http::HeaderMap& header) {
  // The whole value is compared, so "GZIP" matches but "gzip, br" does not.
  return transportAsked && bodyFollows &&
         base::equalsIgnoreCase(header.value("Content-Encoding"), "gzip");
}

}  // namespace screenproxy::forwarding::transport
