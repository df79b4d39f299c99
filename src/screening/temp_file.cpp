/*
 * Creates, writes and closes files through POSIX calls and turns a failing errno into an error
 * whose category marks where it came from. createTempFile hands the open descriptor to a TempFile,
 * which owns it across moves until close or destruction; closing keeps the path, so the file can
 * still be unlinked by name. Two process-wide counters, raised on creation and after each
 * successful write, feed spillCounts.
 */
#include "screening/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

namespace screenproxy::screening {
namespace {

constexpr int kMaxAttempts = 10000;

uint32_t randomNumber() {
  // Names need no secrecy (O_EXCL refuses every existing name, links included), only few
  // collisions between requests and processes, so one seeded engine per thread serves.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

class TempFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "temporary file"; }
  std::string message(int ev) const override { return std::generic_category().message(ev); }
  // Makes codes comparable with std::errc: ENOSPC equals std::errc::no_space_on_device although
  // the categories differ.
  std::error_condition default_error_condition(int ev) const noexcept override {
    return {ev, std::generic_category()};
  }
};

base::Error fileError(std::string_view what, const std::string& path, int err) {
  std::error_code ec = tempFileError(err);
  return base::Error(std::string(what) + " " + path + ": " + ec.message(), ec);
}

}  // namespace

// The category is recognised by address in isTempFileFailure, so there must be exactly one
// instance.
const std::error_category& tempFileCategory() {
  static const TempFileCategory category;
  return category;
}

std::error_code tempFileError(int err) { return {err, tempFileCategory()}; }

bool isTempFileFailure(const base::Error& error) {
  return &error.code.category() == &tempFileCategory();
}

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

// Leaves other with -1, so its destructor does not close the descriptor that moved here.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

TempFile::~TempFile() { close(); }

// Resetting fd_ makes a second call harmless; otherwise it could close an unrelated file that has
// since been given the same number.
void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {
std::atomic<uint64_t> gFilesMade{0};
std::atomic<uint64_t> gBytesWritten{0};
}  // namespace

SpillCounts spillCounts() {
  // Two separate relaxed loads: the pair need not describe one moment.
  return {gFilesMade.load(std::memory_order_relaxed),
          gBytesWritten.load(std::memory_order_relaxed)};
}

base::Result<void> TempFile::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path_, errno);
    }
    // A write may take only part: 10 of 30 bytes leaves 20 for the next round. Bytes written
    // before a later failure stay counted.
    data.remove_prefix(static_cast<size_t>(n));
    gBytesWritten.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  return {};
}

base::Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix) {
  std::string path;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    path = dir;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(prefix);
    path.append(std::to_string(randomNumber()));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      gFilesMade.fetch_add(1, std::memory_order_relaxed);
      return TempFile(fd, std::move(path));
    }
    if (errno != EEXIST) return fileError("open", path, errno);
  }
  // Every attempt met an existing name; the error carries the last one tried.
  return fileError("open", path, EEXIST);
}

void unlinkQuietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace screenproxy::screening
