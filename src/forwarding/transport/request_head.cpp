#include "forwarding/transport/request_head.h"

#include <charconv>

#include "base/ascii.h"

namespace screenproxy::forwarding::transport {

using base::equalsIgnoreCase;

BodyFraming bodyFraming(const http::Request& req) {
  if (!req.contentLength) return {BodyFraming::Kind::chunked, 0};
  if (*req.contentLength > 0) return {BodyFraming::Kind::contentLength, *req.contentLength};
  // These methods usually carry a body, so an explicit zero tells the backend that none follows.
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    return {BodyFraming::Kind::contentLength, 0};
  }
  return {BodyFraming::Kind::none, 0};
}

bool transportRequestsGzip(const http::Request& req) {
  return req.header.value("Accept-Encoding").empty() && req.header.value("Range").empty() &&
         req.method != "HEAD";
}

namespace {

void appendNumber(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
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
    case 10:
      return equalsIgnoreCase(name, "User-Agent");
    case 14:
      return equalsIgnoreCase(name, "Content-Length");
    case 17:
      return equalsIgnoreCase(name, "Transfer-Encoding");
    default:
      return false;
  }
}

}  // namespace

void appendRequestHead(std::string& out, const http::Request& req, const BodyFraming& framing,
                       bool addGzip) {
  out += req.method;
  out += ' ';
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
  // Header values come from our own head parser, which refuses CR and LF in them.
  const std::string* ua = req.header.get("User-Agent");
  if (ua && !ua->empty()) {
    out += "User-Agent: ";
    out += *ua;
    out += "\r\n";
  }
  for (const auto& f : req.header.fields()) {
    if (writtenSeparately(f.name)) continue;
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

bool expectsContinue(const http::Request& req, const BodyFraming& framing) {
  bool hasBody = framing.kind == BodyFraming::Kind::chunked ||
                 (framing.kind == BodyFraming::Kind::contentLength && framing.length > 0);
  if (!hasBody || !req.protoAtLeast(1, 1)) return false;
  for (std::string_view v : req.header.values("Expect")) {
    if (equalsIgnoreCase(base::trim(v), "100-continue")) return true;
  }
  return false;
}

bool isIdempotent(const http::Request& req) {
  const std::string& m = req.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  return req.header.has("Idempotency-Key") || req.header.has("X-Idempotency-Key");
}

bool shouldSendAgain(bool connectionReused, bool hasBody, bool idempotent, FailureStage stage) {
  // A reused connection may have been closed by the backend while idle, which says nothing about
  // the request itself. A body may already be partly consumed and could not be repeated from here.
  if (!connectionReused || hasBody) return false;
  if (stage == FailureStage::nothingWritten) return true;
  // Once bytes were written the backend may have acted on them: a GET that fails before the
  // response is repeated, a POST without an idempotency key is not.
  return idempotent && stage == FailureStage::beforeResponse;
}

}  // namespace screenproxy::forwarding::transport
