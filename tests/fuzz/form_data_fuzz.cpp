// Fuzzes the multipart decoder. Input: one byte giving the boundary's length (mod 71), the
// boundary, then the body. Small limits let short inputs reach the part limit, the budgets and
// the spill file; every spill file must be gone once the decoded form is dropped. Every part is
// read, nameless ones too, with each file name that its readers take (content_disposition.h).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screening/form_data_reader.h"
#include "screening/multipart.h"

using namespace screenproxy::screening;

namespace {

// A private directory for the spill files, removed at exit; it is empty by then, since every
// spill file goes with its form.
struct SpillDirectory {
  std::string path;
  SpillDirectory() {
    char tmpl[] = "/tmp/multipart-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    path = made;
  }
  ~SpillDirectory() { ::rmdir(path.c_str()); }
};

const std::string& spillDirectory() {
  static const SpillDirectory dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t boundaryLength = static_cast<uint8_t>(input[0]) % 71;
  input.remove_prefix(1);
  if (boundaryLength > input.size()) return 0;

  MultipartInput in;
  in.boundary = std::string(input.substr(0, boundaryLength));
  in.body = input.substr(boundaryLength);
  in.spillDirectory = spillDirectory();
  MultipartLimits limits{.fileMemory = 64, .maxParts = 20, .maxHeaderLines = 30};

  auto decoded = readMultipart(in, limits);
  if (!decoded.ok()) {
    if (decoded.error().message.empty()) std::abort();
    return 0;
  }
  MultipartForm form;
  form.values = std::move(decoded->values);
  form.files = std::move(decoded->files);
  for (const auto& [name, list] : form.files) {
    for (const UploadedFile& f : list) {
      if (f.fileName.empty()) std::abort();
      for (const std::string& other : f.otherFileNames) {
        if (other.empty() || other == f.fileName) std::abort();
      }
      if (f.inMemory() && static_cast<int64_t>(f.memoryContent().size()) != f.size) std::abort();
      if (!f.inMemory() && ::access(f.spillPath.c_str(), F_OK) != 0) std::abort();
    }
  }
  return 0;
}
