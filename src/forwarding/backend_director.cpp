// backendDirector: the rewrite that points every admitted request at the backend. Tested in
// tests/unit/forwarding/backend_director_test.cpp.
#include "forwarding/backend_director.h"

#include <string>
#include <string_view>

namespace screenproxy::forwarding {
namespace {

enum class Seam { kDropOneSlash, kAddSlash, kConcatenate };

// How two paths meet so that exactly one "/" stands between them.
Seam seamOf(std::string_view left, std::string_view right) {
  bool leftSlash = !left.empty() && left.back() == '/';
  bool rightSlash = !right.empty() && right.front() == '/';
  if (leftSlash && rightSlash) return Seam::kDropOneSlash;
  if (!leftSlash && !rightSlash) return Seam::kAddSlash;
  return Seam::kConcatenate;
}

std::string join(std::string_view left, std::string_view right, Seam seam) {
  std::string out;
  out.reserve(left.size() + right.size() + 1);
  out.append(left);
  switch (seam) {
    case Seam::kDropOneSlash:
      // The seam was chosen on the escaped texts; a decoded side may then lack the slash.
      if (!right.empty() && right.front() == '/') right.remove_prefix(1);
      break;
    case Seam::kAddSlash:
      out.push_back('/');
      break;
    case Seam::kConcatenate:
      break;
  }
  out.append(right);
  return out;
}

}  // namespace

void backendDirector(const http::Url& backend, http::Url& outgoing) {
  outgoing.scheme = backend.scheme;
  outgoing.host = backend.host;

  if (backend.rawPath.empty() && outgoing.rawPath.empty()) {
    // A backend without a path leaves a rooted path as it is (the usual case: nothing to build).
    bool unchanged = backend.path.empty() && !outgoing.path.empty() && outgoing.path.front() == '/';
    if (!unchanged) {
      outgoing.path = join(backend.path, outgoing.path, seamOf(backend.path, outgoing.path));
    }
  } else {
    // An escaped form such as /a%2Fb must reach the backend as sent, so the seam is chosen on
    // the escaped texts and both the decoded and the escaped paths are joined alike.
    std::string left = backend.escapedPath();
    std::string right = outgoing.escapedPath();
    Seam seam = seamOf(left, right);
    outgoing.path = join(backend.path, outgoing.path, seam);
    outgoing.rawPath = join(left, right, seam);
    // Keep the form only where it says something the standard encoding would not.
    if (outgoing.rawPath == http::escapePath(outgoing.path)) outgoing.rawPath.clear();
  }

  if (backend.rawQuery.empty()) return;  // the request's own query, as it is
  if (outgoing.rawQuery.empty()) {
    outgoing.rawQuery = backend.rawQuery;
  } else {
    outgoing.rawQuery = backend.rawQuery + "&" + outgoing.rawQuery;
  }
}

}  // namespace screenproxy::forwarding
