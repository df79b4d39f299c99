// The server's record of one incoming request; the forwarder also uses it for the outgoing
// request it makes from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/cancellation.h"
#include "http/header_map.h"
#include "http/request_record.h"
#include "http/url.h"

namespace screenproxy::http {

// Something a layer attaches to a request and that is released when the request's handling
// ends (the decoded multipart form, whose destructor removes its spill file).
class RequestAttachment {
 public:
  virtual ~RequestAttachment() = default;
};

struct Request {
  std::string method;      // compared with exact case
  std::string requestUri;  // the request target as sent
  Url url;
  int protoMajor = 1;
  int protoMinor = 1;
  // The host of an absolute target, else the first Host value.
  std::string host;
  HeaderMap header;
  // Never null: the server always supplies one.
  std::shared_ptr<Body> body = emptyBody();
  // Declared body length; none when undeclared (a chunked body).
  std::optional<uint64_t> contentLength = 0;
  std::vector<std::string> transferEncoding;
  // Client address as "host:port", an IPv6 host in brackets.
  std::string remoteAddr;
  // The request wants the connection closed after it (client's Connection: close, HTTP/1.0
  // without keep-alive), or, on an outgoing request, not kept alive.
  bool close = false;
  std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
  // The decoded multipart form, once the screening attached one.
  std::shared_ptr<RequestAttachment> multipartForm;
  // What the operations side records of this request; null unless the access log or the metrics
  // are on. Owned by the server, alive for the whole handling. Never copied to an outgoing request.
  RequestRecord* record = nullptr;

  bool protoAtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
};

}  // namespace screenproxy::http
