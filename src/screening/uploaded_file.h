// One file part of a decoded multipart/form-data body. Kept apart from multipart.h so that the
// decoder over bytes needs no part of the request machinery. Tested with the decoder in
// tests/unit/screening/form_data_test.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"

namespace screenproxy::screening {

struct UploadedFile {
  std::string fileName;  // last path element of the part's file name
  // The last path elements of the other file names that readers of the part take from its
  // Content-Disposition (content_disposition.h), each different from fileName; usually none.
  std::vector<std::string> otherFileNames;
  http::HeaderMap headers;
  int64_t size = 0;
  // Content location: in memory (content), or in spillPath at offset.
  std::string content;
  std::string spillPath;
  int64_t offset = 0;
  // In-memory content that was taken undecoded stays where the captured body holds it instead of
  // being copied into content: contentView is valid while contentOwner lives.
  std::string_view contentView;
  std::shared_ptr<const void> contentOwner;

  bool inMemory() const { return spillPath.empty(); }
  // The in-memory content, wherever it sits; empty for a spilled file.
  std::string_view memoryContent() const { return contentOwner ? contentView : content; }
};

}  // namespace screenproxy::screening
