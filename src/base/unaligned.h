// Loads of 8 and 4 bytes from any address, in the machine's byte order: the word-at-a-time scans
// (keyword prefilter, key hashing) read their input this way.
#pragma once

#include <cstdint>
#include <cstring>

namespace screenproxy::base {

inline uint64_t load8(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t load4(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace screenproxy::base
