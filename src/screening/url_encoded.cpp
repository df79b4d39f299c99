#include "screening/url_encoded.h"

#include "base/ascii.h"

namespace screenproxy::screening {

void unescapeFormComponent(std::string_view in, std::string& out) {
  // Written through a pointer: the result is never longer than the input, and a push_back per
  // byte cost several times the decoding itself.
  size_t start = out.size();
  out.resize(start + in.size());
  char* w = out.data() + start;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < in.size() && base::isHexDigit(in[i + 1]) &&
               base::isHexDigit(in[i + 2])) {
      c = static_cast<char>(base::hexValue(in[i + 1]) * 16 + base::hexValue(in[i + 2]));
      i += 2;
    }
    *w++ = c;
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

ValueList decodeUrlEncoded(std::string_view text) {
  ValueList list;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name;
    std::string value;
    unescapeFormComponent(pair.substr(0, eq), name);
    if (eq != std::string_view::npos) unescapeFormComponent(pair.substr(eq + 1), value);
    list.add(std::move(name), std::move(value));
  }
  return list;
}

}  // namespace screenproxy::screening
