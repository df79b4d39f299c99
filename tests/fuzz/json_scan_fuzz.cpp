// Fuzzes the JSON scanner with arbitrary bodies, in every reading the JSON source makes of them
// (json_readings.h: UTF-8, the encoding the first bytes tell, and those of a UTF-16 or UTF-32
// charset). Besides memory safety it checks what every accepted document must give: distinct
// keys, valid UTF-8 in every decoded value and in every key but one that stands for its raw bytes
// (behind 0xFF), progress offsets that only grow, and the same result with trailing white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "screening/json_readings.h"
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

void scanOne(std::string_view doc) {
  using screenproxy::screening::scanJson;
  size_t lastOffset = 0;
  auto result = scanJson(doc, [&](size_t off) {
    check(off >= lastOffset && off <= doc.size());
    lastOffset = off;
  });
  if (!result.ok()) return;
  std::set<std::string_view> keys;
  for (const auto& m : result->members()) {
    check(keys.insert(m.key).second);
    check(validUtf8(m.value));
    check(validUtf8(m.key) || m.key.starts_with('\xFF'));
  }
  std::string padded(doc);
  padded += " \n";
  auto again = scanJson(padded);
  check(again.ok() && again->members().size() == result->members().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace screenproxy::screening;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static const std::string kCharsets[] = {"utf-16", "UTF-32"};
  std::string transcoded;
  for (const std::string* charset :
       {static_cast<const std::string*>(nullptr), &kCharsets[0], &kCharsets[1]}) {
    JsonReadings readings = jsonReadings(body, charset);
    check(readings.refusal.empty() && readings.count >= 1 &&
          readings.encodings[0] == JsonEncoding::kUtf8);
    for (size_t i = 0; i < readings.count; ++i) {
      scanOne(jsonReadingText(body, readings.encodings[i], transcoded));
    }
  }
  return 0;
}
