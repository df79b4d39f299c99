#include "forwarding/transport/h1/request_head.h"

#include <openssl/evp.h>

#include <charconv>

#include "base/ascii.h"

namespace screenproxy::forwarding::transport {

using base::equalsIgnoreCase;

BodyFraming bodyFraming(const http::Request& req) {
  if (!req.contentLength) return {BodyFraming::Kind::chunked, 0};
  if (*req.contentLength > 0) return {BodyFraming::Kind::contentLength, *req.contentLength};
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    return {BodyFraming::Kind::contentLength, 0};
  }
  return {BodyFraming::Kind::none, 0};
}

namespace {

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The fields written from other sources than the header map.
bool writtenSeparately(std::string_view name) {
  switch (name.size()) {
    case 4:
      return equalsIgnoreCase(name, "Host");
    case 7:
      return equalsIgnoreCase(name, "Trailer");
    case 14:
      return equalsIgnoreCase(name, "Content-Length");
    case 17:
      return equalsIgnoreCase(name, "Transfer-Encoding");
    default:
      return false;
  }
}

}  // namespace

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

void appendRequestHead(std::string& out, const http::Request& req, const BodyFraming& framing,
                       bool addGzip, const ViaProxy* via) {
  out += req.method;
  out += ' ';
  if (via) {
    out += req.url.scheme;
    out += "://";
    out += req.url.host;
  }
  size_t pathStart = out.size();
  out += req.url.escapedPath();
  if (out.size() == pathStart) out += '/';
  if (!req.url.rawQuery.empty() || req.url.forceQuery) {
    out += '?';
    out += req.url.rawQuery;
  }
  out += " HTTP/1.1\r\nHost: ";
  out += req.host.empty() ? std::string_view(req.url.host) : std::string_view(req.host);
  out += "\r\n";
  if (via && !via->proxyAuthorization.empty()) {
    out += "Proxy-Authorization: ";
    out += via->proxyAuthorization;
    out += "\r\n";
  }
  // Header values come from our own head parser, which refuses CR and LF in them.
  bool userAgentSeen = false;
  for (const auto& f : req.header.fields()) {
    if (writtenSeparately(f.name)) continue;
    if (f.name.size() == 10 && equalsIgnoreCase(f.name, "User-Agent")) {
      // Only the first value counts; an empty one means no line at all.
      bool first = !userAgentSeen;
      userAgentSeen = true;
      if (!first || f.value.empty()) continue;
    }
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  switch (framing.kind) {
    case BodyFraming::Kind::contentLength:
      out += "Content-Length: ";
      appendNumber(out, framing.length);
      out += "\r\n";
      break;
    case BodyFraming::Kind::chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case BodyFraming::Kind::none:
      break;
  }
  if (addGzip) out += "Accept-Encoding: gzip\r\n";
  out += "\r\n";
}

RequestTraits requestTraits(const http::Request& req) {
  RequestTraits t;
  t.framing = bodyFraming(req);
  t.hasBody = t.framing.kind == BodyFraming::Kind::chunked ||
              (t.framing.kind == BodyFraming::Kind::contentLength && t.framing.length > 0);
  const std::string& m = req.method;
  t.idempotent = m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
  bool acceptEncodingSeen = false;
  bool acceptEncodingEmpty = true;
  bool rangeSeen = false;
  bool rangeEmpty = true;
  bool expect = false;
  for (const auto& f : req.header.fields()) {
    std::string_view n = f.name;
    switch (n.size()) {
      case 5:
        if (!rangeSeen && equalsIgnoreCase(n, "Range")) {
          rangeSeen = true;
          rangeEmpty = f.value.empty();
        }
        break;
      case 6:
        if (equalsIgnoreCase(n, "Expect") &&
            equalsIgnoreCase(base::trim(f.value), "100-continue")) {
          expect = true;
        }
        break;
      case 15:
        if (equalsIgnoreCase(n, "Accept-Encoding")) {
          if (!acceptEncodingSeen) acceptEncodingEmpty = f.value.empty();
          acceptEncodingSeen = true;
        } else if (equalsIgnoreCase(n, "Idempotency-Key")) {
          t.idempotent = true;
        }
        break;
      case 17:
        if (equalsIgnoreCase(n, "X-Idempotency-Key")) t.idempotent = true;
        break;
      default:
        break;
    }
  }
  t.requestsGzip = acceptEncodingEmpty && rangeEmpty && m != "HEAD";
  t.expectsContinue = expect && t.hasBody && req.protoAtLeast(1, 1);
  return t;
}

bool expectsContinue(const http::Request& req, const BodyFraming&) {
  return requestTraits(req).expectsContinue;
}

bool isIdempotent(const http::Request& req) { return requestTraits(req).idempotent; }

}  // namespace screenproxy::forwarding::transport
