/*
 * Keeps the fields in one flat list and answers lookups by scanning it from the front. Names match
 * without regard to case, except in names(), which compares them exactly and so relies on the
 * adders having stored one canonical spelling.
 */
#include "http/header_map.h"

#include <algorithm>

#include "base/ascii.h"

namespace screenproxy::http {

using base::equalsIgnoreCase;

HeaderMap::HeaderMap(const HeaderMap& other) {
  // Reserved before the assignment, which then fills this block: 3 fields get room for 16, 20
  // fields room for 24.
  fields_.reserve(std::max<size_t>(16, other.fields_.size() + 4));
  fields_ = other.fields_;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this == &other) return *this;
  // Cleared first, so that a larger block is allocated without moving old fields into it.
  fields_.clear();
  if (fields_.capacity() < other.fields_.size() + 4) {
    fields_.reserve(std::max<size_t>(16, other.fields_.size() + 4));
  }
  fields_ = other.fields_;
  return *this;
}

void HeaderMap::reserveFirst() {
  // Most heads have a handful to a dozen fields: one allocation instead of growing 1, 2, 4, 8, 16.
  if (fields_.capacity() == 0) fields_.reserve(16);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  reserveFirst();
  fields_.push_back({base::canonicalHeaderName(name), std::string(value)});
}

void HeaderMap::addCanonical(std::string name, std::string value) {
  reserveFirst();
  fields_.push_back({std::move(name), std::move(value)});
}

void HeaderMap::appendCanonical(std::string_view name, std::string_view value) {
  reserveFirst();
  fields_.emplace_back(Field::FromViews{}, name, value);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  // The new field goes to the end of the list, not to the old one's place. Neither argument may
  // view a field removed here, since add() reads both afterwards.
  remove(name);
  add(name, value);
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

bool HeaderMap::has(std::string_view name) const { return get(name) != nullptr; }

const std::string* HeaderMap::get(std::string_view name) const {
  for (const Field& f : fields_) {
    // Points into the list: adding or removing fields can invalidate it.
    if (equalsIgnoreCase(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::string_view HeaderMap::value(std::string_view name) const {
  const std::string* v = get(name);
  // A missing field and an empty value look the same here; has() tells them apart.
  return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::vector<std::string_view> HeaderMap::names() const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (std::none_of(out.begin(), out.end(), [&](std::string_view n) { return n == f.name; })) {
      out.push_back(f.name);
    }
  }
  return out;
}

}  // namespace screenproxy::http
