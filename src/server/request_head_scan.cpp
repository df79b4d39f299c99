#include "server/request_head_scan.h"

#include <array>

#include "base/ascii.h"

namespace screenproxy::server {
namespace {

enum : unsigned char {
  kToken = 1,   // tchar
  kTarget = 2,  // a request-target byte: visible ASCII or any byte from 0x80
  kValue = 4,   // a field-value byte: no control byte but HTAB
  kUpper = 8,
  kLower = 16,
};

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    unsigned char v = 0;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) v |= kToken;
    for (char x : std::string_view("!#$%&'*+-.^_`|~")) {
      if (c == static_cast<unsigned char>(x)) v |= kToken;
    }
    if ((c > 0x20 && c < 0x7f) || c >= 0x80) v |= kTarget;
    if ((c >= 0x20 && c != 0x7f) || c == '\t') v |= kValue;
    if (c >= 'A' && c <= 'Z') v |= kUpper;
    if (c >= 'a' && c <= 'z') v |= kLower;
    t[static_cast<size_t>(c)] = v;
  }
  return t;
}

constexpr std::array<unsigned char, 256> kClass = makeClasses();

inline unsigned char cls(char c) { return kClass[static_cast<unsigned char>(c)]; }

bool allToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(cls(c) & kToken)) return false;
  }
  return true;
}

}  // namespace

bool scanPlainRequestHead(std::string_view data, PlainRequestHead& head) {
  const char* p = data.data();
  const char* const e = p + data.size();

  // method SP target SP HTTP/1.x CRLF
  const char* q = p;
  while (q < e && (cls(*q) & kToken)) ++q;
  if (q == p || q >= e || *q != ' ') return false;
  std::string_view method(p, static_cast<size_t>(q - p));
  const char* t = ++q;
  while (q < e && (cls(*q) & kTarget)) ++q;
  if (q == t || q >= e || *q != ' ') return false;
  std::string_view target(t, static_cast<size_t>(q - t));
  ++q;
  if (e - q < 10 || std::string_view(q, 7) != "HTTP/1." || (q[7] != '0' && q[7] != '1') ||
      q[8] != '\r' || q[9] != '\n') {
    return false;
  }
  int version = q[7] == '1' ? 11 : 10;
  q += 10;

  http::HeaderMap& h = head.header;
  h.clear();
  int hostCount = 0;
  std::optional<uint64_t> length;
  while (true) {
    if (e - q < 2) return false;
    if (q[0] == '\r' && q[1] == '\n') {
      q += 2;
      break;
    }
    // The name, noting whether it is in canonical form already (the usual case).
    const char* n = q;
    bool canonical = true;
    bool wordStart = true;
    while (q < e) {
      unsigned char c = cls(*q);
      if (!(c & kToken)) break;
      if (c & (wordStart ? kLower : kUpper)) canonical = false;
      wordStart = *q == '-';
      ++q;
    }
    if (q == n || q >= e || *q != ':') return false;
    std::string_view name(n, static_cast<size_t>(q - n));
    ++q;
    while (q < e && (*q == ' ' || *q == '\t')) ++q;
    const char* v = q;
    while (q < e && (cls(*q) & kValue)) ++q;
    // The line ends in CRLF and the next one does not continue it (a folded value).
    if (e - q < 3 || q[0] != '\r' || q[1] != '\n' || q[2] == ' ' || q[2] == '\t') return false;
    const char* valueEnd = q;
    while (valueEnd > v && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) --valueEnd;
    q += 2;
    std::string_view value(v, static_cast<size_t>(valueEnd - v));

    // The fields that decide framing or persistence: only their plain forms here.
    switch (name.size()) {
      case 4:
        if (base::equalsIgnoreCase(name, "Host")) ++hostCount;
        break;
      case 10:
        if (base::equalsIgnoreCase(name, "Connection") && !allToken(value)) return false;
        break;
      case 14:
        if (base::equalsIgnoreCase(name, "Content-Length")) {
          if (length || value.empty() || value.size() > 18) return false;
          uint64_t len = 0;
          for (char c : value) {
            if (!base::isDigit(c)) return false;
            len = len * 10 + static_cast<uint64_t>(c - '0');
          }
          length = len;
        }
        break;
      case 16:
        if (base::equalsIgnoreCase(name, "Proxy-Connection") && !allToken(value)) return false;
        break;
      case 17:
        if (base::equalsIgnoreCase(name, "Transfer-Encoding")) return false;
        break;
      default:
        break;
    }
    if (canonical) {
      h.addCanonical(std::string(name), std::string(value));
    } else {
      h.add(name, value);
    }
  }

  head.method.assign(method);
  head.target.assign(target);
  head.version = version;
  head.hostCount = hostCount;
  head.contentLength = length;
  head.headBytes = static_cast<size_t>(q - p);
  return true;
}

}  // namespace screenproxy::server
