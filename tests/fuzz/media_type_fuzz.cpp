// Fuzzes the media-type reader and what is read with it: any text must be read without a crash;
// a clean result must be a well-formed type with lower-case parameter names; a Content-Type that
// selects a body source must read cleanly; a part's Content-Disposition that is not refused
// gives a text reading or at least one file name, none of them empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screening/body_sources.h"
#include "screening/content_disposition.h"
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
  using namespace screenproxy::screening;
  BodySelection selection = selectBodySource(input);
  if (selection.source == BodySource::kJson || selection.source == BodySource::kForm) {
    if (!mt.ok()) std::abort();
  }
  if ((selection.source == BodySource::kRefused) == selection.refusal.empty()) std::abort();
  DispositionReading part = readContentDisposition(input, true);
  if (part.refusal.empty()) {
    if (!mt.ok()) std::abort();
    if (!part.text && part.fileNames.empty()) std::abort();
    for (const std::string& name : part.fileNames) {
      if (name.empty()) std::abort();
    }
  }
  for (const auto& [name, value] : mt.params) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
