// The access log's file: lines handed over by the event loops, written by a thread of its own.
// A loop never waits for it: each loop thread appends to a ring of its own (1 MiB), with no lock
// and no system call; the writer takes what the rings hold every millisecond or so under load
// (less often when quiet) and writes it with writev(2). A ring that is full (the disk does not
// keep up) drops the line and counts it. reopen() makes the writer open the path anew, so that a
// renamed file (log rotation) is left behind. Tested end to end in tests/e2e/test_admin.py.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

struct iovec;

namespace screenproxy::admin {

class AccessLog {
 public:
  // Opens path for appending (created with mode 0640 when missing). The error names the path and
  // the reason.
  static base::Result<std::unique_ptr<AccessLog>> open(std::string path);
  // Starts the writer's thread (it takes the caller's signal mask); lines appended before wait.
  void start();
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Appends one whole line (its line feed included) on the calling thread's ring; never waits.
  void append(std::string_view line);
  // Asks the writer to write what it holds to the file open now, then open the path again.
  // From any thread (not from a signal handler).
  void reopen();
  // Waits, at most about a second, until every line appended before the call is written.
  void flush();

  uint64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
  uint64_t linesWaiting() const;
  uint64_t linesDropped() const;

 private:
  struct Ring;
  AccessLog(std::string path, int fd);
  Ring& localRing();
  void run();
  // Writes what every ring holds; returns the bytes written.
  size_t drain();
  void writeOut(::iovec* iov, int count);
  void openAgain();

  const std::string path_;
  const uint64_t instance_;  // tells this log's rings from those of an earlier one
  int fd_;
  std::atomic<uint64_t> bytesWritten_{0};
  mutable std::mutex mutex_;  // the ring list, the requests to the writer
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::vector<std::unique_ptr<Ring>> rings_;
  bool stop_ = false;
  bool reopenAsked_ = false;
  uint64_t flushAsked_ = 0;
  uint64_t flushDone_ = 0;
  bool writeFailed_ = false;  // the last write failed: said once in the trace
  std::thread writer_;
};

}  // namespace screenproxy::admin
