/*
 * Feeds URL texts to the parser from tables and compares the split fields, or the error message
 * letter for letter. Three entry points are covered: parseUrl for general references,
 * parseRequestUri for request targets and parseAuthorityForm for a bare host and port. The path
 * tests follow the link between the decoded path and its kept escaped form, which escapedPath()
 * weighs against each other. A randomized test holds the two overloads of parseRequestUri to the
 * same answers. The last tests cover the accessors that split or decode host and user, and
 * toString() as the inverse of parsing.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace screenproxy::http {
namespace {

// A row names just the fields it expects to be filled. The defaults make expectFields check the
// rest for empty or false, so a part that lands in the wrong field fails too. Designated
// initializers must follow the declaration order, so moving a field here means reordering the
// rows.
struct Fields {
  std::string scheme = {};
  std::string opaque = {};
  std::string user = {};
  std::string host = {};
  std::string path = {};
  std::string rawPath = {};
  std::string rawQuery = {};
  bool forceQuery = false;
  std::string fragment = {};
  bool omitHost = false;
};

struct ParseCase {
  std::string input;
  Fields want;
};

void expectFields(const Url& u, const Fields& w) {
  EXPECT_EQ(u.scheme, w.scheme);
  EXPECT_EQ(u.opaque, w.opaque);
  EXPECT_EQ(u.user, w.user);
  // Presence is derived from the text, so a row cannot express user information that is present
  // but empty.
  EXPECT_EQ(u.hasUser, !w.user.empty());
  EXPECT_EQ(u.host, w.host);
  EXPECT_EQ(u.path, w.path);
  EXPECT_EQ(u.rawPath, w.rawPath);
  EXPECT_EQ(u.rawQuery, w.rawQuery);
  EXPECT_EQ(u.forceQuery, w.forceQuery);
  EXPECT_EQ(u.fragment, w.fragment);
  EXPECT_EQ(u.omitHost, w.omitHost);
}

TEST(ParseUrl, Accepts) {
  const ParseCase cases[] = {
      {"http://127.0.0.1:8000", {.scheme = "http", .host = "127.0.0.1:8000"}},
      {"http://example.com/", {.scheme = "http", .host = "example.com", .path = "/"}},
      {"HTTPS://Example.COM/a?b=c#frag",
       {.scheme = "https",
        .host = "Example.COM",
        .path = "/a",
        .rawQuery = "b=c",
        .fragment = "frag"}},
      // Backend texts that parse although they name no host.
      {"localhost:8000", {.scheme = "localhost", .opaque = "8000"}},
      {"", {}},
      {"mailto:a@b", {.scheme = "mailto", .opaque = "a@b"}},
      // Escaped forms: kept only when they differ from the standard encoding.
      {"http://h/a%2Fb", {.scheme = "http", .host = "h", .path = "/a/b", .rawPath = "/a%2Fb"}},
      {"http://h/a%20b", {.scheme = "http", .host = "h", .path = "/a b"}},
      {"http://h/a+b;c,d", {.scheme = "http", .host = "h", .path = "/a+b;c,d"}},
      // Queries: everything after the first "?"; a lone final "?" is remembered.
      {"http://h/p?", {.scheme = "http", .host = "h", .path = "/p", .forceQuery = true}},
      {"http://h/p?a?", {.scheme = "http", .host = "h", .path = "/p", .rawQuery = "a?"}},
      {"http://h/p?k=%zz;x", {.scheme = "http", .host = "h", .path = "/p", .rawQuery = "k=%zz;x"}},
      {"http://h/#a%20b", {.scheme = "http", .host = "h", .path = "/", .fragment = "a b"}},
      // Authority: user information, IPv6 literals with zones, non-ASCII escapes.
      {"http://user:pa%20ss@h:81/",
       {.scheme = "http", .user = "user:pa%20ss", .host = "h:81", .path = "/"}},
      {"http://[fe80::1%25en0]:8080/",
       {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/"}},
      {"http://[::1]/", {.scheme = "http", .host = "[::1]", .path = "/"}},
      {"http://h%C3%A9/", {.scheme = "http", .host = "h\xC3\xA9", .path = "/"}},
      {"http://h:/", {.scheme = "http", .host = "h:", .path = "/"}},
      // References without a scheme.
      {"//host/p", {.host = "host", .path = "/p"}},
      {"///p", {.path = "///p"}},
      {"/rel/path", {.path = "/rel/path"}},
      {"a/b:c", {.path = "a/b:c"}},
      {"http:/p", {.scheme = "http", .path = "/p", .omitHost = true}},
      {"*", {.path = "*"}},
  };
  for (const auto& c : cases) {
    // Names the input in failures raised inside expectFields too, whose own lines are the same for
    // the whole table.
    SCOPED_TRACE(c.input);
    auto u = parseUrl(c.input);
    // Must come before *u is read. A failed ASSERT leaves the test body, so the first rejected
    // input also ends the table.
    ASSERT_TRUE(u.ok()) << u.error().message;
    expectFields(*u, c.want);
  }
}

struct ErrorCase {
  std::string input;
  std::string message;
};

// The messages are raw strings, so a control byte in the input is expected back as visible text:
// the single byte 0x01 becomes the four characters \x01. A bad escape is quoted from its percent
// sign with at most two characters after it, hence "%zz", "%4" and "%" for ever shorter tails.
TEST(ParseUrl, RejectsWithExactText) {
  const ErrorCase cases[] = {
      {"127.0.0.1:8000",
       R"(parse "127.0.0.1:8000": first path segment in URL cannot contain colon)"},
      {":8000", R"(parse ":8000": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
      {"http://h/a\x01", R"(parse "http://h/a\x01": net/url: invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"http://h\n/", R"(parse "http://h\n/": net/url: invalid control character in URL)"},
      {"http://h:80x/", R"(parse "http://h:80x/": invalid port ":80x" after host)"},
      {"http://h:-1/", R"(parse "http://h:-1/": invalid port ":-1" after host)"},
      {"http://h x/", R"(parse "http://h x/": invalid character " " in host name)"},
      {"http://h{x}/", R"(parse "http://h{x}/": invalid character "{" in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      // A host may escape only bytes of 0x80 and above (and "%25" before an IPv6 zone).
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      // The text before the fragment is quoted for faults there, the whole text for faults in
      // the fragment.
      {"1.2.3.4:80#x", R"(parse "1.2.3.4:80": first path segment in URL cannot contain colon)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://h/#a\tb", R"(parse "http://h/#a\tb": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parseUrl(c.input);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message, c.message);
  }
}

struct EscapedCase {
  std::string escaped;   // as it arrived
  std::string path;      // decoded
  std::string rawPath;   // kept escaped form
  std::string expected;  // escapedPath()
};

// setEscapedPath fills path and, if the standard encoding of path differs from the input, rawPath.
// escapedPath() then returns rawPath if it is usable and encodes path otherwise. With "/a b" the
// standard form is "/a%20b", so the raw text is stored, but its literal space rules it out and
// "/a%20b" comes back. With "/a%3Fb" the encoding of "/a?b" equals the input, so nothing extra is
// stored.
TEST(EscapedPath, KeepsOnlyValidNonStandardForms) {
  const EscapedCase cases[] = {
      {"/a%2Fb", "/a/b", "/a%2Fb", "/a%2Fb"},
      {"/a%20b", "/a b", "", "/a%20b"},
      {"/caf%C3%A9", "/caf\xC3\xA9", "", "/caf%C3%A9"},
      // Lower-case hex and needless escapes are sent as they came.
      {"/caf%c3%a9", "/caf\xC3\xA9", "/caf%c3%a9", "/caf%c3%a9"},
      {"/%7e", "/~", "/%7e", "/%7e"},
      // Bytes allowed in a path but escaped by the standard encoding stay literal.
      {"/a*b", "/a*b", "/a*b", "/a*b"},
      {"/a[b]", "/a[b]", "/a[b]", "/a[b]"},
      // A raw form holding bytes no path may carry literally is not used.
      {"/a b", "/a b", "/a b", "/a%20b"},
      {"/a#b", "/a#b", "/a#b", "/a%23b"},
      {"/a%3Fb", "/a?b", "", "/a%3Fb"},
      {"/a/../b//c", "/a/../b//c", "", "/a/../b//c"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    Url u;
    ASSERT_TRUE(u.setEscapedPath(c.escaped).ok());
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawPath, c.rawPath);
    EXPECT_EQ(u.escapedPath(), c.expected);
  }
}

// Code may assign path without clearing rawPath. Here rawPath still holds "/a%2Fb", which decodes
// to "/a/b" and not to "/x", so escapedPath() passes it over and encodes the new path.
TEST(EscapedPath, IgnoresRawPathThatNoLongerMatches) {
  Url u;
  ASSERT_TRUE(u.setEscapedPath("/a%2Fb").ok());
  u.path = "/x";
  EXPECT_EQ(u.escapedPath(), "/x");
  // A lone "*" comes out literally even with no rawPath to support it, although the standard
  // encoding escapes the star in "/a*b".
  Url star;
  star.path = "*";
  EXPECT_EQ(star.escapedPath(), "*");
}

TEST(EscapedPath, SetFailsOnMalformedEscapeAndKeepsUrl) {
  Url u;
  ASSERT_TRUE(u.setEscapedPath("/ok").ok());
  auto r = u.setEscapedPath("/a%g1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, R"(invalid URL escape "%g1")");
  // The earlier path survives, so a failed call does not leave a half-decoded one behind.
  EXPECT_EQ(u.path, "/ok");
}

// The input is decoded text, so a percent sign becomes "%25"; passing text that is already escaped
// would escape it twice. Bytes are encoded one at a time with upper-case hex digits, so the two
// bytes of a UTF-8 letter give two escapes.
TEST(EscapePath, StandardEncoding) {
  EXPECT_EQ(escapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  EXPECT_EQ(escapePath("/\xC3\xA9\x01"), "/%C3%A9%01");
  EXPECT_EQ(escapePath("/a+b:c@d;e,f=g&h$-_.~"), "/a+b:c@d;e,f=g&h$-_.~");
}

TEST(UnescapePath, PlusStaysAndBadEscapesFail) {
  // The length is given because the result ends in a NUL byte, at which a plain C string would
  // stop: a, +, b, + and NUL make 5 bytes. The plus sign is not turned into a space, as form
  // decoding would do.
  EXPECT_EQ(*unescapePath("a+b%2B%00"), std::string("a+b+\0", 5));
  EXPECT_EQ(unescapePath("%zz").error().message, R"(invalid URL escape "%zz")");
  EXPECT_EQ(unescapePath("ab%").error().message, R"(invalid URL escape "%")");
}

// In "/p#f?x" the "#" stays in the path, and because the standard encoding would write it as
// "%23", rawPath keeps the literal form.
TEST(ParseRequestUri, Accepts) {
  const ParseCase cases[] = {
      {"/a%2Fb?x=1", {.path = "/a/b", .rawPath = "/a%2Fb", .rawQuery = "x=1"}},
      {"/p?", {.path = "/p", .forceQuery = true}},
      {"/p?a=1?b", {.path = "/p", .rawQuery = "a=1?b"}},
      {"/p?a;b=%zz", {.path = "/p", .rawQuery = "a;b=%zz"}},
      // No fragment in a request target: "#" belongs to the path or the query.
      {"/p#f?x", {.path = "/p#f", .rawPath = "/p#f", .rawQuery = "x"}},
      {"/p?x#y", {.path = "/p", .rawQuery = "x#y"}},
      {"/a/../b", {.path = "/a/../b"}},
      // "//x" in origin form is a path, not an authority.
      {"//x/y", {.path = "//x/y"}},
      {"http://h:8080/p?q", {.scheme = "http", .host = "h:8080", .path = "/p", .rawQuery = "q"}},
      {"http://h", {.scheme = "http", .host = "h"}},
      {"*", {.path = "*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parseRequestUri(c.input);
    ASSERT_TRUE(u.ok()) << u.error().message;
    expectFields(*u, c.want);
  }
}

// Stricter than parseUrl, which accepts both the empty text and "a/b": a target here has to begin
// with a slash, carry a scheme or be "*".
TEST(ParseRequestUri, RejectsWithExactText) {
  const ErrorCase cases[] = {
      {"", R"(parse "": empty url)"},
      {"a/b", R"(parse "a/b": invalid URI for request)"},
      {"?x", R"(parse "?x": invalid URI for request)"},
      {"/a\r\nX: y", R"(parse "/a\r\nX: y": net/url: invalid control character in URL)"},
      {"/%zz", R"(parse "/%zz": invalid URL escape "%zz")"},
      {"http://h x/", R"(parse "http://h x/": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parseRequestUri(c.input);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message, c.message);
  }
}

// The in-place form reads origin-form targets by a one-pass path of its own; it must agree with
// the general parser on every target, errors included.
TEST(ParseRequestUri, InPlaceFormAgreesWithTheGeneralParser) {
  // Repeated entries are weights: the single slash fills 3 of the 29 places. Neighbouring pieces
  // can also join into new syntax, as "%", "0" and "a" make the valid escape "%0a".
  const std::string alphabet[] = {"/",        "/",   "/",   "?",        "?", "a", "Z",    "0",
                                  "-",        "+",   "=",   "&",        ";", ":", "@",    "~",
                                  "%",        "%41", "%2f", "%zz",      "#", " ", "\x01", "\x7f",
                                  "\xc3\xa9", "[",   "*",   "http://h", "//"};
  // A fixed seed gives the same targets on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The product wraps modulo 2^32, which is well defined for unsigned values. The low bits of
    // such a generator repeat after short cycles, so the upper 16 are returned.
    return seed >> 16;
  };
  for (int i = 0; i < 20000; ++i) {
    // About three targets in four start with a slash; the others start with whatever piece is
    // drawn, and are empty if none is.
    std::string target = next() % 4 ? "/" : "";
    for (unsigned n = next() % 8; n > 0; --n) target += alphabet[next() % std::size(alphabet)];
    SCOPED_TRACE(target);
    auto want = parseRequestUri(target);
    Url got;
    auto r = parseRequestUri(target, got);
    // Both results must agree before either is opened: the code below reads both errors or both
    // values.
    ASSERT_EQ(r.ok(), want.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, want.error().message);
      continue;
    }
    // Equal text does not prove equal fields: a rawPath of "/a%20b" and an empty one give the same
    // escapedPath(). The fields are therefore compared one by one as well.
    EXPECT_EQ(got.toString(), want->toString());
    EXPECT_EQ(got.scheme, want->scheme);
    EXPECT_EQ(got.opaque, want->opaque);
    EXPECT_EQ(got.user, want->user);
    EXPECT_EQ(got.hasUser, want->hasUser);
    EXPECT_EQ(got.host, want->host);
    EXPECT_EQ(got.omitHost, want->omitHost);
    EXPECT_EQ(got.path, want->path);
    EXPECT_EQ(got.rawPath, want->rawPath);
    EXPECT_EQ(got.forceQuery, want->forceQuery);
    EXPECT_EQ(got.rawQuery, want->rawQuery);
    EXPECT_EQ(got.fragment, want->fragment);
  }
}

// The general parser would take the text before the colon for a scheme, as it does with
// "localhost:8000". This form has no scheme or path, so the whole text is the host.
TEST(ParseAuthorityForm, HostAndPortOnly) {
  auto u = parseAuthorityForm("example.com:443");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "");
  EXPECT_EQ(u->host, "example.com:443");
  EXPECT_EQ(u->path, "");
  EXPECT_EQ(parseAuthorityForm("[::1]:443")->host, "[::1]:443");
  EXPECT_EQ(parseAuthorityForm("h:x").error().message,
            R"(parse "h:x": invalid port ":x" after host)");
}

// Colons inside brackets belong to the address, so "[::1]" has no port, and hostname() drops the
// brackets. "h:" and "h" both report an empty port; the difference remains visible in host alone.
TEST(Url, HostnameAndPort) {
  struct Case {
    std::string host, hostname, port;
  };
  const Case cases[] = {
      {"h:80", "h", "80"},         {"h", "h", ""},       {"h:", "h", ""},
      {"[::1]:443", "::1", "443"}, {"[::1]", "::1", ""}, {"", "", ""},
  };
  for (const auto& c : cases) {
    Url u;
    u.host = c.host;
    EXPECT_EQ(u.hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.port(), c.port) << c.host;
  }
}

TEST(Url, UserInformationDecoded) {
  // The user part is split at its literal colon, and the halves are decoded separately: "a%40b"
  // gives "a@b" and "p%3Aw" gives "p:w". The escaped colon is thus data and not a separator.
  auto u = parseUrl("http://a%40b:p%3Aw@h/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->username(), "a@b");
  EXPECT_TRUE(u->hasPassword());
  EXPECT_EQ(u->password(), "p:w");
  auto noPassword = parseUrl("http://a@h/");
  EXPECT_EQ(noPassword->username(), "a");
  EXPECT_FALSE(noPassword->hasPassword());
}

// The texts are picked so that decoded fields alone could not rebuild them: "/a%2Fb" needs
// rawPath, "/p?" needs forceQuery and "http:/p" needs omitHost. The zone's "%" has to be written
// as "%25" again.
TEST(Url, ToStringRoundTrips) {
  const std::string texts[] = {
      "http://u:p@h:8/a%2Fb?q=1#f",
      "http://[fe80::1%25en0]:8080/x",
      "http://h/p?",
      "http:/p",
      "localhost:8000",
      "//h/p",
      "/a*b",
      "",
  };
  for (const auto& t : texts) {
    auto u = parseUrl(t);
    ASSERT_TRUE(u.ok()) << t;
    EXPECT_EQ(u->toString(), t);
  }
  Url relative;
  // Written bare, "a:b" would read back as scheme "a" with opaque text "b". The "./" in front
  // keeps the colon out of the first segment.
  relative.path = "a:b";
  EXPECT_EQ(relative.toString(), "./a:b");
}

}  // namespace
}  // namespace screenproxy::http
