#include "base/read_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace screenproxy::base {
namespace {

struct FreeList {
  std::vector<char*> blocks;
  ~FreeList() {
    for (char* b : blocks) delete[] b;
  }
};

FreeList& freeList() {
  thread_local FreeList list;
  return list;
}

char* takeStandard() {
  FreeList& l = freeList();
  if (l.blocks.empty()) return new char[ReadBuffer::kBlock];
  char* b = l.blocks.back();
  l.blocks.pop_back();
  return b;
}

void giveStandard(char* b) {
  FreeList& l = freeList();
  if (l.blocks.size() < ReadBuffer::kFreeListLimit) {
    l.blocks.push_back(b);
  } else {
    delete[] b;
  }
}

}  // namespace

void ReadBuffer::prepare(size_t used, size_t room) {
  if (data_ && size_ - used >= room) return;
  size_t need = used + room;
  char* fresh;
  size_t freshSize;
  bool standard;
  if (need <= kBlock) {
    if (standard_) return;  // a standard block always has the room asked for below its size
    fresh = takeStandard();
    freshSize = kBlock;
    standard = true;
  } else {
    // A head larger than a block: grow by half at least, so that a head arriving in small
    // pieces is copied a bounded number of times.
    freshSize = std::max(need, size_t{size_} + size_ / 2);
    fresh = new char[freshSize];
    standard = false;
  }
  if (used > 0) std::memcpy(fresh, data_, used);
  release();
  data_ = fresh;
  size_ = static_cast<uint32_t>(freshSize);
  standard_ = standard;
}

void ReadBuffer::release() {
  if (!data_) return;
  if (standard_) {
    giveStandard(data_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  standard_ = false;
}

void ReadBuffer::park(size_t used) {
  if (used == 0) {
    release();
    return;
  }
  if (used > kParkLimit || (!standard_ && size_ == used)) return;
  char* own = new char[used];
  std::memcpy(own, data_, used);
  release();
  data_ = own;
  size_ = static_cast<uint32_t>(used);
  standard_ = false;
}

void ReadBuffer::trimThreadCache() {
  FreeList& l = freeList();
  for (char* b : l.blocks) delete[] b;
  l.blocks.clear();
  l.blocks.shrink_to_fit();
}

size_t ReadBuffer::threadCacheSize() { return freeList().blocks.size(); }

}  // namespace screenproxy::base
