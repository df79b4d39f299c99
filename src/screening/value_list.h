// The value list: a map from a name to the ordered list of its values, as decoded from a query
// string, a url-encoded body or the text parts of a multipart body. Names and values are byte
// strings (NUL and invalid UTF-8 allowed); names compare as exact bytes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace screenproxy::screening {

class ValueList {
 public:
  struct Entry {
    std::string name;
    std::vector<std::string> values;  // in order of appearance
  };

  void add(std::string name, std::string value);
  // The values of name, or nullptr.
  const std::vector<std::string>* get(std::string_view name) const;
  // One entry per distinct name, in order of first appearance.
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  // Small lists are searched linearly; past this many names an index keeps add() constant time,
  // so a body of a million distinct names is not quadratic.
  static constexpr size_t kIndexThreshold = 16;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace screenproxy::screening
