// The rules a complete request head must meet before its request reaches the handler (Host,
// transfer coding, target form, expectations), and the http::Request made from a head that meets
// them. Tested in tests/unit/server/request_rules_test.cpp.
#pragma once

#include <string_view>

#include "http/request.h"
#include "server/refusal.h"
#include "server/request_head_reader.h"

namespace screenproxy::server {

// What the connection needs to know of an admitted request beyond the request itself.
struct RequestFacts {
  bool asterisk = false;         // "OPTIONS *": the server answers it
  bool chunked = false;          // the body is chunked, read by the head's parser
  bool expectContinue = false;   // "100 Continue" is due when the body is first read
  bool wantsClose = false;       // the connection closes after the answer
  bool http10KeepAlive = false;  // an HTTP/1.0 client asked to keep the connection
};

// Applies the rules to the head the reader yielded and fills req (method, target and URL,
// version, host, header fields, framing, close) and facts. Returns the reason for refusing the
// request, or Refusal::kNone. req.header takes the head's fields; a scanned head's views are
// copied. remoteAddr, body and cancellation are left to the caller.
Refusal admitRequest(RequestHeadReader& head, http::Request& req, RequestFacts& facts);

// A Host value is a plain authority: registered name or IP literal and an optional port.
bool validHost(std::string_view host);

}  // namespace screenproxy::server
