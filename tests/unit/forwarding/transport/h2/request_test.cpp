/*
 * Checks the header list that H2RequestHead builds from an http::Request, in both content and
 * order. A table pairs requests with the exact text expected. list() derives the body framing and
 * the gzip choice from the same request, runs build() and flattens the result, so one string
 * comparison also catches a field that is extra, missing or out of place.
 */
#include "forwarding/transport/h2/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forwarding/transport/gzip_rule.h"

namespace screenproxy::forwarding::transport {
namespace {

// The URL's host and the Host value differ on purpose, so the expected :authority shows which of
// the two was used.
http::Request request(std::string method, std::string path, std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.url.scheme = "https";
  r.url.host = "127.0.0.1:8443";
  r.url.path = std::move(path);
  r.url.rawQuery = std::move(query);
  r.host = "example.test";
  r.contentLength = 0;
  return r;
}

// The list as "name: value" lines, names lower-cased as the session sends them.
std::string list(const http::Request& r) {
  H2RequestHead h;
  h.build(r, bodyFraming(r), transportRequestsGzip(r));
  std::string out;
  for (size_t i = 0; i < h.size(); ++i) {
    std::string name(h.name(i));
    // std::tolower is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += name + ": " + std::string(h.value(i)) + "\n";
  }
  return out;
}

// Expected lists start with the four pseudo-fields, since HTTP/2 requires them before regular
// ones; an added gzip or content-length comes last.
TEST(H2RequestHead, Table) {
  struct Case {
    const char* name;
    http::Request req;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto r = request("GET", "/a/b", "x=1");
    r.header.add("User-Agent", "");
    r.header.add("Accept", "*/*");
    cases.push_back({"plain GET: pseudo-fields first, empty User-Agent sends none, gzip asked", r,
                     ":method: GET\n:scheme: https\n:authority: example.test\n:path: /a/b?x=1\n"
                     "accept: */*\naccept-encoding: gzip\n"});
  }
  {
    auto r = request("GET", "");
    r.host = "";
    // With rawQuery empty, only this flag yields the question mark: path "" becomes "/", then
    // "/?".
    r.url.forceQuery = true;
    r.header.add("Accept-Encoding", "br");
    cases.push_back({"no Host value: the URL's host; lone slash; a forced empty query", r,
                     ":method: GET\n:scheme: https\n:authority: 127.0.0.1:8443\n:path: /?\n"
                     "accept-encoding: br\n"});
  }
  {
    auto r = request("GET", "/c");
    r.header.add("Connection", "keep-alive");
    r.header.add("Keep-Alive", "timeout=5");
    r.header.add("Proxy-Connection", "keep-alive");
    r.header.add("Upgrade", "h2c");
    r.header.add("Host", "other.test");
    r.header.add("Transfer-Encoding", "chunked");
    // The trailers member is found behind another coding and with a parameter, and goes out bare.
    r.header.add("TE", "gzip, trailers;q=1");
    r.header.add("X-Upper", "Kept As Is");
    // An empty value is still sent but does not count as a choice of coding, so gzip is added as a
    // second field.
    r.header.add("Accept-Encoding", "");
    cases.push_back({"connection-specific fields left out, te only as trailers", r,
                     ":method: GET\n:scheme: https\n:authority: example.test\n:path: /c\n"
                     "te: trailers\nx-upper: Kept As Is\naccept-encoding: \naccept-encoding: "
                     "gzip\n"});
  }
  {
    auto r = request("GET", "/d");
    r.header.add("TE", "gzip");
    r.header.add("User-Agent", "first");
    r.header.add("User-Agent", "second");
    r.header.add("Range", "bytes=0-1");
    cases.push_back({"te without trailers is dropped; first User-Agent only; a range asks no gzip",
                     r,
                     ":method: GET\n:scheme: https\n:authority: example.test\n:path: /d\n"
                     "user-agent: first\nrange: bytes=0-1\n"});
  }
  {
    auto r = request("POST", "/e");
    // The 99 must not reach the list: the length comes from r.contentLength, here 0. The GET cases
    // have 0 too and send no length.
    r.header.add("Content-Length", "99");
    r.header.add("Accept-Encoding", "identity");
    cases.push_back({"POST without a body declares 0, whatever the map said", r,
                     ":method: POST\n:scheme: https\n:authority: example.test\n:path: /e\n"
                     "accept-encoding: identity\ncontent-length: 0\n"});
  }
  {
    auto r = request("PUT", "/f");
    r.contentLength = 12345;
    r.header.add("Trailer", "X-Sum");
    r.header.add("Accept-Encoding", "identity");
    cases.push_back({"a declared length is sent; Trailer left out", r,
                     ":method: PUT\n:scheme: https\n:authority: example.test\n:path: /f\n"
                     "accept-encoding: identity\ncontent-length: 12345\n"});
  }
  {
    auto r = request("POST", "/g");
    // An empty optional means the length is unknown, unlike the 0 that request() sets, which a
    // POST declares.
    r.contentLength.reset();
    r.header.add("Accept-Encoding", "identity");
    cases.push_back({"a body of undeclared length gets no length field", r,
                     ":method: POST\n:scheme: https\n:authority: example.test\n:path: /g\n"
                     "accept-encoding: identity\n"});
  }
  {
    auto r = request("HEAD", "/h");
    r.url.scheme = "HTTP";
    cases.push_back({"HEAD asks no gzip; the scheme in lower case", r,
                     ":method: HEAD\n:scheme: http\n:authority: example.test\n:path: /h\n"});
  }
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the case name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(list(c.req), c.want) << c.name;
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
