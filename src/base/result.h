// Errors as values: a Result carries either a value or an Error whose message is the exact text
// the system reports. Tested through every module that returns one.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace screenproxy::base {

struct Error {
  std::string message;
  // The system cause, when there is one (lets callers tell a cancellation or an end of stream
  // from other failures without comparing texts).
  std::error_code code;

  Error() = default;
  explicit Error(std::string msg, std::error_code c = {}) : message(std::move(msg)), code(c) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit by design. A reference, not a value: a large T (a URL, a response) is moved once.
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(const T& value) : v_(std::in_place_index<0>, value) {}          // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error&& takeError() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  Error&& takeError() { return std::move(error_); }

 private:
  bool failed_ = false;
  Error error_;
};

}  // namespace screenproxy::base
