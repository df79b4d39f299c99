/*
 * Walks the buffered bytes once, from the request line through the fields to the empty line, and
 * gives up with false at the first thing that is not plain or not yet there. Fields go straight
 * into the head's header map, while the remaining results sit in locals and are stored together
 * just before true is returned. The text results are views of the input, so the input must outlive
 * their use.
 */
#include "server/request_head_scan.h"

#include <cstring>

#include "base/ascii.h"
#include "http/plain_field.h"

namespace screenproxy::server {
namespace {

using http::isPlainToken;
using http::kTargetByte;
using http::kTokenByte;
using http::plainByteClass;

}  // namespace

bool scanPlainRequestHead(std::string_view data, PlainRequestHead& head) {
  const char* p = data.data();
  const char* const e = p + data.size();

  // method SP target SP HTTP/1.x CRLF
  const char* q = p;
  while (q < e && (plainByteClass(*q) & kTokenByte)) ++q;
  if (q == p || q >= e || *q != ' ') return false;
  std::string_view method(p, static_cast<size_t>(q - p));
  const char* t = ++q;
  // The target, eight bytes at a time up to the word that holds its end (a byte up to 0x20 or
  // 0x7F), then byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  // A word-wide test: subtracting 0x21 sets a byte's high bit when the byte was 0x20 or less, and
  // 0x7F becomes zero after the XOR, so subtracting 1 does the same. A borrow can flag a
  // neighbouring byte too, which costs nothing but an earlier move to the byte loop.
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (e - q >= 8) {
    uint64_t x;
    std::memcpy(&x, q, 8);
    uint64_t del = x ^ (kOnes * 0x7F);
    if (((x - kOnes * 0x21) & ~x & kHigh) | ((del - kOnes) & ~del & kHigh)) break;
    q += 8;
  }
  while (q < e && (plainByteClass(*q) & kTargetByte)) ++q;
  if (q == t || q >= e || *q != ' ') return false;
  std::string_view target(t, static_cast<size_t>(q - t));
  ++q;
  // The length test must come first, as it covers the reads of q[7] to q[9]: "HTTP/1.1" and CRLF
  // are ten bytes.
  if (e - q < 10 || std::string_view(q, 7) != "HTTP/1." || (q[7] != '0' && q[7] != '1') ||
      q[8] != '\r' || q[9] != '\n') {
    return false;
  }
  int version = q[7] == '1' ? 11 : 10;
  q += 10;

  http::HeaderMap& h = head.header;
  // The same head object is filled again for later requests, so old fields must go first. A false
  // return further down leaves this map partly filled.
  h.clear();
  int hostCount = 0;
  std::string_view host;
  bool hasExpect = false;
  std::string_view expect;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  std::optional<uint64_t> length;
  while (true) {
    if (e - q < 2) return false;
    if (q[0] == '\r' && q[1] == '\n') {
      q += 2;
      break;
    }
    http::PlainField field;
    if (!http::scanPlainField(q, e, field)) return false;
    std::string_view name = field.name;
    std::string_view value = field.value;

    // The fields that decide framing or persistence: only their plain forms here.
    switch (name.size()) {
      case 4:
        // Later Host fields are still counted though their values are dropped, so that
        // admitRequest() can refuse a second one.
        if (base::equalsIgnoreCase(name, "Host") && hostCount++ == 0) host = value;
        break;
      case 6:
        if (!hasExpect && base::equalsIgnoreCase(name, "Expect")) {
          hasExpect = true;
          expect = value;
        }
        break;
      case 10:
        if (base::equalsIgnoreCase(name, "Connection")) {
          if (!isPlainToken(value)) return false;
          // One token: what the connection looks for in the field.
          connectionClose |= base::equalsIgnoreCase(value, "close");
          connectionKeepAlive |= base::equalsIgnoreCase(value, "keep-alive");
        }
        break;
      case 14:
        if (base::equalsIgnoreCase(name, "Content-Length") &&
            !http::takePlainLength(value, length)) {
          return false;
        }
        break;
      case 16:
        if (base::equalsIgnoreCase(name, "Proxy-Connection") && !isPlainToken(value)) return false;
        break;
      case 17:
        if (base::equalsIgnoreCase(name, "Transfer-Encoding")) return false;
        break;
      default:
        break;
    }
    if (field.canonical) {
      h.appendCanonical(name, value);
    } else {
      h.add(name, value);
    }
  }

  head.method = method;
  head.target = target;
  head.version = version;
  head.hostCount = hostCount;
  head.host = host;
  head.hasExpect = hasExpect;
  head.expect = expect;
  head.connectionClose = connectionClose;
  head.connectionKeepAlive = connectionKeepAlive;
  head.contentLength = length;
  head.headBytes = static_cast<size_t>(q - p);
  return true;
}

}  // namespace screenproxy::server
