/*
 * Turns a complete head into a request, or names the first rule it breaks. Scanned and parsed
 * heads go through the same checks, but their values come from different places: views for the
 * former, the parser's own strings and header map for the latter. Framing is settled before the
 * expectation, which depends on whether a body is coming, and the header map is moved out at the
 * very end because earlier steps still read it.
 */
#include "server/request_rules.h"

#include <array>

#include "base/ascii.h"
#include "http/url.h"

namespace screenproxy::server {
namespace {

// Looks through all fields of that name, since a list may be split over several of them:
// "Connection: keep-alive, close" and two separate Connection fields give the same answer.
bool hasToken(const http::HeaderMap& h, std::string_view name, std::string_view token) {
  for (const http::HeaderMap::Field& f : h.fields()) {
    if (!base::equalsIgnoreCase(f.name, name)) continue;
    if (base::forEachListItem(
            f.value, [&](std::string_view item) { return base::equalsIgnoreCase(item, token); })) {
      return true;
    }
  }
  return false;
}

constexpr bool computeHostByte(unsigned char c) {
  if (base::isAlpha(static_cast<char>(c)) || base::isDigit(static_cast<char>(c))) return true;
  for (char x : std::string_view("-._~!$&'()*+;=:[]%")) {
    if (c == static_cast<unsigned char>(x)) return true;
  }
  return c >= 0x80;  // international names pass through as sent
}
// Built at compile time, so checking a host costs one table lookup per byte.
constexpr auto kHostByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = computeHostByte(static_cast<unsigned char>(c));
  return t;
}();

}  // namespace

// An empty host passes, as there is no byte to reject; a missing Host field is told apart by the
// count in admitRequest().
bool validHost(std::string_view host) {
  for (char c : host) {
    if (!kHostByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// To be called once per head: on success the parsed method and target and the header map have been
// taken out of the reader. On a refusal req may be partly filled and must not be used as a
// request.
Refusal admitRequest(RequestHeadReader& head, http::Request& req, RequestFacts& facts) {
  facts = RequestFacts();
  bool scanned = head.scanned();
  const PlainRequestHead& plain = head.plain();
  if (scanned) {
    req.method.assign(plain.method);
    req.requestUri.assign(plain.target);
  } else {
    req.method.swap(head.parser().method);
    req.requestUri.swap(head.parser().target);
  }
  int version = head.version();
  int hostCount = head.hostCount();
  http::HeaderMap& header = head.header();
  // The version is one number, so 11 gives 1 and 1, and 10 gives 1 and 0.
  req.protoMajor = version / 10;
  req.protoMinor = version % 10;
  bool http11 = req.protoAtLeast(1, 1);

  // RFC 9112 §3.2: HTTP/1.1 requests carry exactly one valid Host.
  if (hostCount > 1) return Refusal::kManyHosts;
  if (http11 && hostCount == 0) return Refusal::kMissingHost;
  std::string_view hostValue = scanned ? plain.host : header.value("Host");
  if (!validHost(hostValue)) return Refusal::kMalformedHost;
  // RFC 9112 §6.1: only a final "chunked" is a framing we can read; anything else would leave
  // the length of the body unknown. An HTTP/1.0 sender cannot mean chunked at all. A scanned
  // head has no Transfer-Encoding.
  if (!scanned && !head.parser().transferEncodings.empty()) {
    const auto& codings = head.parser().transferEncodings;
    if (!http11) return Refusal::kCodingOnHttp10;
    // The count is of fields, not list items. A single "gzip, chunked" is refused by the
    // comparison, and "chunked" sent in two fields by the count.
    if (codings.size() != 1 || !base::equalsIgnoreCase(base::trim(codings[0], " \t"), "chunked")) {
      return Refusal::kUnsupportedCoding;
    }
  }

  // The request target: origin form, absolute form, or "*" for OPTIONS.
  std::string_view target = req.requestUri;
  facts.asterisk = target == "*";
  if (facts.asterisk) {
    if (req.method != "OPTIONS") return Refusal::kAsteriskNotOptions;
  } else {
    // Only a target that starts with "h" can be absolute: the common "/..." is not compared.
    bool absolute =
        target.size() > 7 && base::toLower(target[0]) == 'h' &&
        (base::equalsIgnoreCase(target.substr(0, 7), "http://") ||
         (target.size() > 8 && base::equalsIgnoreCase(target.substr(0, 8), "https://")));
    // A bare authority such as "example.com:443" begins with neither "/" nor a scheme accepted
    // above, so it is refused here.
    if ((target.empty() || target[0] != '/') && !absolute) return Refusal::kTargetForm;
    if (target.find('#') != std::string_view::npos) return Refusal::kTargetFragment;
    if (!http::parseRequestUri(target, req.url)) return Refusal::kTargetUnparsable;
    if (absolute && !req.url.user.empty()) return Refusal::kTargetUserinfo;
  }
  // A host in an absolute target wins over the Host field, which was nevertheless checked above.
  if (!req.url.host.empty()) {
    req.host = req.url.host;
  } else {
    req.host.assign(hostValue);
  }

  facts.chunked = head.chunked();
  if (facts.chunked) {
    req.contentLength.reset();
    req.transferEncoding = {"chunked"};
    header.remove("Transfer-Encoding");
  } else {
    // With neither chunked coding nor a declared length the request has no body, hence 0.
    req.contentLength = head.contentLength().value_or(0);
  }

  // Expectations: only 100-continue is known.
  std::optional<std::string_view> expect;
  if (scanned) {
    if (plain.hasExpect) expect = plain.expect;
  } else if (const std::string* e = header.get("Expect")) {
    expect = *e;
  }
  if (expect) {
    if (base::equalsIgnoreCase(base::trim(*expect, " \t"), "100-continue")) {
      // No interim answer is due when no body follows: "Content-Length: 0" with this expectation
      // leaves the flag false.
      facts.expectContinue = http11 && (facts.chunked || req.contentLength.value_or(0) != 0);
    } else if (!expect->empty()) {
      return Refusal::kUnknownExpectation;
    }
  }

  bool wantsClose = scanned ? plain.connectionClose : hasToken(header, "Connection", "close");
  facts.http10KeepAlive = !http11 && (scanned ? plain.connectionKeepAlive
                                              : hasToken(header, "Connection", "keep-alive"));
  if (!http11 && !facts.http10KeepAlive) wantsClose = true;
  facts.wantsClose = wantsClose;
  req.close = wantsClose;
  // Must stay behind the last read of header: for a parsed head, the Host and Expect values and
  // the Connection tokens are looked up in it.
  req.header = std::move(header);
  return Refusal::kNone;
}

}  // namespace screenproxy::server
