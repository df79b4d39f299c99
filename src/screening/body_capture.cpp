#include "screening/body_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "screening/temp_file.h"

namespace screenproxy::screening {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

class CaptureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "capture"; }
  std::string message(int) const override { return "request body too large to capture"; }
};

base::Error systemError(std::string_view what, const std::string& path, int err) {
  std::error_code ec = tempFileError(err);
  return base::Error(std::string(what) + " " + path + ": " + ec.message(), ec);
}

// p as a T when its dynamic type is T (a final class), else null: what dynamic_cast answers for a
// final class, by one comparison of type identities instead of a walk of the class hierarchy.
template <typename T, typename Base>
const T* exactly(const Base* p) {
  static_assert(std::is_final_v<T>);
  return p != nullptr && typeid(*p) == typeid(T) ? static_cast<const T*>(p) : nullptr;
}

class MemoryBytes final : public CapturedBytes {
 public:
  explicit MemoryBytes(std::string data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  std::string_view view() const override { return data_; }

 private:
  std::string data_;
};

// Bytes read straight into a buffer of their declared size.
class BufferBytes final : public CapturedBytes {
 public:
  BufferBytes(std::unique_ptr<char[]> data, size_t size) : data_(std::move(data)), size_(size) {}
  uint64_t size() const override { return size_; }
  std::string_view view() const override { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

// A body past kCaptureMemoryLimit: the capture file, mapped read-only for the decoders and read
// with pread by the streams, so that forwarding never touches the mapping. The file is removed
// when the last reference goes.
class FileBytes final : public CapturedBytes {
 public:
  FileBytes(TempFile file, const char* map, uint64_t size)
      : file_(std::move(file)), map_(map), size_(size) {}
  ~FileBytes() override {
    ::munmap(const_cast<char*>(map_), size_);
    file_.close();
    unlinkQuietly(file_.path());
  }

  static base::Result<std::shared_ptr<const FileBytes>> map(TempFile file, uint64_t size) {
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), 0);
    if (m == MAP_FAILED) {
      base::Error error = systemError("mmap", file.path(), errno);
      unlinkQuietly(file.path());
      return error;
    }
    return std::make_shared<const FileBytes>(std::move(file), static_cast<const char*>(m), size);
  }

  uint64_t size() const override { return size_; }
  std::string_view view() const override { return {map_, size_}; }

  // Mapped pages count toward the process's resident memory once touched; dropping those behind
  // a decoder keeps a large body from being resident all at once. They are read back from the
  // page cache if touched again. The whole range before offset is dropped each time, since a
  // decoder may walk a stretch twice (find a content's end, then copy it); on pages that are not
  // resident this costs only a walk of the page table.
  void release(uint64_t offset) const override {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    uint64_t end = std::min(offset, size_) / page * page;
    if (end > 0) ::madvise(const_cast<char*>(map_), end, MADV_DONTNEED);
  }

  base::Result<size_t> readAt(uint64_t offset, std::span<char> buf) const {
    for (;;) {
      ssize_t n = ::pread(file_.fd(), buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return systemError("read", file_.path(), EIO);
      return systemError("read", file_.path(), errno);
    }
  }

 private:
  TempFile file_;
  const char* map_;
  uint64_t size_;
};

class CapturedBody final : public http::Body {
 public:
  explicit CapturedBody(std::shared_ptr<const CapturedBytes> bytes)
      : bytes_(std::move(bytes)), file_(exactly<FileBytes>(bytes_.get())) {}

  boost::asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
    uint64_t left = bytes_->size() - pos_;
    if (left == 0 || buf.empty()) co_return size_t{0};
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (file_ != nullptr) {
      // The file's pages are in the page cache; pread copies them without mapping them.
      base::Result<size_t> got = file_->readAt(pos_, buf.first(n));
      if (!got) co_return got.takeError();
      n = *got;
    } else {
      std::memcpy(buf.data(), bytes_->view().data() + pos_, n);
    }
    pos_ += n;
    co_return n;
  }

  std::string_view lend(size_t max) override {
    // The capture file is read with pread, not through its mapping (see FileBytes).
    if (file_ != nullptr) return {};
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes_->size() - pos_, max));
    std::string_view lent = bytes_->view().substr(static_cast<size_t>(pos_), n);
    pos_ += n;
    return lent;
  }

  std::shared_ptr<http::Body> reopen() const override {
    return std::make_shared<CapturedBody>(bytes_);
  }

  const std::shared_ptr<const CapturedBytes>& bytes() const { return bytes_; }
  uint64_t position() const { return pos_; }

 private:
  std::shared_ptr<const CapturedBytes> bytes_;
  const FileBytes* file_;
  uint64_t pos_ = 0;
};

// Removes a capture file that never became captured bytes.
struct UnfinishedFile {
  std::optional<TempFile> file;
  ~UnfinishedFile() {
    if (file) unlinkQuietly(file->path());
  }
};

}  // namespace

