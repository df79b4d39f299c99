/*
 * Stores pairs as offsets into one byte buffer and chains the values of equal names by index. Both
 * add and decodeUrlEncoded end in addStored, which looks the name up by linear scan or, in larger
 * lists, through a hash table, and then links the value. Offsets stay right when the buffer grows,
 * whereas views handed out earlier may dangle.
 */
#include "screening/value_list.h"

#include <cstring>
#include <functional>

namespace screenproxy::screening {
namespace {

// A cleared list keeps buffers up to about this size for its next use.
constexpr size_t kKeptBytes = 64 * 1024;
constexpr size_t kKeptRecords = 1024;

size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

void ValueList::add(std::string_view name, std::string_view value) {
  size_t nameOffset = bytes_.size();
  bytes_.append(name).append(value);
  addStored(nameOffset, name.size(), nameOffset + name.size(), value.size());
}

void ValueList::clear() {
  if (bytes_.capacity() > kKeptBytes) {
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
  // Names never outnumber values, so the capacity of values_ decides for both vectors.
  if (values_.capacity() > kKeptRecords) {
    std::vector<Name>().swap(names_);
    std::vector<Value>().swap(values_);
  } else {
    names_.clear();
    values_.clear();
  }
  // Empty slots are what sends addStored to the linear scan; stale ones would point at names that
  // are gone.
  std::vector<uint32_t>().swap(slots_);
}

void ValueList::addStored(size_t nameOffset, size_t nameSize, size_t valueOffset,
                          size_t valueSize) {
  const uint32_t valueIndex = static_cast<uint32_t>(values_.size());
  std::string_view name = text(nameOffset, nameSize);
  uint32_t found = kNone;
  size_t hash = 0;
  if (slots_.empty()) {
    for (size_t i = 0; i < names_.size(); ++i) {
      const Name& n = names_[i];
      if (n.size == nameSize && std::memcmp(bytes_.data() + n.offset, name.data(), nameSize) == 0) {
        found = static_cast<uint32_t>(i);
        break;
      }
    }
  } else {
    hash = hashOf(name);
    found = findName(name, hash);
  }
  // Room for a typical form at once, not a move of every record at 1, 2, 4 and 8.
  if (values_.empty()) values_.reserve(kIndexThreshold);
  values_.push_back({valueOffset, valueSize, kNone});
  if (found != kNone) {
    Name& n = names_[found];
    // The old tail is linked before last moves on. For a=1, b=2, a=3, value 0 gets next 2 and the
    // name's last becomes 2.
    values_[n.last].next = valueIndex;
    n.last = valueIndex;
    return;
  }
  if (names_.empty()) names_.reserve(kIndexThreshold);
  names_.push_back({nameOffset, nameSize, hash, valueIndex, valueIndex});
  if (!slots_.empty()) {
    // At most half the slots are ever used. With 128 slots the 65th name (130 > 128) triggers a
    // rebuild to 512.
    if (names_.size() * 2 > slots_.size()) {
      rebuildIndex();
    } else {
      insertIntoIndex(static_cast<uint32_t>(names_.size() - 1));
    }
  } else if (names_.size() > kIndexThreshold) {
    // Names added during the linear phase carry hash 0, so real hashes must be in place before the
    // index is built.
    for (Name& n : names_) n.hash = hashOf(text(n.offset, n.size));
    rebuildIndex();
  }
}

uint32_t ValueList::findName(std::string_view name, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  // The probe ends only at a match or a free slot, so it relies on the table never being full; the
  // mask needs a power-of-two size.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    if (slot == 0) return kNone;
    const Name& n = names_[slot - 1];
    if (n.hash == hash && text(n.offset, n.size) == name) return slot - 1;
  }
}

void ValueList::insertIntoIndex(uint32_t nameIndex) {
  const size_t mask = slots_.size() - 1;
  size_t i = names_[nameIndex].hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  // Stored plus one because 0 marks a free slot.
  slots_[i] = nameIndex + 1;
}

void ValueList::rebuildIndex() {
  size_t size = 64;
  while (size < names_.size() * 4) size *= 2;
  slots_.assign(size, 0);
  for (size_t i = 0; i < names_.size(); ++i) insertIntoIndex(static_cast<uint32_t>(i));
}

std::vector<ValueList::Entry> ValueList::entries() const {
  std::vector<Entry> out;
  out.reserve(names_.size());
  for (const Name& name : names_) {
    Entry& e = out.emplace_back();
    e.name = text(name.offset, name.size);
    for (uint32_t i = name.first; i != kNone; i = values_[i].next) {
      e.values.push_back(text(values_[i].offset, values_[i].size));
    }
  }
  return out;
}

std::vector<std::string_view> ValueList::valuesOf(std::string_view name) const {
  for (const Entry& e : entries()) {
    if (e.name == name) return e.values;
  }
  return {};
}

}  // namespace screenproxy::screening
