// The header map shared by requests, responses and multipart parts: field names in canonical form,
// matched without regard to case, each name with an ordered list of values; a lookup of one value
// yields the first. Fields keep the order in which they were added. Tested in
// tests/unit/http/header_map_test.cpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace screenproxy::http {

class HeaderMap {
 public:
  struct Field {
    std::string name;  // canonical form
    std::string value;

    Field() = default;
    Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    // Built from views in place (the tag keeps it apart from the constructor above for texts
    // that convert to both).
    struct FromViews {};
    Field(FromViews, std::string_view n, std::string_view v) : name(n), value(v) {}
  };

  HeaderMap() = default;
  HeaderMap(HeaderMap&&) noexcept = default;
  HeaderMap& operator=(HeaderMap&&) noexcept = default;
  // A copy has room for a few more fields (an outgoing request gains some): adding them does not
  // move every field to a larger block.
  HeaderMap(const HeaderMap& other);
  HeaderMap& operator=(const HeaderMap& other);

  // Appends a value under the canonical form of name.
  void add(std::string_view name, std::string_view value);
  // Appends with a name the caller guarantees to be canonical already.
  void addCanonical(std::string name, std::string value);
  // The same from views: the texts are copied straight into the new field.
  void appendCanonical(std::string_view name, std::string_view value);
  // Replaces every value of name with the one value.
  void set(std::string_view name, std::string_view value);
  // Removes every value of name.
  void remove(std::string_view name);

  bool has(std::string_view name) const;
  // The first value of name, or nullptr when there is none.
  const std::string* get(std::string_view name) const;
  // The first value of name, or the empty text.
  std::string_view value(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // The distinct names, in order of first appearance.
  std::vector<std::string_view> names() const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }

 private:
  void reserveFirst();
  std::vector<Field> fields_;
};

}  // namespace screenproxy::http
