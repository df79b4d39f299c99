// The header list of a request sent over HTTP/2 (h2/request.h).
// Tested in tests/unit/forwarding/transport/h2/request_test.cpp.
#include "forwarding/transport/h2/request.h"

#include <charconv>

#include "base/ascii.h"

namespace screenproxy::forwarding::transport {

using base::equalsIgnoreCase;

namespace {

// Fields that describe one hop's connection (they have no meaning on a stream, and a backend
// resets a stream that carries one) or that are written from other sources than the header map.
bool leftOut(std::string_view name) {
  switch (name.size()) {
    case 4:
      return equalsIgnoreCase(name, "Host");
    case 7:
      return equalsIgnoreCase(name, "Upgrade") || equalsIgnoreCase(name, "Trailer");
    case 10:
      return equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Keep-Alive");
    case 14:
      return equalsIgnoreCase(name, "Content-Length");
    case 16:
      return equalsIgnoreCase(name, "Proxy-Connection");
    case 17:
      return equalsIgnoreCase(name, "Transfer-Encoding");
    default:
      return false;
  }
}

bool asksForTrailers(std::string_view te) {
  return base::forEachListItem(te, [](std::string_view token) {
    return equalsIgnoreCase(base::trim(token.substr(0, token.find(';')), " \t"), "trailers");
  });
}

}  // namespace

void H2RequestHead::add(std::string_view name, std::string_view value) {
  nv_.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                           const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
}

void H2RequestHead::build(const http::Request& req, const BodyFraming& framing, bool addGzip) {
  nv_.clear();
  nv_.reserve(req.header.size() + 6);
  path_ = req.url.escapedPath();
  if (path_.empty()) path_ = "/";
  if (!req.url.rawQuery.empty() || req.url.forceQuery) {
    path_ += '?';
    path_ += req.url.rawQuery;
  }
  add(":method", req.method);
  add(":scheme", equalsIgnoreCase(req.url.scheme, "https") ? "https" : "http");
  add(":authority", req.host.empty() ? std::string_view(req.url.host) : std::string_view(req.host));
  add(":path", path_);
  bool userAgentSeen = false;
  bool teSent = false;
  for (const auto& f : req.header.fields()) {
    std::string_view n = f.name;
    if (leftOut(n)) continue;
    if (n.size() == 10 && equalsIgnoreCase(n, "User-Agent")) {
      // Only the first value counts; an empty one means no field at all.
      bool first = !userAgentSeen;
      userAgentSeen = true;
      if (!first || f.value.empty()) continue;
    } else if (n.size() == 2 && equalsIgnoreCase(n, "TE")) {
      // The one value a stream may carry.
      if (!teSent && asksForTrailers(f.value)) add("te", "trailers");
      teSent = teSent || asksForTrailers(f.value);
      continue;
    }
    add(n, f.value);
  }
  if (framing.kind == BodyFraming::Kind::contentLength) {
    auto r = std::to_chars(length_, length_ + sizeof length_, framing.length);
    add("content-length", std::string_view(length_, static_cast<size_t>(r.ptr - length_)));
  }
  if (addGzip) add("accept-encoding", "gzip");
}

}  // namespace screenproxy::forwarding::transport
