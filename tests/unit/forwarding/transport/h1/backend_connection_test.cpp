#include "forwarding/transport/h1/backend_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace screenproxy::forwarding::transport {
namespace {

// Appends text to b as a read would.
void fill(ReadBuffer& b, const std::string& text) {
  auto space = b.space();
  ASSERT_GE(space.size(), text.size());
  std::memcpy(space.data(), text.data(), text.size());
  b.commit(text.size());
}

TEST(ReadBuffer, PendingBytesSurviveCompactionAndGrowth) {
  ReadBuffer b;
  EXPECT_GE(b.space().size(), ReadBuffer::kReadChunk);
  std::string head(ReadBuffer::kReadChunk - 10, 'h');
  fill(b, head);
  b.consume(head.size() - 3);  // three bytes left near the end: compacted to the front
  size_t cap = b.capacity();
  EXPECT_GE(b.space().size(), ReadBuffer::kReadChunk);
  EXPECT_EQ(b.pending(), "hhh");
  // A head longer than the room grows the buffer, keeping what is pending.
  std::string more(ReadBuffer::kReadChunk, 'm');
  fill(b, more);
  EXPECT_GE(b.space().size(), ReadBuffer::kReadChunk);
  EXPECT_GT(b.capacity(), cap);
  EXPECT_EQ(b.pending(), "hhh" + more);
}

TEST(ReadBuffer, GrownBufferGivenBackOnlyWhenEmpty) {
  ReadBuffer b;
  while (b.capacity() <= ReadBuffer::kKeepBytes) fill(b, std::string(ReadBuffer::kReadChunk, 'x'));
  b.consume(1);
  b.shrinkIfLarge();
  EXPECT_GT(b.capacity(), ReadBuffer::kKeepBytes);  // bytes still pending: kept
  b.consume(b.pending().size());
  b.shrinkIfLarge();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_TRUE(b.pending().empty());

  ReadBuffer small;
  fill(small, "abc");
  small.consume(3);
  size_t cap = small.capacity();
  small.shrinkIfLarge();
  EXPECT_EQ(small.capacity(), cap);  // a buffer of ordinary size is kept for the next answer
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
