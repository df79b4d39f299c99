/*
 * Masks secrets in a request target in one pass: appendMaskedTarget splits the query into pairs,
 * isSecretParameterName judges each name before an "=", and both use decodeComponent, one to get
 * the name, the other to count the value's bytes.
 */
#include "admin/secret_names.h"

#include "admin/json_text.h"
#include "base/secret_fields.h"

namespace screenproxy::admin {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one url-encoded component byte by byte: calls put(byte) for each decoded byte.
template <typename Put>
void decodeComponent(std::string_view in, const Put& put) {
  // Each byte is decoded once: "%2B" gives 2 * 16 + 11 = 43, a "+" that does not become a space. A
  // "%" without two hex digits after it is passed on as it stands.
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      put(' ');
    } else if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 &&
               hexValue(in[i + 2]) >= 0) {
      put(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
      i += 2;
    } else {
      put(c);
    }
  }
}

}  // namespace

bool isSecretParameterName(std::string_view encodedName) {
  thread_local std::string name;
  name.clear();
  decodeComponent(encodedName, [](char c) { name.push_back(c); });
  const bool secret = base::isSecretFieldName(name);
  if (name.capacity() > 256) std::string().swap(name);  // a huge name's copy is not kept
  return secret;
}

void appendMaskedTarget(std::string& out, std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    out.append(target);
    return;
  }
  out.append(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  while (true) {
    size_t end = 0;  // the next "&" or ";" (find_first_of would search the set per byte)
    while (end < query.size() && query[end] != '&' && query[end] != ';') ++end;
    // npos marks the last pair: substr then takes all that is left, and the loop ends after it.
    if (end == query.size()) end = std::string_view::npos;
    std::string_view pair = query.substr(0, end);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && isSecretParameterName(pair.substr(0, eq))) {
      size_t length = 0;
      // Only counted, never stored. If p is judged secret, "/a?p=a%20b;x=1" becomes "/a?p=<3
      // bytes>;x=1".
      decodeComponent(pair.substr(eq + 1), [&length](char) { ++length; });
      out.append(pair.substr(0, eq + 1)).append("<");
      appendDecimal(out, length);
      out.append(" bytes>");
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) break;
    out.push_back(query[end]);
    query.remove_prefix(end + 1);
  }
}

}  // namespace screenproxy::admin
