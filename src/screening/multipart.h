// The decoded multipart/form-data body. Tested in tests/unit/screening/multipart_test.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "http/header_map.h"
#include "http/request.h"
#include "screening/value_list.h"

namespace screenproxy::screening {

struct UploadedFile {
  std::string fileName;  // last path element of the part's file name
  http::HeaderMap headers;
  int64_t size = 0;
  // Content location: in memory (content), or in spillPath at offset.
  std::string content;
  std::string spillPath;
  int64_t offset = 0;
};

struct MultipartForm final : http::RequestAttachment {
  ValueList values;
  std::map<std::string, std::vector<UploadedFile>> files;
  // Removes every spill file an UploadedFile points to; a file already gone is fine.
  ~MultipartForm() override;
};

}  // namespace screenproxy::screening
