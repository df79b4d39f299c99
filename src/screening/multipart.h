// The decoded multipart/form-data body. Tested in tests/unit/screening/form_data_test.cpp.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "http/request.h"
#include "screening/uploaded_file.h"
#include "screening/value_list.h"

namespace screenproxy::screening {

struct MultipartForm final : http::RequestAttachment {
  ValueList values;
  std::map<std::string, std::vector<UploadedFile>> files;
  // Removes every spill file an UploadedFile points to; a file already gone is fine.
  ~MultipartForm() override;
};

}  // namespace screenproxy::screening
