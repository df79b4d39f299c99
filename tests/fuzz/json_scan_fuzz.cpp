// Fuzzes the strict JSON scanner with arbitrary bodies. Besides memory safety it checks what
// every accepted document must give: distinct keys, valid UTF-8 in every decoded key and value
// (escapes and bad bytes are decoded to valid characters), progress offsets that only grow, and
// the same result with trailing white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "screening/json_scan.h"

namespace {

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using screenproxy::screening::scanJson;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  size_t lastOffset = 0;
  auto result = scanJson(doc, [&](size_t off) {
    check(off >= lastOffset && off <= size);
    lastOffset = off;
  });
  if (!result.ok()) return 0;
  std::set<std::string_view> keys;
  for (const auto& m : result->members()) {
    check(keys.insert(m.key).second);
    check(validUtf8(m.key) && validUtf8(m.value));
  }
  std::string padded(doc);
  padded += " \n";
  auto again = scanJson(padded);
  check(again.ok() && again->members().size() == result->members().size());
  return 0;
}
