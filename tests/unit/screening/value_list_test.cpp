// The value list against a plain model of it: values grouped by name in order of first
// appearance, each name's values in order, across the switch to the hash index, copies and
// reuse after clear().
#include "screening/value_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace screenproxy::screening {
namespace {

using Model = std::vector<std::pair<std::string, std::vector<std::string>>>;

Model modelOf(const ValueList& list) {
  Model out;
  for (const ValueList::Entry& e : list.entries()) {
    out.emplace_back(e.name, std::vector<std::string>(e.values.begin(), e.values.end()));
  }
  return out;
}

void addToModel(Model& model, const std::string& name, const std::string& value) {
  auto it =
      std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == name; });
  if (it == model.end()) {
    model.push_back({name, {value}});
  } else {
    it->second.push_back(value);
  }
}

// Every value anyValue visits, in order.
std::vector<std::string> visited(const ValueList& list) {
  std::vector<std::string> out;
  list.anyValue([&](std::string_view v) {
    out.emplace_back(v);
    return false;
  });
  return out;
}

TEST(ValueListTest, AgreesWithTheModel) {
  uint64_t seed = 3;
  auto next = [&seed](size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  ValueList list;  // reused after clear(), as the query screening does
  for (size_t distinct : {1, 2, 15, 16, 17, 40, 300}) {
    SCOPED_TRACE(distinct);
    list.clear();
    Model model;
    for (int i = 0; i < 1500; ++i) {
      // Names that differ in the last byte only, in length only, and the empty name.
      std::string name = std::string(next(3), 'n') + std::to_string(next(distinct));
      if (name == "0") name.clear();
      std::string value(next(12), static_cast<char>('a' + i % 26));
      list.add(name, value);
      addToModel(model, name, value);
    }
    ASSERT_EQ(modelOf(list), model);
    std::vector<std::string> flat;
    for (const auto& [name, values] : model) flat.insert(flat.end(), values.begin(), values.end());
    EXPECT_EQ(visited(list), flat);

    ValueList copy = list;  // the copy's index must find the copy's names
    copy.add(model.front().first, "extra");
    addToModel(model, model.front().first, "extra");
    EXPECT_EQ(modelOf(copy), model);
    EXPECT_EQ(copy.valuesOf(model.front().first).back(), "extra");
  }
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(list.entries().empty());
}

TEST(ValueListTest, AnyValueStopsAtTheFirstTrue) {
  ValueList list;
  list.add("a", "1");
  list.add("b", "2");
  list.add("a", "3");
  std::vector<std::string> seen;
  EXPECT_TRUE(list.anyValue([&](std::string_view v) {
    seen.emplace_back(v);
    return v == "3";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "3"}));  // b's value comes after a's
  EXPECT_FALSE(list.anyValue([](std::string_view) { return false; }));
}

}  // namespace
}  // namespace screenproxy::screening
