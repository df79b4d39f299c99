// Which outgoing proxy, if any, carries the exchanges with a backend: read once per process from
// HTTP_PROXY / http_proxy, HTTPS_PROXY / https_proxy, NO_PROXY / no_proxy and REQUEST_METHOD, at
// the first exchange that asks (concurrent first exchanges wait for it). Tested in
// tests/unit/forwarding/transport/reach/proxy_selection_test.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/url.h"

namespace screenproxy::forwarding::transport {

class ProxySelection {
 public:
  using Getenv = std::function<const char*(const char*)>;

  // Reads the settings through getenv (the process environment by default).
  static ProxySelection fromEnvironment(const Getenv& getenv);

  // The process-wide selection, made from the environment at the first call; later changes to
  // the environment have no effect.
  static const ProxySelection& process();

  // The proxy for an exchange with backend (an http or https URL): none for a direct connection,
  // or the proxy's URL (its user information included: the caller keeps it out of every text it
  // shows). Fails for an http backend while the CGI guard is on and an http proxy is set, and for
  // a proxy whose scheme is neither http, https nor socks5.
  base::Result<std::optional<http::Url>> proxyFor(const http::Url& backend) const;

  // Reads one proxy setting: as a URL, then, when that fails or its scheme is neither http, https
  // nor socks5, again with "http://" in front; the second reading wins when it succeeds, else the
  // first when it succeeded; none when neither did (or the setting is empty). A setting that
  // names another scheme with "://" and a host keeps its first reading (see proxyFor()).
  static std::optional<http::Url> readSetting(std::string_view setting);

  // True when no proxy is used for the backend host (as written in its URL, an IPv6 address
  // without brackets) and port: "localhost", loopback addresses, and what the exclusion list
  // matches (names compared lower-cased, international names in their ASCII form).
  bool bypasses(std::string_view rawHost, std::string_view port) const;

 private:
  struct Address {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
  };
  struct Cidr {
    Address net;
    int bits = 0;
  };
  struct IpEntry {
    Address ip;
    std::string port;
  };
  struct NameEntry {
    std::string suffix;  // with its leading "."
    std::string port;
    bool matchesItself = false;  // "example.com" (not ".example.com" or "*.example.com")
  };

  static std::optional<Address> parseAddress(std::string_view text);
  void addExclusions(std::string_view list);
  void addExclusion(std::string_view item);  // one item of the list, trimmed and not empty

  std::optional<http::Url> httpProxy_;
  std::optional<http::Url> httpsProxy_;
  bool cgi_ = false;
  bool excludeAll_ = false;
  std::vector<Cidr> cidrs_;
  std::vector<IpEntry> ips_;
  std::vector<NameEntry> names_;
};

// A host name in its ASCII form for comparison: lower-cased, each label that is not plain ASCII
// converted to its IDNA form ("xn--..."); unchanged when the conversion fails.
std::string asciiHostName(std::string_view host);

// The proxy URL as it may be shown: without its user information.
std::string redactedProxy(const http::Url& proxy);

}  // namespace screenproxy::forwarding::transport
