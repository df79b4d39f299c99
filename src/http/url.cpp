// Our URL parser: the backend text given on the command line, proxy settings and the request
// targets of incoming requests. The rules follow RFC 3986 with the usual leniencies of HTTP
// software (a path is escaped as a whole, so "/", ";" and "," stay literal). Tested in
// tests/unit/http/url_test.cpp.
#include "http/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"
#include "base/log.h"

namespace screenproxy::http {
namespace {

using base::Error;
using base::Result;

// The component a text is escaped for or unescaped from; each allows different bytes unescaped.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

constexpr bool contains(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr bool computeShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // RFC 3986 §3.2.2 sub-delims, plus ":" and "[ ]" because a host here carries its port and
  // IPv6 brackets. "< > \"" are left alone too: they cannot be percent-encoded in a host (only
  // bytes of 0x80 and above can), so escaping them would make a host unparseable.
  if ((mode == Mode::kHost || mode == Mode::kZone) && contains("!$&'()*+,;=:[]<>\"", c)) {
    return false;
  }
  if (contains("-_.~", c)) return false;
  if (contains("$&+,/:;=?@", c)) {
    switch (mode) {
      // The path is handled as a whole, so only "?" would change its meaning.
      case Mode::kPath:
        return c == '?';
      case Mode::kUserPassword:
        return contains("@/?:", c);
      case Mode::kFragment:
        return false;
      default:
        break;
    }
  }
  if (mode == Mode::kFragment && contains("!()*", c)) return false;
  return true;
}

constexpr int kModes = 5;
constexpr auto kShouldEscape = [] {
  std::array<std::array<bool, 256>, kModes> table{};
  for (int m = 0; m < kModes; ++m) {
    for (int c = 0; c < 256; ++c) {
      table[m][c] = computeShouldEscape(static_cast<unsigned char>(c), static_cast<Mode>(m));
    }
  }
  return table;
}();

bool shouldEscape(unsigned char c, Mode mode) { return kShouldEscape[static_cast<int>(mode)][c]; }

Error escapeError(std::string_view s) { return Error("invalid URL escape " + base::quote(s)); }

// Checks every escape and, for hosts, every literal byte; then decodes. "+" stays "+".
Result<std::string> unescape(std::string_view s, Mode mode) {
  size_t escapes = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !base::isHexDigit(s[i + 1]) || !base::isHexDigit(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      std::string_view esc = s.substr(i, 3);
      // RFC 3986 §3.2.2: a host may percent-encode only bytes of 0x80 and above; RFC 6874 adds
      // "%25" for the percent sign before an IPv6 zone.
      if (mode == Mode::kHost && base::hexValue(s[i + 1]) < 8 && esc != "%25") {
        return escapeError(esc);
      }
      if (mode == Mode::kZone) {
        auto v =
            static_cast<unsigned char>(base::hexValue(s[i + 1]) * 16 + base::hexValue(s[i + 2]));
        if (esc != "%25" && v != ' ' && shouldEscape(v, Mode::kHost)) return escapeError(esc);
      }
      ++escapes;
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return Error("invalid character " + base::quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  if (escapes == 0) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * escapes);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(base::hexValue(s[i + 1]) * 16 + base::hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// escape(decoded, mode) == escaped, without building the escaped text (the common case on the
// request path, where most targets need no escaped form).
bool escapesTo(std::string_view decoded, std::string_view escaped, Mode mode) {
  size_t j = 0;
  for (char ch : decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      if (escaped.size() - j < 3 || escaped[j] != '%' || escaped[j + 1] != kUpperHex[c >> 4] ||
          escaped[j + 2] != kUpperHex[c & 15]) {
        return false;
      }
      j += 3;
    } else {
      if (j >= escaped.size() || escaped[j] != ch) return false;
      ++j;
    }
  }
  return j == escaped.size();
}

// Whether s uses only bytes a path may carry literally (RFC 3986 pchar, plus "/", "[ ]" which
// clients send unescaped, and "%" for escapes that unescape() checks).
bool validEncoded(std::string_view s, Mode mode) {
  return std::all_of(s.begin(), s.end(), [mode](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return contains("!$&'()*+,;=:@[]%", c) || !shouldEscape(c, mode);
  });
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), base::isDigit);
}

Error invalidPort(std::string_view colonPort) {
  return Error("invalid port " + base::quote(colonPort) + " after host");
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // IP literal, RFC 3986 and RFC 6874: "[fe80::1]", "[fe80::1%25en0]", "[fe80::1]:80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Mode::kHost);
      if (!before) return before.takeError();
      auto zoneText = unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zoneText) return zoneText.takeError();
      auto after = unescape(host.substr(close), Mode::kHost);
      if (!after) return after.takeError();
      return *before + *zoneText + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
  }
  return unescape(host, Mode::kHost);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return base::isAlpha(c) || base::isDigit(c) || contains("-._:~!$&'()*+,;=%@", c);
  });
}

Result<void> parseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.takeError();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.takeError();
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return password.takeError();
  }
  url.user = std::string(userinfo);
  url.hasUser = true;
  return {};
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// hasControlByte(), eight bytes at a time.
bool hasControlByteWords(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // A byte below 0x20, or a byte 0x7F (zero after the xor). Exact as to whether there is one.
    uint64_t del = x ^ (kOnes * 0x7F);
    if (((x - kOnes * 0x20) & ~x & kHigh) | ((del - kOnes) & ~del & kHigh)) return true;
  }
  return hasControlByte(s.substr(i));
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// RFC 3986 §3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":". A text whose first
// byte cannot start a scheme, or that meets another byte before ":", has no scheme at all.
Result<SchemeSplit> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (base::isAlpha(c)) continue;
    if (base::isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{{}, raw};
}

