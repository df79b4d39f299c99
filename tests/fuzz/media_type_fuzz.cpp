// Fuzzes the media-type reader: any text must be read without a crash, and a clean result must
// be a well-formed type with lower-case parameter names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screening/media_type.h"

using screenproxy::screening::isTokenChar;
using screenproxy::screening::MediaType;
using screenproxy::screening::readMediaType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  MediaType mt = readMediaType(input);
  if (mt.ok()) {
    if (mt.type.empty() || mt.type != mt.declaredType) std::abort();
  }
  if (mt.parameterFault() && !mt.params.empty()) std::abort();
  int slashes = 0;
  for (char c : mt.declaredType) {
    if (c == '/') {
      ++slashes;
    } else if (!isTokenChar(c) || (c >= 'A' && c <= 'Z')) {
      std::abort();
    }
  }
  if (slashes > 1) std::abort();
  for (const auto& [name, value] : mt.params) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
