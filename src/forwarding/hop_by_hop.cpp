#include "forwarding/hop_by_hop.h"

#include "base/ascii.h"

namespace screenproxy::forwarding {
namespace {

bool hasNonAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

bool tokenListContains(std::string_view value, std::string_view word) {
  return base::forEachListItem(value, [&](std::string_view token) {
    return base::equalsIgnoreCase(token, word) && !hasNonAscii(token);
  });
}

bool headerHasToken(const http::HeaderMap& header, std::string_view name, std::string_view word) {
  for (const auto& f : header.fields()) {
    if (base::equalsIgnoreCase(f.name, name) && tokenListContains(f.value, word)) return true;
  }
  return false;
}

std::string upgradeType(const http::HeaderMap& header) {
  if (!headerHasToken(header, "Connection", "Upgrade")) return {};
  return std::string(header.value("Upgrade"));
}

bool isPrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

namespace {

// The index of name in kHopByHopFields, or -1.
int hopByHopIndex(std::string_view name) {
  auto is = [&](int i) { return base::equalsIgnoreCase(name, kHopByHopFields[i]) ? i : -1; };
  switch (name.size()) {
    case 2:
      return is(5);
    case 7:
      return name[0] == 'T' || name[0] == 't' ? is(6) : is(8);
    case 10:
      return name[0] == 'C' || name[0] == 'c' ? is(0) : is(2);
    case 16:
      return is(1);
    case 17:
      return is(7);
    case 18:
      return is(3);
    case 19:
      return is(4);
    default:
      return -1;
  }
}

}  // namespace

void removeHopByHopFields(http::HeaderMap& header) {
  // One scan finds what must go, so a map without such fields costs no removal pass. Names are
  // copied only for fields that exist: removing shifts the fields and moves their texts.
  bool present[kHopByHopFields.size()] = {};
  std::vector<std::string> named;
  for (const auto& f : header.fields()) {
    int i = hopByHopIndex(f.name);
    if (i < 0) continue;
    present[i] = true;
    if (i != 0) continue;
    base::forEachListItem(
        f.value,
        [&](std::string_view piece) {
          if (hopByHopIndex(piece) < 0 && header.has(piece)) named.emplace_back(piece);
        },
        " \t\r\n");
  }
  for (const std::string& n : named) header.remove(n);
  for (size_t i = 0; i < kHopByHopFields.size(); ++i) {
    if (present[i]) header.remove(kHopByHopFields[i]);
  }
}

namespace {

// (find_first_of with a set tests the set once per byte through a call: this is a fraction.)
bool hasBracket(std::string_view s) {
  for (char c : s) {
    if (c == '[' || c == ']') return true;
  }
  return false;
}

}  // namespace

bool splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  std::string_view h;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    // "]" must be followed by the one and only ":" before the port.
    if (close + 1 != colon) return false;
    h = hostPort.substr(1, close - 1);
  } else {
    h = hostPort.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // an IPv6 host needs brackets
  }
  std::string_view p = hostPort.substr(colon + 1);
  if (hasBracket(h) || hasBracket(p)) return false;
  host = h;
  port = p;
  return true;
}

void appendForwardedFor(http::HeaderMap& header, std::string_view remoteAddr) {
  std::string_view host;
  std::string_view port;
  if (!splitHostPort(remoteAddr, host, port)) return;
  std::string joined;
  bool any = false;
  for (const auto& f : header.fields()) {
    if (!base::equalsIgnoreCase(f.name, "X-Forwarded-For")) continue;
    if (any) joined += ", ";
    joined += f.value;
    any = true;
  }
  if (!any) {
    // The usual case: the client sent none, the field is new.
    header.appendCanonical("X-Forwarded-For", host);
    return;
  }
  joined += ", ";
  joined += host;
  header.set("X-Forwarded-For", joined);
}

}  // namespace screenproxy::forwarding
