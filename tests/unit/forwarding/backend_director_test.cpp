#include "forwarding/backend_director.h"

#include <gtest/gtest.h>

#include <string>

namespace screenproxy::forwarding {
namespace {

// The request target the backend receives: escaped path, then the query when there is one or
// when the client's target ended in a lone "?".
std::string targetOf(const http::Url& u) {
  std::string t = u.escapedPath();
  if (!u.rawQuery.empty() || u.forceQuery) t += "?" + u.rawQuery;
  return t;
}

struct Case {
  std::string backend;
  std::string target;    // as the client sent it
  std::string want;      // as the backend receives it
  std::string wantPath;  // decoded path after the join
};

TEST(BackendDirector, JoinsPathsAndQueries) {
  const Case cases[] = {
      {"http://127.0.0.1:8000", "/a/b?x=1", "/a/b?x=1", "/a/b"},
      // Exactly one "/" where the two paths meet.
      {"http://b/base", "/x", "/base/x", "/base/x"},
      {"http://b/base", "/", "/base/", "/base/"},
      {"http://b/base/", "/x", "/base/x", "/base/x"},
      {"http://b/base/", "/", "/base/", "/base/"},
      {"http://b/", "/x", "/x", "/x"},
      {"http://b", "/x", "/x", "/x"},
      {"http://b/base", "http://client.example/x", "/base/x", "/base/x"},
      {"http://b/base", "http://client.example", "/base/", "/base/"},
      // Queries: joined with "&" only when both are present; never decoded or reordered.
      {"http://b/?k=v", "/p?x=1", "/p?k=v&x=1", "/p"},
      {"http://b/?k=v", "/p", "/p?k=v", "/p"},
      {"http://b/", "/p?x=1", "/p?x=1", "/p"},
      {"http://b/?k=v", "/p?k=w", "/p?k=v&k=w", "/p"},
      {"http://b/?k=v", "/p?", "/p?k=v", "/p"},
      {"http://b/", "/p?", "/p?", "/p"},
      {"http://b/", "/p?a;b=1&c=%zz&d=%2", "/p?a;b=1&c=%zz&d=%2", "/p"},
      {"http://b/?z=%41", "/p?y=%42", "/p?z=%41&y=%42", "/p"},
      // Escaped forms reach the backend as sent, on either side of the seam.
      {"http://b", "/a%2Fb", "/a%2Fb", "/a/b"},
      {"http://b/base", "/a%2Fb", "/base/a%2Fb", "/base/a/b"},
      {"http://b/base/", "/a%2Fb", "/base/a%2Fb", "/base/a/b"},
      {"http://b/x%2Fy", "/z", "/x%2Fy/z", "/x/y/z"},
      {"http://b/x%2Fy/", "/", "/x%2Fy/", "/x/y/"},
      // The seam is chosen on the escaped texts: an escaped slash is no slash.
      {"http://b/x%2F", "/z", "/x%2F/z", "/x//z"},
      {"http://b/base", "/a*b", "/base/a*b", "/base/a*b"},
      {"http://b/base", "/caf%c3%a9", "/base/caf%c3%a9", "/base/caf\xC3\xA9"},
      // Nothing normalises the path.
      {"http://b/base", "/a/../b", "/base/a/../b", "/base/a/../b"},
      {"http://b/base", "//x//y", "/base//x//y", "/base//x//y"},
      {"http://b/base", "/a%20b", "/base/a%20b", "/base/a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend + " + " + c.target);
    auto backend = http::parseUrl(c.backend);
    ASSERT_TRUE(backend.ok()) << backend.error().message;
    auto outgoing = http::parseRequestUri(c.target);
    ASSERT_TRUE(outgoing.ok()) << outgoing.error().message;
    backendDirector(*backend, *outgoing);
    EXPECT_EQ(targetOf(*outgoing), c.want);
    EXPECT_EQ(outgoing->path, c.wantPath);
    EXPECT_EQ(outgoing->scheme, backend->scheme);
    EXPECT_EQ(outgoing->host, backend->host);
  }
}

TEST(BackendDirector, TakesSchemeAndHostWithPort) {
  auto backend = http::parseUrl("HTTPS://api.example:8443/v1");
  ASSERT_TRUE(backend.ok());
  auto outgoing = http::parseRequestUri("http://client.example:80/x?q");
  ASSERT_TRUE(outgoing.ok());
  backendDirector(*backend, *outgoing);
  EXPECT_EQ(outgoing->scheme, "https");
  EXPECT_EQ(outgoing->host, "api.example:8443");
  EXPECT_EQ(outgoing->toString(), "https://api.example:8443/v1/x?q");
}

TEST(BackendDirector, BackendWithoutHostLeavesNoHost) {
  // "localhost:8000" reads as the scheme localhost; the transport refuses it later.
  auto backend = http::parseUrl("localhost:8000");
  ASSERT_TRUE(backend.ok());
  auto outgoing = http::parseRequestUri("/x");
  ASSERT_TRUE(outgoing.ok());
  backendDirector(*backend, *outgoing);
  EXPECT_EQ(outgoing->scheme, "localhost");
  EXPECT_EQ(outgoing->host, "");
  EXPECT_EQ(targetOf(*outgoing), "/x");
}

}  // namespace
}  // namespace screenproxy::forwarding
