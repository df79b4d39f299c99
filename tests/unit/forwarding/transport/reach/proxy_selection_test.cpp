// Proxy selection from the environment: which variable wins, the two readings of a setting, the
// exclusion list in each of its forms, the CGI guard and the refusal of unknown schemes.
#include "forwarding/transport/reach/proxy_selection.h"

#include <gtest/gtest.h>

#include <map>

namespace screenproxy::forwarding::transport {
namespace {

using Env = std::map<std::string, std::string>;

ProxySelection select(const Env& env) {
  return ProxySelection::fromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

http::Url url(std::string_view text) {
  auto u = http::parseUrl(text);
  EXPECT_TRUE(u.ok()) << text;
  return *u;
}

// The proxy chosen for backend, as text ("" for direct, "error: ..." for a refusal).
std::string chosen(const ProxySelection& s, std::string_view backend) {
  auto r = s.proxyFor(url(backend));
  if (!r.ok()) return "error: " + r.error().message;
  return *r ? (*r)->toString() : "";
}

TEST(ProxySelection, WhichVariableWins) {
  struct Case {
    Env env;
    const char* backend;
    const char* proxy;
  } cases[] = {
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
       "http://b.test",
       "http://upper:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}}, "http://b.test", "http://lower:1"},
      {{{"http_proxy", "http://lower:1"}}, "http://b.test", "http://lower:1"},
      {{{"HTTPS_PROXY", "http://s:1"}, {"https_proxy", "http://t:1"}},
       "https://b.test",
       "http://s:1"},
      {{{"https_proxy", "http://t:1"}}, "https://b.test", "http://t:1"},
      // Each scheme has its own setting.
      {{{"HTTP_PROXY", "http://p:1"}}, "https://b.test", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "http://b.test", ""},
      {{}, "http://b.test", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(select(c.env), c.backend), c.proxy) << c.backend;
}

TEST(ProxySelection, TwoReadingsOfASetting) {
  struct Case {
    const char* setting;
    const char* read;  // "" when ignored
  } cases[] = {
      {"http://proxy.test:3128", "http://proxy.test:3128"},
      {"https://proxy.test", "https://proxy.test"},
      {"socks5://proxy.test:1080", "socks5://proxy.test:1080"},
      {"proxy.test:3128", "http://proxy.test:3128"},  // no scheme: read as http
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"user:pw@proxy.test:8080", "http://user:pw@proxy.test:8080"},
      {"", ""},
      {"%zz", ""},                             // neither reading reads
      {"ftp://p.test:21", "ftp://p.test:21"},  // kept: refused when used
      {"socks4://p.test:1080", "socks4://p.test:1080"},
  };
  for (const auto& c : cases) {
    auto u = ProxySelection::readSetting(c.setting);
    EXPECT_EQ(u ? u->toString() : "", c.read) << c.setting;
  }
}

TEST(ProxySelection, NeverProxied) {
  auto s = select({{"HTTP_PROXY", "http://p.test:1"}, {"HTTPS_PROXY", "http://p.test:1"}});
  for (const char* backend :
       {"http://localhost:8000", "http://127.0.0.1", "http://127.9.9.9:80", "http://[::1]:8080",
        "http://[::ffff:127.0.0.1]", "https://localhost"}) {
    EXPECT_EQ(chosen(s, backend), "") << backend;
  }
  // Only "localhost" as written: another spelling is an ordinary name.
  EXPECT_EQ(chosen(s, "http://LOCALHOST"), "http://p.test:1");
  EXPECT_EQ(chosen(s, "http://10.0.0.1"), "http://p.test:1");
}

TEST(ProxySelection, ExclusionList) {
  struct Case {
    const char* noProxy;
    const char* backend;
    bool direct;
  } cases[] = {
      {"*", "http://any.test", true},
      {"other.test, *", "http://any.test", true},
      // IP prefixes, at their edges.
      {"10.0.0.0/8", "http://10.255.255.255", true},
      {"10.0.0.0/8", "http://11.0.0.0", false},
      {"192.168.1.0/25", "http://192.168.1.127", true},
      {"192.168.1.0/25", "http://192.168.1.128", false},
      {"2001:db8::/32", "http://[2001:db8:ffff::1]", true},
      {"2001:db8::/32", "http://[2001:db9::1]", false},
      {"10.0.0.0/8", "http://ten.test", false},  // a prefix matches addresses only
      // Addresses, with and without a port.
      {"192.0.2.7", "http://192.0.2.7:8080", true},
      {"192.0.2.7", "http://192.0.2.8", false},
      {"192.0.2.7:8080", "http://192.0.2.7:8080", true},
      {"192.0.2.7:8080", "http://192.0.2.7", false},
      {"192.0.2.7:80", "http://192.0.2.7", true},  // http's default port
      {"[2001:db8::1]:443", "https://[2001:db8::1]", true},
      {"[2001:db8::1]:443", "https://[2001:db8::1]:8443", false},
      {"2001:db8::1", "http://[2001:db8::1]:81", true},
      // Names: the name itself and its subdomains, or subdomains only.
      {"example.com", "http://example.com", true},
      {"example.com", "http://api.example.com", true},
      {"example.com", "http://badexample.com", false},
      {".example.com", "http://api.example.com", true},
      {".example.com", "http://example.com", false},
      {"*.example.com", "http://api.example.com", true},
      {"*.example.com", "http://example.com", false},
      {"example.com:8080", "http://example.com:8080", true},
      {"example.com:8080", "http://example.com", false},
      {"example.com:443", "https://example.com", true},
      // Trimmed and lower-cased; empty entries ignored.
      {" , EXAMPLE.com ,", "http://Api.Example.COM", true},
      // International names in their ASCII form, on either side.
      {"bücher.example", "http://xn--bcher-kva.example", true},
      {"xn--bcher-kva.example", "http://bücher.example", true},
      {"bücher.example", "http://buecher.example", false},
  };
  for (const auto& c : cases) {
    auto s = select({{"HTTP_PROXY", "http://p.test:1"},
                     {"HTTPS_PROXY", "http://p.test:1"},
                     {"NO_PROXY", c.noProxy}});
    EXPECT_EQ(chosen(s, c.backend).empty(), c.direct) << c.noProxy << " / " << c.backend;
  }
  // The lower-case variable is read when the upper-case one is empty or missing.
  auto lower = select({{"HTTP_PROXY", "http://p.test:1"}, {"no_proxy", "b.test"}});
  EXPECT_EQ(chosen(lower, "http://b.test"), "");
}

TEST(ProxySelection, CgiGuardRefusesTheHttpProxyOnly) {
  auto s = select({{"HTTP_PROXY", "http://p.test:1"},
                   {"HTTPS_PROXY", "http://p.test:1"},
                   {"REQUEST_METHOD", "GET"}});
  EXPECT_TRUE(chosen(s, "http://b.test").starts_with("error: refusing to use"));
  // Checked before the exclusions, as for every http backend.
  EXPECT_TRUE(chosen(s, "http://127.0.0.1").starts_with("error: refusing to use"));
  EXPECT_EQ(chosen(s, "https://b.test"), "http://p.test:1");
  EXPECT_EQ(
      chosen(select({{"HTTP_PROXY", "http://p.test:1"}, {"REQUEST_METHOD", ""}}), "http://b.test"),
      "http://p.test:1");
  EXPECT_EQ(chosen(select({{"REQUEST_METHOD", "GET"}}), "http://b.test"), "");
}

TEST(ProxySelection, UnknownSchemeRefusedWithoutTheSecret) {
  auto s = select({{"HTTP_PROXY", "ftp://user:s3cr3t-pw@p.test:21"}});
  std::string text = chosen(s, "http://b.test");
  EXPECT_TRUE(text.starts_with("error: proxy ftp://p.test:21 has the unsupported scheme \"ftp\""))
      << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(redactedProxy(url("http://user:s3cr3t-pw@p.test:3128")), "http://p.test:3128");
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
