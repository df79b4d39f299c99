// The URL record and our own parser for it: the backend URL given on the command line and the
// request targets of incoming requests. Error texts have the form
//   parse "<text>": <reason>
// with the text written as by base::quote. Tested in tests/unit/http/url_test.cpp.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace screenproxy::http {

struct Url {
  std::string scheme;  // in lower case (schemes are case-insensitive)
  std::string opaque;  // for "scheme:opaque" forms without "//"
  std::string user;    // user information as written (not used for forwarding)
  bool hasUser = false;
  std::string host;         // host or host:port, decoded; IPv6 literals keep their brackets
  bool omitHost = false;    // "scheme:/path": a scheme and a rooted path but no "//"
  std::string path;         // decoded path
  std::string rawPath;      // escaped form, only when it differs from escapePath(path)
  bool forceQuery = false;  // the target ended in a lone "?"
  std::string rawQuery;     // the text after the first "?", without the fragment
  std::string fragment;

  // The escaped path: rawPath when it is a valid encoding of path, else escapePath(path).
  std::string escapedPath() const;
  // Sets path from an escaped text, keeping rawPath only when it differs from the standard
  // encoding. Fails on a malformed escape.
  base::Result<void> setEscapedPath(std::string_view escaped);
  // The host without the port (IPv6 without brackets) and the port text (may be empty).
  std::string_view hostname() const;
  std::string_view port() const;
  // The user name and password of the user information, decoded ("" when absent).
  std::string username() const;
  std::string password() const;
  bool hasPassword() const;
  // The whole URL as text.
  std::string toString() const;
};

// Parses a URL or a relative reference (used for the backend text and proxy settings).
base::Result<Url> parseUrl(std::string_view text);

// Parses the request target of a request line (origin form "/p?q", absolute form, "*"). A request
// target has no fragment: a "#" is part of the path or the query.
base::Result<Url> parseRequestUri(std::string_view target);
// The same, into url, which must be as default-constructed; on failure url holds nothing of use.
base::Result<void> parseRequestUri(std::string_view target, Url& url);

// Parses the authority form of a CONNECT target ("host:port") as the authority of an absolute
// URL; the result has no scheme.
base::Result<Url> parseAuthorityForm(std::string_view target);

// The standard percent-encoding of a decoded path.
std::string escapePath(std::string_view path);

// Reverses percent-encoding; "+" stays "+". Fails on a malformed escape.
base::Result<std::string> unescapePath(std::string_view escaped);

}  // namespace screenproxy::http
