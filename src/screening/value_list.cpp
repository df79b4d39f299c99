#include "screening/value_list.h"

namespace screenproxy::screening {

void ValueList::add(std::string name, std::string value) {
  if (index_.empty()) {
    for (Entry& e : entries_) {
      if (e.name == name) {
        e.values.push_back(std::move(value));
        return;
      }
    }
    if (entries_.size() >= kIndexThreshold) {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
    }
  } else if (auto it = index_.find(name); it != index_.end()) {
    entries_[it->second].values.push_back(std::move(value));
    return;
  }
  if (!index_.empty()) index_.emplace(name, entries_.size());
  // Room for a typical form at once, not a move of every entry at 1, 2, 4 and 8.
  if (entries_.empty()) entries_.reserve(kIndexThreshold);
  entries_.push_back({std::move(name), {}});
  entries_.back().values.push_back(std::move(value));
}

const std::vector<std::string>* ValueList::get(std::string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].values;
  }
  for (const Entry& e : entries_) {
    if (e.name == name) return &e.values;
  }
  return nullptr;
}

}  // namespace screenproxy::screening
