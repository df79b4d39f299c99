// The value list: a map from a name to the ordered list of its values, as decoded from a query
// string, a url-encoded body or the text parts of a multipart body. Names and values are byte
// strings (NUL and invalid UTF-8 allowed); names compare as exact bytes.
//
// Names and values live back to back in one byte buffer, and each pair costs one small record:
// a list of ten pairs makes three allocations, not one or two per pair, and a list that is
// cleared and refilled makes none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace screenproxy::screening {

class ValueList {
 public:
  // One distinct name and its values in order of appearance (a copy, for tests and tools).
  struct Entry {
    std::string_view name;
    std::vector<std::string_view> values;
  };

  void add(std::string_view name, std::string_view value);
  // Empties the list; the buffers are kept for the next use unless they grew large.
  void clear();

  // Calls visit(value) for every value, names in order of first appearance and each name's
  // values in order of appearance, and stops at the first call that returns true; returns
  // whether one did.
  template <typename Visit>
  bool anyValue(Visit&& visit) const {
    return anyPair([&visit](std::string_view, std::string_view value) { return visit(value); });
  }
  // The same, calling visit(name, value).
  template <typename Visit>
  bool anyPair(Visit&& visit) const {
    for (const Name& name : names_) {
      std::string_view nameText = text(name.offset, name.size);
      for (uint32_t i = name.first; i != kNone; i = values_[i].next) {
        if (visit(nameText, text(values_[i].offset, values_[i].size))) return true;
      }
    }
    return false;
  }

  // One entry per distinct name, in order of first appearance. Views into the list.
  std::vector<Entry> entries() const;
  // The values of name in order (empty when the name does not occur).
  std::vector<std::string_view> valuesOf(std::string_view name) const;
  bool empty() const { return names_.empty(); }

 private:
  friend void decodeUrlEncoded(std::string_view text, ValueList& list);

  static constexpr uint32_t kNone = UINT32_MAX;
  // Small lists are searched linearly; past this many names a hash index keeps add() constant
  // time, so a body of a million distinct names is not quadratic.
  static constexpr size_t kIndexThreshold = 16;

  struct Name {
    size_t offset;
    size_t size;
    size_t hash;  // set once the index is in use
    uint32_t first;
    uint32_t last;
  };
  struct Value {
    size_t offset;
    size_t size;
    uint32_t next;  // the next value of the same name, or kNone
  };

  std::string_view text(size_t offset, size_t size) const { return {bytes_.data() + offset, size}; }
  // Adds a pair whose name and value already stand in bytes_.
  void addStored(size_t nameOffset, size_t nameSize, size_t valueOffset, size_t valueSize);
  // The index of the name, or kNone.
  uint32_t findName(std::string_view name, size_t hash) const;
  void insertIntoIndex(uint32_t nameIndex);
  void rebuildIndex();

  std::string bytes_;
  std::vector<Name> names_;
  std::vector<Value> values_;
  // Open addressing over names_ (name index + 1, 0 for a free slot); empty while the list is
  // small.
  std::vector<uint32_t> slots_;
};

}  // namespace screenproxy::screening
