/*
 * Pins down how hop-by-hop header handling treats token lists, upgrade requests, field removal,
 * host and port splitting, and the X-Forwarded-For chain. Most tests walk a table of inputs and
 * expected results, so a new edge case is usually one more row. The removal tests instead build a
 * header map, strip it in place and compare what is left. Each test makes its own data, so they
 * share no state and can run in any order.
 */
#include "forwarding/hop_by_hop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace screenproxy::forwarding {
namespace {

// Fields are added in the order given and repeated names are passed on as separate adds, which the
// tests with two Connection or two Upgrade fields rely on.
http::HeaderMap headerOf(std::vector<std::pair<std::string, std::string>> fields) {
  http::HeaderMap h;
  for (auto& [n, v] : fields) h.add(n, v);
  return h;
}

// Renders each field as "name: value", not just its name, so a comparison also catches a changed
// value or a changed order.
std::vector<std::string> namesOf(const http::HeaderMap& h) {
  std::vector<std::string> out;
  for (const auto& f : h.fields()) out.push_back(f.name + ": " + f.value);
  return out;
}

// The value is cut at commas, each piece loses its surrounding spaces and tabs, and the whole
// piece is compared without regard to ASCII case. So "keep-alive, Upgrade" yields "keep-alive" and
// "Upgrade", and the second matches "upgrade". Empty pieces, as in ",,", match nothing here.
TEST(TokenRule, Table) {
  struct Case {
    const char* value;
    const char* word;
    bool match;
  } cases[] = {
      {"trailers", "trailers", true},
      {"deflate, trailers", "trailers", true},
      {" \ttrailers\t ", "trailers", true},
      {"TRAILERS", "trailers", true},
      {"trailers;q=1", "trailers", false},  // a token is the whole piece
      {"trailer", "trailers", false},
      {"trailerss", "trailers", false},
      {"", "trailers", false},
      {",,", "trailers", false},
      {"keep-alive, Upgrade", "upgrade", true},
      {"up grade", "upgrade", false},
      // 0x80 and above matches nothing, even where a case fold would make it equal.
      {"upgrad\xc3\xa9", "upgrad\xc3\xa9", false},
      {"a\x80", "a\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenListContains(c.value, c.word), c.match) << c.value << " / " << c.word;
  }
}

TEST(TokenRule, AnyValueOfTheFieldMatches) {
  // The wanted token sits in the second field, under a differently cased name, so a lookup that
  // stopped at the first "Te" would see only "deflate" and fail.
  auto h = headerOf({{"Te", "deflate"}, {"te", "gzip, trailers"}});
  EXPECT_TRUE(headerHasToken(h, "TE", "trailers"));
  EXPECT_FALSE(headerHasToken(h, "Te", "chunked"));
}

// An empty result means no upgrade. With two Upgrade fields the first one wins, giving "h2c" and
// not "x". The value comes back unfiltered, tab included, so rejecting odd bytes is left to
// isPrintableAscii.
TEST(UpgradeType, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  } cases[] = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, "websocket"},
      {{{"Connection", "keep-alive, upgrade"}, {"Upgrade", "h2c"}, {"Upgrade", "x"}}, "h2c"},
      {{{"Upgrade", "websocket"}}, ""},   // not named in Connection
      {{{"Connection", "Upgrade"}}, ""},  // no Upgrade field
      {{{"Connection", "close"}, {"Upgrade", "ws"}}, ""},
      {{{"Connection", "Upgrade"}, {"Upgrade", "a\tb"}}, "a\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(upgradeType(headerOf(c.fields)), c.want);
  // The accepted range includes space and tilde; tab, 0x7f and bytes from 0x80 up fail. An empty
  // string passes, so this check alone does not show that a type is present.
  EXPECT_TRUE(isPrintableAscii("websocket/13 x~"));
  EXPECT_TRUE(isPrintableAscii(""));
  EXPECT_FALSE(isPrintableAscii("a\tb"));
  EXPECT_FALSE(isPrintableAscii("a\x7f"));
  EXPECT_FALSE(isPrintableAscii("caf\xc3\xa9"));
}

TEST(RemoveHopByHop, ListAndConnectionNamedFields) {
  // Both Connection fields count: the first names X-Debug, the second X-Other amid tabs, a line
  // break and empty pieces. "x-other" must still go despite its different case.
  auto h = headerOf({{"Connection", "close, X-Debug"},
                     {"Connection", " \tX-Other\r\n ,, "},
                     {"X-Debug", "1"},
                     {"x-other", "2"},
                     {"Proxy-Connection", "keep-alive"},
                     {"Keep-Alive", "timeout=5"},
                     {"Proxy-Authenticate", "Basic"},
                     {"Proxy-Authorization", "Basic eA=="},
                     {"Te", "trailers"},
                     {"Trailer", "X-T"},
                     {"Transfer-Encoding", "chunked"},
                     {"Upgrade", "websocket"},
                     {"Accept", "*/*"},
                     {"X-Forwarded-Proto", "https"},
                     {"Forwarded", "for=1.2.3.4"}});
  removeHopByHopFields(h);
  EXPECT_EQ(namesOf(h), (std::vector<std::string>{"Accept: */*", "X-Forwarded-Proto: https",
                                                  "Forwarded: for=1.2.3.4"}));
}

// Being named in Connection is enough to remove a field that otherwise stays. An address appended
// to X-Forwarded-For before the removal would be lost in this case, so the order of the two steps
// matters.
TEST(RemoveHopByHop, ConnectionNamingAnEndToEndField) {
  auto h = headerOf({{"Connection", "X-Forwarded-For"}, {"X-Forwarded-For", "10.0.0.1"}});
  removeHopByHopFields(h);
  EXPECT_TRUE(h.empty());
}

// The colon is required, but the host or the port may be empty. Brackets are stripped from the
// host, and a bare IPv6 address is refused because its last colon could belong to the address.
TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"192.0.2.7:50000", true, "192.0.2.7", "50000"},
      {"[2001:db8::1]:443", true, "2001:db8::1", "443"},
      {"host:", true, "host", ""},
      {":80", true, "", "80"},
      {"192.0.2.7", false, "", ""},
      {"2001:db8::1", false, "", ""},  // needs brackets
      {"[2001:db8::1]", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string_view host;
    std::string_view port;
    // A wrong verdict ends the test here, before host and port are compared.
    ASSERT_EQ(splitHostPort(c.in, host, port), c.ok) << c.in;
    // For refused input the outputs are not checked, so the empty strings in those rows promise
    // nothing about them.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

TEST(ForwardedFor, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    const char* remote;
    std::vector<std::string> want;
  } cases[] = {
      {"none yet", {}, "192.0.2.7:50000", {"192.0.2.7"}},
      {"two fields joined",
       {"198.51.100.1", "203.0.113.9"},
       "192.0.2.7:50000",
       {"198.51.100.1, 203.0.113.9, 192.0.2.7"}},
      {"one empty value", {""}, "192.0.2.7:50000", {", 192.0.2.7"}},
      {"ipv6 without brackets", {}, "[2001:db8::1]:443", {"2001:db8::1"}},
      {"unsplittable address leaves it alone", {"10.0.0.1"}, "nonsense", {"10.0.0.1"}},
      {"empty address leaves it alone", {}, "", {}},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    h.add("Accept", "*/*");
    // Added in lower case but read back below in mixed case, so the append has to find existing
    // fields whatever their case.
    for (const auto& v : c.existing) h.add("x-forwarded-for", v);
    appendForwardedFor(h, c.remote);
    // One entry per field, so the count is checked too: two existing fields must end up as a
    // single joined one, and an empty list means no field was created.
    std::vector<std::string> got;
    for (auto v : h.values("X-Forwarded-For")) got.emplace_back(v);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace screenproxy::forwarding