// Parses a text without fragment. Errors carry the bare reason; callers add "parse %q: ".
Result<Url> parse(std::string_view raw, bool viaRequest) {
  if (hasControlByte(raw)) return Error("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return Error("empty url");
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = splitScheme(raw);
  if (!split) return split.takeError();
  url.scheme = base::toLowerCopy(split->scheme);
  std::string_view rest = split->rest;

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme (RFC 3986 §3) is kept opaque: "localhost:8000".
      url.opaque = std::string(rest);
      return url;
    }
    if (viaRequest) return Error("invalid URI for request");
    // "127.0.0.1:8000" has no scheme (it starts with a digit); reading "127.0.0.1:8000" as a
    // relative path would hide the mistake, so RFC 3986 §4.2 forbids it.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  bool authorityForm = rest.substr(0, 2) == "//";
  // Without a scheme, "//host/p" is a network-path reference, but a request target "//x" and the
  // text "///x" are paths.
  if (authorityForm && (!url.scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto r = parseAuthority(authority, url); !r) return r.takeError();
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omitHost = true;
  }
  if (auto r = url.setEscapedPath(rest); !r) return r.takeError();
  return url;
}

Error wrap(std::string_view text, const Error& reason) {
  return Error("parse " + base::quote(text) + ": " + reason.message);
}

}  // namespace

std::string escapePath(std::string_view path) { return escape(path, Mode::kPath); }

Result<std::string> unescapePath(std::string_view escaped) {
  return unescape(escaped, Mode::kPath);
}

Result<void> Url::setEscapedPath(std::string_view escaped) {
  auto decoded = unescape(escaped, Mode::kPath);
  if (!decoded) return decoded.takeError();
  path = std::move(*decoded);
  if (escapesTo(path, escaped, Mode::kPath)) {
    rawPath.clear();
  } else {
    rawPath = std::string(escaped);
  }
  return {};
}

std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::kPath)) {
    auto decoded = unescape(rawPath, Mode::kPath);
    if (decoded && *decoded == path) return rawPath;
  }
  if (path == "*") return "*";  // the OPTIONS target, never escaped
  return escapePath(path);
}

std::string_view Url::hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string_view Url::port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return h.substr(colon + 1);
  }
  return {};
}

std::string Url::username() const {
  std::string_view raw = std::string_view(user).substr(0, user.find(':'));
  auto decoded = unescape(raw, Mode::kUserPassword);
  return decoded ? std::move(*decoded) : std::string(raw);
}

std::string Url::password() const {
  size_t colon = user.find(':');
  if (colon == std::string::npos) return {};
  std::string_view raw = std::string_view(user).substr(colon + 1);
  auto decoded = unescape(raw, Mode::kUserPassword);
  return decoded ? std::move(*decoded) : std::string(raw);
}

bool Url::hasPassword() const { return user.find(':') != std::string::npos; }

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!(omitHost && host.empty() && !hasUser)) {
        if (!host.empty() || !path.empty() || hasUser) out += "//";
        if (hasUser) {
          out += user;
          out.push_back('@');
        }
        out += escape(host, Mode::kHost);
      }
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // RFC 3986 §4.2: a relative path whose first segment holds ":" would read as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += escape(fragment, Mode::kFragment);
  }
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view beforeFragment = text.substr(0, hash);
  auto url = parse(beforeFragment, false);
  if (!url) return wrap(beforeFragment, url.error());
  if (hash == std::string_view::npos || hash + 1 == text.size()) return url;
  std::string_view frag = text.substr(hash + 1);
  if (hasControlByte(frag)) return wrap(text, Error("net/url: invalid control character in URL"));
  auto decoded = unescape(frag, Mode::kFragment);
  if (!decoded) return wrap(text, decoded.error());
  url->fragment = std::move(*decoded);
  return url;
}

Result<Url> parseRequestUri(std::string_view target) {
  // One named result on every path, so that it is built in place and never moved.
  Result<Url> url = parse(target, true);
  if (!url) url = wrap(target, url.error());
  return url;
}

Result<void> parseRequestUri(std::string_view target, Url& url) {
  // The origin form "/path?query" whose path needs no escape and whose bytes are no control bytes,
  // nearly every target: read here in one pass. It means what parse() makes of it: no scheme, no
  // authority (a request's "//x" is a path), the path as is, the query after the first "?".
  if (!target.empty() && target[0] == '/') {
    const auto& pathEscape = kShouldEscape[static_cast<int>(Mode::kPath)];
    const size_t n = target.size();
    size_t i = 0;
    while (i < n && !pathEscape[static_cast<unsigned char>(target[i])]) ++i;
    if (i == n || target[i] == '?') {
      size_t q = i;
      if (!hasControlByteWords(target.substr(q))) {
        url.path.assign(target.data(), q);
        url.rawPath.clear();
        if (q + 1 == n && q < n) {
          url.forceQuery = true;  // a lone "?" at the end
        } else if (q < n) {
          url.rawQuery.assign(target.data() + q + 1, n - q - 1);
        }
        return {};
      }
    }
  }
  Result<Url> full = parse(target, true);
  if (!full) return wrap(target, full.error());
  url = std::move(*full);
  return {};
}

Result<Url> parseAuthorityForm(std::string_view target) {
  // RFC 9112 §3.2.3: "host:port". Read as the authority of an absolute URL, so that the host
  // and port rules are those of every other URL.
  std::string absolute = "http://";
  absolute += target;
  auto url = parse(absolute, true);
  if (!url) return wrap(target, url.error());
  url->scheme.clear();
  return url;
}

}  // namespace screenproxy::http
