// Temporary files of one request: the capture file of a large body and the spill file of large
// multipart uploads. Both live in TMPDIR (or /tmp when it is unset or empty), are created
// exclusively with mode 0600 under a name made of a prefix and a random 32-bit number, and are
// removed when their request is done with them. Tested in tests/unit/screening/temp_file_test.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace screenproxy::screening {

// The category of the errors of temporary files (creating, writing, mapping): the errno value,
// comparable with std::errc. Such an error is a failure of the proxy's own resources (no space,
// no descriptor), never of the request, which is answered 503 for it.
const std::error_category& tempFileCategory();
std::error_code tempFileError(int err);
bool isTempFileFailure(const base::Error& error);

// TMPDIR, or "/tmp" when it is unset or empty.
std::string tempDirectory();

// An open temporary file; closes its descriptor when destroyed. Removing the file is the
// owner's decision (see unlinkQuietly).
class TempFile {
 public:
  TempFile() = default;
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool isOpen() const { return fd_ >= 0; }
  void close();

  // Appends all of data; the error carries the file system's message.
  base::Result<void> writeAll(std::string_view data);

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates prefix + decimal random uint32 in dir with O_EXCL and mode 0600, opened for reading and
// writing. An existing name draws a new number, up to 10000 attempts in all; any other failure
// ends the attempts at once.
base::Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix);

// Temporary files made and bytes written to them since the start, for the metrics.
struct SpillCounts {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
SpillCounts spillCounts();

// Removes path; a file that is already gone is no error.
void unlinkQuietly(const std::string& path);

}  // namespace screenproxy::screening
