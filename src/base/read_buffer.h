// The read buffer of a connection that holds memory only while it has bytes to keep: blocks of
// one standard size come from a free list of the thread's own (a connection lives on one event
// loop, one thread), so a busy loop reuses the same few blocks and allocates nothing; a
// connection that waits with nothing buffered holds none, and one that waits with a few bytes
// (the start of a head that arrives slowly) keeps them in a block of their own size. Tested in
// tests/unit/base/read_buffer_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace screenproxy::base {

class ReadBuffer {
 public:
  // The size of a standard block, the one a read takes from the free list.
  static constexpr size_t kBlock = 64 * 1024;
  // Buffered bytes up to this many are moved to a block of their own size while the connection
  // waits; more stay where they are (copying them on every arrival of a large head that trickles
  // in would cost more than the memory).
  static constexpr size_t kParkLimit = kBlock;
  // Free blocks a thread keeps at most.
  static constexpr size_t kFreeListLimit = 64;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { release(); }

  char* data() { return data_; }
  size_t size() const { return size_; }
  bool held() const { return data_ != nullptr; }

  // Makes room for at least `room` more bytes after the `used` bytes kept at the front (a block of
  // their own, a standard block or a larger one), taking a standard block when none is held.
  // The kept bytes stay at the front.
  void prepare(size_t used, size_t room);
  // Gives the memory back: a standard block to the thread's free list, any other to the
  // allocator. Nothing buffered may be left.
  void release();
  // Keeps the first `used` bytes in the least memory while the connection waits: nothing when
  // used is 0, a block of exactly their size up to kParkLimit; larger contents stay.
  void park(size_t used);

  // Frees the calling thread's free blocks (when its loop has nothing to do).
  static void trimThreadCache();
  // Free blocks of the calling thread, for tests.
  static size_t threadCacheSize();

 private:
  char* data_ = nullptr;
  uint32_t size_ = 0;
  bool standard_ = false;
};

}  // namespace screenproxy::base
