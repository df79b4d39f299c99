// A value list as (name, value) pairs in list order, for comparing decoded forms in tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "screening/value_list.h"

namespace screenproxy::testing_support {

using Values = std::vector<std::pair<std::string, std::string>>;

inline Values flatten(const screening::ValueList& list) {
  Values out;
  for (const screening::ValueList::Entry& e : list.entries()) {
    for (std::string_view v : e.values) out.emplace_back(e.name, v);
  }
  return out;
}

}  // namespace screenproxy::testing_support
