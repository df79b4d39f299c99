/*
 * Ties spilled upload files to the form's lifetime: once it is destroyed, their paths are no
 * longer usable.
 */
#include "screening/multipart.h"

#include <set>

#include "screening/temp_file.h"

namespace screenproxy::screening {

MultipartForm::~MultipartForm() {
  // Uploads with the same spill path collapse into one entry, so each path is unlinked once.
  std::set<std::string> paths;
  for (const auto& [name, list] : files) {
    for (const UploadedFile& f : list) {
      if (!f.spillPath.empty()) paths.insert(f.spillPath);
    }
  }
  for (const std::string& path : paths) unlinkQuietly(path);
}

}  // namespace screenproxy::screening
