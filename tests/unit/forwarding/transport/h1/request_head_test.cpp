#include "forwarding/transport/h1/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forwarding/transport/gzip_rule.h"

namespace screenproxy::forwarding::transport {
namespace {

http::Request request(std::string method, std::string path, std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.url.scheme = "http";
  r.url.host = "127.0.0.1:8000";
  r.url.path = std::move(path);
  r.url.rawQuery = std::move(query);
  r.host = "example.test";
  r.contentLength = 0;
  return r;
}

std::string head(const http::Request& r) {
  std::string out;
  appendRequestHead(out, r, bodyFraming(r), transportRequestsGzip(r));
  return out;
}

TEST(RequestHead, Table) {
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
    cases.push_back({"plain GET, empty User-Agent sends none, gzip asked", r,
                     "GET /a/b?x=1 HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
                     "Accept-Encoding: gzip\r\n\r\n"});
  }
  {
    auto r = request("GET", "");
    r.host = "";
    r.protoMinor = 0;
    r.header.add("User-Agent", "curl/8");
    r.header.add("Accept-Encoding", "br");
    cases.push_back({"HTTP/1.0 without Host gets the URL's host; lone slash", r,
                     "GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: curl/8\r\n"
                     "Accept-Encoding: br\r\n\r\n"});
  }
  {
    auto r = request("GET", "/ua");
    r.header.add("User-Agent", "");
    r.header.add("Accept-Encoding", "br");
    r.header.add("User-Agent", "second");
    cases.push_back({"only the first User-Agent value counts, and it is empty", r,
                     "GET /ua HTTP/1.1\r\nHost: example.test\r\nAccept-Encoding: br\r\n\r\n"});
  }
  {
    auto r = request("GET", "/p");
    r.url.forceQuery = true;
    r.header.add("Range", "bytes=0-1");
    cases.push_back({"lone question mark kept; Range stops gzip", r,
                     "GET /p? HTTP/1.1\r\nHost: example.test\r\nRange: bytes=0-1\r\n\r\n"});
  }
  {
    auto r = request("HEAD", "/p");
    cases.push_back({"HEAD asks for no gzip", r, "HEAD /p HTTP/1.1\r\nHost: example.test\r\n\r\n"});
  }
  {
    auto r = request("POST", "/form");
    r.header.add("Accept-Encoding", "gzip");
    r.header.add("Content-Length", "99");
    r.header.add("Transfer-Encoding", "chunked");
    r.header.add("Trailer", "X-T");
    r.header.add("Host", "other");
    cases.push_back({"bodiless POST gets Content-Length 0; framing fields replaced", r,
                     "POST /form HTTP/1.1\r\nHost: example.test\r\nAccept-Encoding: gzip\r\n"
                     "Content-Length: 0\r\n\r\n"});
  }
  {
    auto r = request("PUT", "/x");
    r.contentLength = 12345;
    r.header.add("Accept-Encoding", "identity");
    cases.push_back({"declared length", r,
                     "PUT /x HTTP/1.1\r\nHost: example.test\r\nAccept-Encoding: identity\r\n"
                     "Content-Length: 12345\r\n\r\n"});
  }
  {
    auto r = request("POST", "/up");
    r.contentLength.reset();
    r.header.add("Accept-Encoding", "identity");
    cases.push_back({"undeclared length goes chunked", r,
                     "POST /up HTTP/1.1\r\nHost: example.test\r\nAccept-Encoding: identity\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"});
  }
  {
    auto r = request("DELETE", "/a%2Fb");
    r.url.path = "/a/b";
    r.url.rawPath = "/a%2Fb";
    r.header.add("Accept-Encoding", "");
    cases.push_back({"escaped path; empty Accept-Encoding still asks for gzip", r,
                     "DELETE /a%2Fb HTTP/1.1\r\nHost: example.test\r\nAccept-Encoding: \r\n"
                     "Accept-Encoding: gzip\r\n\r\n"});
  }
  for (const auto& c : cases) EXPECT_EQ(head(c.req), c.want) << c.name;
}

TEST(RequestHead, ThroughAnHttpProxy) {
  auto r = request("GET", "/a/b", "x=1");
  r.header.add("Accept-Encoding", "br");
  std::string out;
  ViaProxy via;
  appendRequestHead(out, r, bodyFraming(r), false, &via);
  EXPECT_EQ(out,
            "GET http://127.0.0.1:8000/a/b?x=1 HTTP/1.1\r\nHost: example.test\r\n"
            "Accept-Encoding: br\r\n\r\n");
  out.clear();
  r.url.path.clear();
  via.proxyAuthorization = basicAuthorization("Aladdin", "open sesame");
  appendRequestHead(out, r, bodyFraming(r), false, &via);
  EXPECT_EQ(
      out,
      "GET http://127.0.0.1:8000/?x=1 HTTP/1.1\r\nHost: example.test\r\n"
      "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nAccept-Encoding: br\r\n\r\n");
  EXPECT_EQ(basicAuthorization("", ""), "Basic Og==");
}

TEST(RequestHead, ExpectContinue) {
  auto r = request("POST", "/");
  r.header.add("Expect", "100-Continue");
  EXPECT_FALSE(expectsContinue(r, bodyFraming(r)));  // no body
  r.contentLength = 5;
  EXPECT_TRUE(expectsContinue(r, bodyFraming(r)));
  r.protoMinor = 0;
  EXPECT_FALSE(expectsContinue(r, bodyFraming(r)));  // HTTP/1.0
}

TEST(RequestHead, Idempotent) {
  auto r = request("POST", "/");
  EXPECT_FALSE(isIdempotent(r));
  r.header.add("X-Idempotency-Key", "k");
  EXPECT_TRUE(isIdempotent(r));
  for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE"})
    EXPECT_TRUE(isIdempotent(request(m, "/")));
  EXPECT_FALSE(isIdempotent(request("get", "/")));  // methods compare with exact case
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
