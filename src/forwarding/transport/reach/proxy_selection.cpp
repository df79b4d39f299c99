/*
 * Turns the proxy environment variables into a decision for one backend URL: a direct connection,
 * the proxy's URL, or an error. fromEnvironment() fills a ProxySelection, sorting the exclusion
 * items into prefixes, addresses and name suffixes; proxyFor() then reads it without changing it
 * and asks bypasses() before it looks at the proxy's scheme. The list's entries and the backend's
 * host go through the same parseAddress() and asciiHostName(), so that two spellings of one host
 * can compare equal.
 */
#include "forwarding/transport/reach/proxy_selection.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/ascii.h"
#include "base/log.h"

namespace screenproxy::forwarding::transport {

namespace {

bool supportedScheme(std::string_view s) { return s == "http" || s == "https" || s == "socks5"; }

bool plainAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// "host:port" with the port non-empty digits or empty, an IPv6 host in brackets: the host
// (brackets kept) and the port; false when the text is no such pair.
bool splitHostPortEntry(std::string_view text, std::string_view& host, std::string_view& port) {
  // The last colon splits the text. A bare "::1" leaves a host with a colon in it and is rejected,
  // so the caller reads the entry whole; "[::1]:80" gives "[::1]" and "80"; "[::1]" alone is cut
  // inside its brackets, leaves "[:" and is rejected too.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
  } else if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos ||
             host.find(']') != std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace

// Works label by label, so ASCII labels pass through untouched: "Bücher.example" becomes
// "xn--bcher-kva.example". The leading dot of an exclusion suffix survives, since the empty label
// before it counts as plain ASCII.
std::string asciiHostName(std::string_view host) {
  std::string lower = base::toLowerCopy(host);
  if (plainAscii(lower)) return lower;
  std::string out;
  size_t start = 0;
  while (start <= lower.size()) {
    size_t dot = lower.find('.', start);
    if (dot == std::string::npos) dot = lower.size();
    std::string label = lower.substr(start, dot - start);
    if (!plainAscii(label)) {
      char* ascii = nullptr;
      int rc = idn2_to_ascii_8z(label.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
      if (rc != IDN2_OK) {
        ::free(ascii);
        // One label that cannot be converted gives up the whole name, so the result is never half
        // converted.
        return lower;
      }
      label = ascii;
      ::free(ascii);
    }
    out += label;
    if (dot == lower.size()) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

// Edits a copy: the URL passed in keeps its user information, which is still needed to log in to
// the proxy.
std::string redactedProxy(const http::Url& proxy) {
  http::Url shown = proxy;
  shown.user.clear();
  shown.hasUser = false;
  return shown.toString();
}

std::optional<http::Url> ProxySelection::readSetting(std::string_view setting) {
  if (setting.empty()) return std::nullopt;
  auto first = http::parseUrl(setting);
  // Only a supported scheme settles the matter at the first reading; the other cases depend on
  // whether "://" was really written.
  if (first.ok() && supportedScheme(first->scheme)) return std::move(*first);
  // A setting that names its scheme with "://" means that scheme: read with "http://" in front
  // it would name a proxy at the host "<scheme>:" instead (socks4://h:1080 as h-less "socks4").
  // It is kept as written, and an exchange that would use it is refused with a clear text.
  if (first.ok() && !first->scheme.empty() && !first->host.empty() &&
      setting.size() > first->scheme.size() + 3 &&
      base::equalsIgnoreCase(setting.substr(0, first->scheme.size()), first->scheme) &&
      setting.substr(first->scheme.size(), 3) == "://") {
    return std::move(*first);
  }
  auto second = http::parseUrl("http://" + std::string(setting));
  if (second.ok()) return std::move(*second);
  if (first.ok()) return std::move(*first);
  return std::nullopt;
}

// IPv4 is tried first and fills only the first four bytes; the rest stay zero. The v4 flag must be
// compared along with the bytes, because a short IPv4 value and an IPv6 address can share their
// leading bytes.
std::optional<ProxySelection::Address> ProxySelection::parseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    // An IPv4 address in IPv6 form is that IPv4 address.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      std::memset(a.bytes.data() + 4, 0, 12);
      a.v4 = true;
    }
    return a;
  }
  return std::nullopt;
}

void ProxySelection::addExclusions(std::string_view list) {
  base::forEachListItem(
      list, [&](std::string_view item) { addExclusion(item); }, " \t\r\n\v\f");
}

// Tries the forms in a fixed order: "*", prefix, address with an optional port, then name. An item
// ends up in at most one of the three lists, and a malformed one is dropped without a message.
void ProxySelection::addExclusion(std::string_view item) {
  std::string entry = base::toLowerCopy(item);
  if (entry == "*") {
    excludeAll_ = true;
    return;
  }
  // An IP prefix: address "/" bits.
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    auto net = parseAddress(std::string_view(entry).substr(0, slash));
    std::string_view bitsText = std::string_view(entry).substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    bool whole = ec == std::errc() && end == bitsText.data() + bitsText.size();
    // An IPv4 prefix written in IPv6 form counts its bits over 128.
    if (net && whole && bits >= 0) {
      bool mappedForm =
          net->v4 && std::string_view(entry).substr(0, slash).find(':') != std::string_view::npos;
      if (mappedForm) bits -= 96;
      if (bits >= 0 && bits <= (net->v4 ? 32 : 128)) cidrs_.push_back(Cidr{*net, bits});
    }
    // Anything with a slash ends here, valid or not; it is not tried again as a host name.
    return;
  }
  std::string_view host = entry;
  std::string_view port;
  std::string_view h, p;
  if (splitHostPortEntry(entry, h, p)) {
    if (h.empty()) return;  // ":80": no host, malformed
    host = h;
    port = p;
  }
  // Brackets are still present on both paths, "[::1]:80" and plain "[::1]", and inet_pton()
  // accepts neither.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto ip = parseAddress(host)) {
    ips_.push_back(IpEntry{*ip, std::string(port)});
    return;
  }
  if (host.empty()) return;
  std::string name(host);
  // Drops only the star: "*.example.com" becomes ".example.com", which covers the names below the
  // domain but not the domain itself.
  if (name.starts_with("*.")) name.erase(0, 1);
  NameEntry e;
  e.port = std::string(port);
  // A name without a leading dot gets one, so every stored suffix starts at a label boundary;
  // matchesItself remembers that the bare name counts too.
  if (name.front() != '.') {
    e.matchesItself = true;
    name.insert(0, ".");
  }
  e.suffix = asciiHostName(name);
  names_.push_back(std::move(e));
}

