// Fuzzes the URL parser with request targets and backend texts. Beyond not crashing, checks that
// the escaped path the backend would receive always decodes back to the decoded path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/url.h"

namespace {

void checkEscapedPath(const screenproxy::http::Url& u) {
  std::string escaped = u.escapedPath();
  if (u.path == "*") return;  // sent as is
  auto decoded = screenproxy::http::unescapePath(escaped);
  if (!decoded.ok() || *decoded != u.path) std::abort();
  screenproxy::http::Url again;
  if (!again.setEscapedPath(escaped).ok() || again.path != u.path) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = screenproxy::http::parseRequestUri(text); u.ok()) checkEscapedPath(*u);
  if (auto u = screenproxy::http::parseUrl(text); u.ok()) {
    checkEscapedPath(*u);
    (void)u->toString();
    (void)u->hostname();
    (void)u->port();
  }
  (void)screenproxy::http::parseAuthorityForm(text);
  return 0;
}
