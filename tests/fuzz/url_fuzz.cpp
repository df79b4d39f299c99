// Fuzzes the URL parser with request targets and backend texts. Beyond not crashing, checks that
// the escaped path the backend would receive always decodes back to the decoded path, and that both
// forms of the request-target parser read the same URL.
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
  auto target = screenproxy::http::parseRequestUri(text);
  if (target.ok()) checkEscapedPath(*target);
  // The in-place form, with its one-pass reading of origin-form targets, agrees on every text.
  screenproxy::http::Url inPlace;
  auto r = screenproxy::http::parseRequestUri(text, inPlace);
  if (r.ok() != target.ok()) std::abort();
  if (!r.ok() && r.error().message != target.error().message) std::abort();
  if (r.ok() && (inPlace.toString() != target->toString() || inPlace.path != target->path ||
                 inPlace.rawPath != target->rawPath || inPlace.rawQuery != target->rawQuery ||
                 inPlace.forceQuery != target->forceQuery || inPlace.host != target->host ||
                 inPlace.scheme != target->scheme || inPlace.opaque != target->opaque ||
                 inPlace.user != target->user || inPlace.hasUser != target->hasUser ||
                 inPlace.omitHost != target->omitHost)) {
    std::abort();
  }
  if (auto u = screenproxy::http::parseUrl(text); u.ok()) {
    checkEscapedPath(*u);
    (void)u->toString();
    (void)u->hostname();
    (void)u->port();
  }
  (void)screenproxy::http::parseAuthorityForm(text);
  return 0;
}