ProxySelection ProxySelection::fromEnvironment(const Getenv& getenv) {
  auto either = [&](const char* upper, const char* lower) -> std::string_view {
    const char* v = getenv(upper);
    // A variable that is set but empty counts as unset, so the lower-case spelling is still
    // consulted.
    if (v == nullptr || *v == '\0') v = getenv(lower);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  ProxySelection s;
  s.httpProxy_ = readSetting(either("HTTP_PROXY", "http_proxy"));
  s.httpsProxy_ = readSetting(either("HTTPS_PROXY", "https_proxy"));
  s.addExclusions(either("NO_PROXY", "no_proxy"));
  const char* method = getenv("REQUEST_METHOD");
  // A non-empty REQUEST_METHOD marks a CGI process. There a request header "Proxy:" reaches the
  // program as HTTP_PROXY, so that variable may come from the client and proxyFor() refuses to use
  // it.
  s.cgi_ = method != nullptr && *method != '\0';
  return s;
}

const ProxySelection& ProxySelection::process() {
  static std::once_flag once;
  static ProxySelection* selection = nullptr;
  std::call_once(once, [] {
    // The object is never deleted, so the reference handed out stays valid even while static
    // objects are destroyed at exit.
    selection =
        new ProxySelection(fromEnvironment([](const char* name) { return std::getenv(name); }));
  });
  return *selection;
}

// The fixed local cases come first, then "*", then the lists; the first match decides. An entry
// without a port matches every port, one with a port only that text. The host must come without
// brackets, since parseAddress() does not strip them.
bool ProxySelection::bypasses(std::string_view rawHost, std::string_view port) const {
  // Only the name as written in lower case: another spelling goes by the exclusion list.
  if (rawHost == "localhost") return true;
  std::optional<Address> ip = parseAddress(rawHost);
  if (ip) {
    bool loopback = ip->v4 ? ip->bytes[0] == 127
                           : std::all_of(ip->bytes.begin(), ip->bytes.end() - 1,
                                         [](uint8_t b) { return b == 0; }) &&
                                 ip->bytes[15] == 1;
    if (loopback) return true;
  }
  if (excludeAll_) return true;
  if (ip) {
    for (const Cidr& c : cidrs_) {
      if (c.net.v4 != ip->v4) continue;
      int full = c.bits / 8;
      int rest = c.bits % 8;
      if (std::memcmp(c.net.bytes.data(), ip->bytes.data(), static_cast<size_t>(full)) != 0) {
        continue;
      }
      if (rest != 0) {
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
        if ((c.net.bytes[full] & mask) != (ip->bytes[full] & mask)) continue;
      }
      return true;
    }
    for (const IpEntry& e : ips_) {
      if (e.ip.v4 == ip->v4 && e.ip.bytes == ip->bytes && (e.port.empty() || e.port == port)) {
        return true;
      }
    }
  }
  const std::string host = asciiHostName(rawHost);
  for (const NameEntry& e : names_) {
    // The suffix ".example.com" matches "a.example.com" but not "badexample.com", because the dot
    // is part of it. "example.com" itself matches only through the second test, which cuts the dot
    // off.
    bool match = host.ends_with(e.suffix) ||
                 (e.matchesItself && host == std::string_view(e.suffix).substr(1));
    if (match && (e.port.empty() || e.port == port)) return true;
  }
  return false;
}

base::Result<std::optional<http::Url>> ProxySelection::proxyFor(const http::Url& backend) const {
  bool https = backend.scheme == "https";
  const std::optional<http::Url>& proxy = https ? httpsProxy_ : httpProxy_;
  // Stands before the exclusion check, so in a CGI process an http backend fails even when its
  // host is excluded. https backends are not affected.
  if (!https && proxy && cgi_) {
    return base::Error(
        "refusing to use the http proxy setting (HTTP_PROXY) in a CGI environment "
        "(REQUEST_METHOD is set)");
  }
  if (!proxy) return std::optional<http::Url>();
  std::string port(backend.port());
  // Exclusion entries compare ports as text, so a URL without a port needs its scheme's default
  // filled in for an entry such as "example.com:443" to match.
  if (port.empty()) port = https ? "443" : "80";
  if (bypasses(backend.hostname(), port)) return std::optional<http::Url>();
  // Checked last, so a proxy with an unsupported scheme does no harm to backends that are reached
  // directly.
  if (!supportedScheme(proxy->scheme)) {
    std::string shown = redactedProxy(*proxy);
    return base::Error(base::formatMessage(
        "proxy %s has the unsupported scheme %q: only http, https and socks5 proxies are spoken to",
        {shown, proxy->scheme}));
  }
  return proxy;
}

}  // namespace screenproxy::forwarding::transport
