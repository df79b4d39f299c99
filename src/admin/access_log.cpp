#include "admin/access_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "admin/per_thread.h"
#include "base/fd_write.h"
#include "base/log.h"

namespace screenproxy::admin {

// One producer (a loop thread), one consumer (the writer). head and tail count bytes since the
// start; the producer publishes a line with its store to head, the consumer frees room with its
// store to tail.
struct AccessLog::Ring {
  static constexpr size_t kBytes = 1 << 20;
  std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kBytes);
  alignas(64) std::atomic<uint64_t> head{0};
  std::atomic<uint64_t> linesIn{0};
  std::atomic<uint64_t> dropped{0};
  alignas(64) std::atomic<uint64_t> tail{0};
  std::atomic<uint64_t> linesOut{0};
};

namespace {

std::string openError(std::string_view what, const std::string& path, int err) {
  return "access log: " + std::string(what) + " " + path + ": " + std::strerror(err);
}

int openForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// Under load the writer comes round this often; when it finds nothing it waits longer, up to
// kQuietWait, so a quiet proxy does not wake it a thousand times a second.
constexpr auto kBusyWait = std::chrono::milliseconds(1);
constexpr auto kQuietWait = std::chrono::milliseconds(50);

}  // namespace

base::Result<std::unique_ptr<AccessLog>> AccessLog::open(std::string path) {
  int fd = openForAppending(path);
  if (fd < 0) return base::Error(openError("open", path, errno));
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(path), fd));
}

AccessLog::AccessLog(std::string path, int fd)
    : path_(std::move(path)), instance_(newOwnerNumber()), fd_(fd) {}

void AccessLog::start() {
  if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  ::close(fd_);
}

AccessLog::Ring& AccessLog::localRing() { return perThread(instance_, mutex_, rings_); }

void AccessLog::append(std::string_view line) {
  Ring& r = localRing();
  const uint64_t head = r.head.load(std::memory_order_relaxed);
  const uint64_t tail = r.tail.load(std::memory_order_acquire);
  if (line.size() > Ring::kBytes - (head - tail)) {
    r.dropped.store(r.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  const size_t at = static_cast<size_t>(head % Ring::kBytes);
  const size_t first = std::min(line.size(), Ring::kBytes - at);
  std::memcpy(r.data.get() + at, line.data(), first);
  std::memcpy(r.data.get(), line.data() + first, line.size() - first);
  r.head.store(head + line.size(), std::memory_order_release);
  r.linesIn.store(r.linesIn.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // A burst after a quiet spell would fill the ring before the writer's long wait is over: the
  // ring that passes a quarter full wakes it (a missed wake-up only delays it to its timeout).
  const uint64_t quarter = Ring::kBytes / 4;
  if (head - tail < quarter && head + line.size() - tail >= quarter) wake_.notify_one();
}

void AccessLog::reopen() {
  {
    std::lock_guard lock(mutex_);
    reopenAsked_ = true;
  }
  wake_.notify_all();
}

void AccessLog::flush() {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) return;
  const uint64_t ticket = ++flushAsked_;
  wake_.notify_all();
  flushed_.wait_for(lock, std::chrono::seconds(1), [&] { return flushDone_ >= ticket; });
}

uint64_t AccessLog::linesWaiting() const {
  std::lock_guard lock(mutex_);
  uint64_t waiting = 0;
  for (const auto& r : rings_) {
    waiting += r->linesIn.load(std::memory_order_relaxed) -
               std::min(r->linesIn.load(std::memory_order_relaxed),
                        r->linesOut.load(std::memory_order_relaxed));
  }
  return waiting;
}

uint64_t AccessLog::linesDropped() const {
  std::lock_guard lock(mutex_);
  uint64_t dropped = 0;
  for (const auto& r : rings_) dropped += r->dropped.load(std::memory_order_relaxed);
  return dropped;
}

void AccessLog::writeOut(::iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  if (int err = base::writevAll(fd_, iov, count); err != 0) {
    // The lines are lost (a full disk, a file system gone); the trace says so once.
    if (!writeFailed_) {
      writeFailed_ = true;
      base::log::printf("access log: write %s: %s", {path_, std::strerror(err)});
    }
    return;
  }
  writeFailed_ = false;
  bytesWritten_.fetch_add(total, std::memory_order_relaxed);
}

size_t AccessLog::drain() {
  std::vector<Ring*> rings;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : rings_) rings.push_back(r.get());
  }
  size_t total = 0;
  for (Ring* r : rings) {
    const uint64_t head = r->head.load(std::memory_order_acquire);
    const uint64_t tail = r->tail.load(std::memory_order_relaxed);
    if (head == tail) continue;
    const size_t length = static_cast<size_t>(head - tail);
    const size_t at = static_cast<size_t>(tail % Ring::kBytes);
    const size_t first = std::min(length, Ring::kBytes - at);
    struct iovec iov[2] = {{r->data.get() + at, first}, {r->data.get(), length - first}};
    uint64_t lines = 0;
    for (const struct iovec& v : iov) {
      const char* p = static_cast<const char*>(v.iov_base);
      const char* end = p + v.iov_len;
      while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
        ++lines;
        ++p;
      }
    }
    writeOut(iov, length > first ? 2 : 1);
    r->linesOut.store(r->linesOut.load(std::memory_order_relaxed) + lines,
                      std::memory_order_relaxed);
    r->tail.store(head, std::memory_order_release);
    total += length;
  }
  return total;
}

void AccessLog::openAgain() {
  int fd = openForAppending(path_);
  if (fd < 0) {
    // The file open now stays in use.
    base::log::line(openError("reopen", path_, errno));
    return;
  }
  ::close(fd_);
  fd_ = fd;
}

void AccessLog::run() {
  auto wait = kBusyWait;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Requests made while it drained are seen at once; a ring's wake-up ends the wait early.
    if (!stop_ && !reopenAsked_ && flushAsked_ <= flushDone_) wake_.wait_for(lock, wait);
    const bool stopping = stop_;
    const bool reopening = reopenAsked_;
    reopenAsked_ = false;
    const uint64_t ticket = flushAsked_;
    lock.unlock();
    const size_t written = drain();
    if (reopening) openAgain();
    lock.lock();
    if (ticket > flushDone_) {
      flushDone_ = ticket;
      flushed_.notify_all();
    }
    if (stopping) return;
    wait = written > 0 ? kBusyWait : std::min<std::chrono::milliseconds>(wait * 2, kQuietWait);
  }
}

}  // namespace screenproxy::admin
