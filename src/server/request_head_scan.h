// A direct scan of the plain request heads that make up nearly all traffic, without the general
// HTTP/1 parser: a head that is complete in the buffer, with a request line of a token method, a
// target of visible bytes and HTTP/1.0 or HTTP/1.1, lines ending in CRLF, token field names
// followed at once by ":", values without control bytes other than HTAB, no folded line, no
// Transfer-Encoding, at most one Content-Length of plain digits and a Connection of one token.
// Such a head means the same to the general parser; everything else is left to it, from the
// first byte. Tested against the general parser in
// tests/unit/server/request_head_scan_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace screenproxy::server {

struct PlainRequestHead {
  // Views of the scanned data.
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 or 11
  http::HeaderMap header;
  int hostCount = 0;
  std::string_view host;  // the first Host value
  bool hasExpect = false;
  std::string_view expect;  // the first Expect value
  // A Connection field names "close", "keep-alive" (case aside).
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  std::optional<uint64_t> contentLength;
  size_t headBytes = 0;  // the bytes of the head, its empty line included
};

// Fills head and returns true when data starts with a complete plain head; returns false (head
// then holds nothing of use) for anything else. The views in head are views of data.
bool scanPlainRequestHead(std::string_view data, PlainRequestHead& head);

}  // namespace screenproxy::server