std::error_code captureTooLargeError() {
  static const CaptureCategory category;
  return {1, category};
}

std::shared_ptr<const CapturedBytes> capturedBytesInMemory(std::string data) {
  return std::make_shared<const MemoryBytes>(std::move(data));
}

std::shared_ptr<http::Body> makeCapturedBody(std::shared_ptr<const CapturedBytes> bytes) {
  return std::make_shared<CapturedBody>(std::move(bytes));
}

std::shared_ptr<const CapturedBytes> capturedBytesOf(const http::Body& body) {
  const auto* captured = exactly<CapturedBody>(&body);
  return captured ? captured->bytes() : nullptr;
}

std::shared_ptr<const CapturedBytes> recaptureNow(http::Request& request) {
  // A stream over captured bytes that nobody has read from yet delivers exactly those bytes.
  const auto* captured = exactly<CapturedBody>(request.body.get());
  if (captured == nullptr || captured->position() != 0) return nullptr;
  std::shared_ptr<const CapturedBytes> bytes = captured->bytes();
  request.body = makeCapturedBody(bytes);
  return bytes;
}

boost::asio::awaitable<base::Result<std::shared_ptr<const CapturedBytes>>> captureBody(
    http::Request& request) {
  using Bytes = std::shared_ptr<const CapturedBytes>;
  if (Bytes bytes = recaptureNow(request)) co_return bytes;
  auto tooLarge = [] {
    return base::Error(captureTooLargeError().message(), captureTooLargeError());
  };
  if (request.contentLength && *request.contentLength > kCaptureSizeLimit) co_return tooLarge();

  std::string memory;
  if (request.contentLength && *request.contentLength > 0 &&
      *request.contentLength <= kCaptureMemoryLimit) {
    // A body of declared length that fits in memory is read straight into one buffer of that
    // size: no intermediate copy, no zero-filling. Bytes that came with the head are taken
    // without a suspended call. A stream that goes on past the declared length (the server's
    // never does) leaves what was read in `memory` for the general path below.
    const size_t length = static_cast<size_t>(*request.contentLength);
    auto data = std::make_unique_for_overwrite<char[]>(length);
    size_t used = 0;
    bool overflowed = false;
    for (;;) {
      std::span<char> room(data.get() + used, length - used);
      char probe[1];
      // Once the declared bytes are in, one more read must report the end.
      if (room.empty()) room = std::span<char>(probe, 1);
      base::Result<size_t> n = size_t{0};
      if (auto now = request.body->readNow(room)) {
        n = std::move(*now);
      } else {
        n = co_await request.body->read(room);
      }
      if (!n) co_return n.takeError();
      if (*n == 0) break;
      if (room.data() == probe) {
        memory.reserve(length + 1);
        memory.append(data.get(), length).push_back(probe[0]);
        overflowed = true;
        break;
      }
      used += *n;
    }
    if (!overflowed) {
      auto bytes = std::make_shared<const BufferBytes>(std::move(data), used);
      request.body = makeCapturedBody(bytes);
      co_return bytes;
    }
  }
  UnfinishedFile spill;
  uint64_t total = memory.size();
  // Not zero-filled (a small body would pay for clearing 64 KiB), and no larger than a body of
  // declared length needs.
  size_t chunkSize = kReadChunk;
  if (request.contentLength)
    chunkSize = std::clamp<uint64_t>(*request.contentLength, 1, kReadChunk);
  auto buf = std::make_unique_for_overwrite<char[]>(chunkSize);
  for (;;) {
    base::Result<size_t> n = co_await request.body->read(std::span<char>(buf.get(), chunkSize));
    if (!n) co_return n.takeError();
    if (*n == 0) break;
    total += *n;
    if (total > kCaptureSizeLimit) co_return tooLarge();
    std::string_view chunk(buf.get(), *n);
    if (!spill.file && memory.size() + chunk.size() <= kCaptureMemoryLimit) {
      memory.append(chunk);
      continue;
    }
    if (!spill.file) {
      base::Result<TempFile> file = createTempFile(tempDirectory(), "capture-");
      if (!file) co_return file.takeError();
      spill.file = std::move(*file);
      if (auto w = spill.file->writeAll(memory); !w) co_return w.takeError();
      std::string().swap(memory);
    }
    if (auto w = spill.file->writeAll(chunk); !w) co_return w.takeError();
  }

  Bytes bytes;
  if (spill.file) {
    TempFile file = std::move(*spill.file);
    spill.file.reset();
    base::Result<std::shared_ptr<const FileBytes>> mapped = FileBytes::map(std::move(file), total);
    if (!mapped) co_return mapped.takeError();
    bytes = std::move(*mapped);
  } else {
    bytes = capturedBytesInMemory(std::move(memory));
  }
  request.body = makeCapturedBody(bytes);
  co_return bytes;
}

}  // namespace screenproxy::screening
