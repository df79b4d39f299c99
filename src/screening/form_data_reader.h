// The multipart/form-data decoder over a whole body held as bytes (RFC 2046 section 5.1,
// RFC 7578): delimiter lines, part header blocks, quoted-printable contents, form names and file
// names, the limits of one body and the spill file for large uploads. It reads nothing but the
// given bytes, apart from writing the spill file. Tested in tests/unit/screening/form_data_test.cpp
// and fuzzed by tests/fuzz/form_data_fuzz.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "screening/uploaded_file.h"
#include "screening/value_list.h"

namespace screenproxy::screening {

inline constexpr int64_t kFileMemoryAllowance = int64_t{32} << 20;  // 32 MiB
inline constexpr int64_t kFormMemoryExtra = int64_t{10} << 20;      // budget = allowance + 10 MiB
inline constexpr int64_t kMaxParts = 1000;
inline constexpr int64_t kMaxHeaderLines = 10000;
// Longest line, line end included, read while looking for a delimiter.
inline constexpr size_t kMaxDelimiterLine = 4096;
inline constexpr size_t kSpillCopyBuffer = 32 * 1024;

inline constexpr std::string_view kMessageTooLarge = "multipart: message too large";
inline constexpr std::string_view kBoundaryEmpty = "multipart: boundary is empty";

struct MultipartLimits {
  int64_t fileMemory = kFileMemoryAllowance;
  int64_t maxParts = kMaxParts;
  int64_t maxHeaderLines = kMaxHeaderLines;
};

struct MultipartInput {
  std::string_view body;
  std::string boundary;
  // When set, it keeps body alive, and undecoded in-memory file contents refer to body instead
  // of being copied (UploadedFile::contentView).
  std::shared_ptr<const void> bodyOwner;
  // Told, as the decoder walks on, that the bytes before an offset will not be looked at again.
  std::function<void(uint64_t)> releaseBefore;
  // Directory of the spill file.
  std::string spillDirectory;
};

struct DecodedMultipart {
  ValueList values;
  std::map<std::string, std::vector<UploadedFile>> files;
};

// Decodes the whole body. On failure nothing is returned and the spill file, if one was made, is
// already removed; on success the spill file stays, closed, for the caller to remove.
base::Result<DecodedMultipart> readMultipart(const MultipartInput& input,
                                             const MultipartLimits& limits = {});

// The last path element of a file name: trailing "/" removed, then what follows the last "/";
// "/" when nothing but slashes was given. Only "/" separates.
std::string lastPathElement(std::string_view name);

}  // namespace screenproxy::screening
