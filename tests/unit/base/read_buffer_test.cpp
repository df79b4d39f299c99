#include "base/read_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace screenproxy::base {
namespace {

std::string bytes(ReadBuffer& b, size_t n) { return std::string(b.data(), n); }

TEST(ReadBuffer, StandardBlocksGoRoundTheThreadsFreeList) {
  ReadBuffer::trimThreadCache();
  ReadBuffer a;
  a.prepare(0, 16 * 1024);
  ASSERT_TRUE(a.held());
  EXPECT_EQ(a.size(), ReadBuffer::kBlock);
  char* block = a.data();
  a.release();
  EXPECT_FALSE(a.held());
  EXPECT_EQ(ReadBuffer::threadCacheSize(), 1u);
  // The next read anywhere on the thread takes the same block: nothing new is allocated.
  ReadBuffer b;
  b.prepare(0, 1);
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(ReadBuffer::threadCacheSize(), 0u);
  // Another thread has its own list.
  std::thread([] { EXPECT_EQ(ReadBuffer::threadCacheSize(), 0u); }).join();
  b.release();
  ReadBuffer::trimThreadCache();
  EXPECT_EQ(ReadBuffer::threadCacheSize(), 0u);
}

TEST(ReadBuffer, ParkedBytesTakeTheirOwnSizeAndComeBackToABlock) {
  ReadBuffer::trimThreadCache();
  ReadBuffer b;
  b.prepare(0, 16 * 1024);
  std::memcpy(b.data(), "GET / HTTP/1.1\r\nHo", 18);
  b.park(18);
  EXPECT_EQ(b.size(), 18u);  // the half head, no more
  EXPECT_EQ(ReadBuffer::threadCacheSize(), 1u);
  EXPECT_EQ(bytes(b, 18), "GET / HTTP/1.1\r\nHo");
  // Bytes arrive: a standard block again, the kept bytes in front.
  b.prepare(18, 16 * 1024);
  EXPECT_EQ(b.size(), ReadBuffer::kBlock);
  EXPECT_EQ(bytes(b, 18), "GET / HTTP/1.1\r\nHo");
  b.park(0);
  EXPECT_FALSE(b.held());
}

TEST(ReadBuffer, LargeHeadsGrowAndStayWhileTheyWait) {
  ReadBuffer::trimThreadCache();
  ReadBuffer b;
  b.prepare(0, 16 * 1024);
  std::string head(ReadBuffer::kBlock - 100, 'h');
  std::memcpy(b.data(), head.data(), head.size());
  // More room than a block has: a larger block of its own, the bytes kept.
  b.prepare(head.size(), 16 * 1024);
  EXPECT_GE(b.size(), head.size() + 16 * 1024);
  EXPECT_EQ(bytes(b, head.size()), head);
  size_t grown = b.size();
  // Beyond the park limit the bytes stay where they are while the connection waits: copying a
  // large head on every arrival would cost more than the memory.
  std::string more(ReadBuffer::kParkLimit + 1, 'm');
  b.prepare(0, more.size());
  std::memcpy(b.data(), more.data(), more.size());
  char* at = b.data();
  b.park(more.size());
  EXPECT_EQ(b.data(), at);
  EXPECT_GE(b.size(), grown);
  // A large block goes back to the allocator, not to the list (which has the first block).
  size_t listed = ReadBuffer::threadCacheSize();
  b.release();
  EXPECT_EQ(ReadBuffer::threadCacheSize(), listed);
}

}  // namespace
}  // namespace screenproxy::base
