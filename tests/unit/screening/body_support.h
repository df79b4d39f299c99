// Test helpers for code over request bodies: a scripted body stream, a runner for coroutines and
// a reader that drains a body.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "http/body.h"

namespace screenproxy::testing_support {

// Delivers the pieces one read at a time (a read never spans two pieces), then the end, or a
// failure when fail is set.
class ScriptedBody final : public http::Body {
 public:
  explicit ScriptedBody(std::vector<std::string> pieces, bool fail = false)
      : pieces_(std::move(pieces)), fail_(fail) {}

  boost::asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
    while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
    if (index_ == pieces_.size()) {
      if (fail_) {
        co_return base::Error("connection reset by client",
                              std::make_error_code(std::errc::connection_reset));
      }
      co_return size_t{0};
    }
    size_t n = std::min(buf.size(), pieces_[index_].size() - offset_);
    std::memcpy(buf.data(), pieces_[index_].data() + offset_, n);
    offset_ += n;
    delivered_ += n;
    co_return n;
  }

  size_t delivered() const { return delivered_; }

 private:
  std::vector<std::string> pieces_;
  bool fail_;
  size_t index_ = 0;
  size_t offset_ = 0;
  size_t delivered_ = 0;
};

// Runs the coroutine made by make() to its end on a fresh io_context and returns its result.
template <class Make>
auto runAwaitable(Make make) {
  using T = typename decltype(make())::value_type;
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Everything the body delivers, read through a buffer of bufSize bytes.
inline std::string drain(http::Body& body, size_t bufSize = 7000) {
  return runAwaitable([&]() -> boost::asio::awaitable<base::Result<std::string>> {
           std::string out;
           std::vector<char> buf(bufSize);
           for (;;) {
             base::Result<size_t> n = co_await body.read(buf);
             if (!n) co_return n.takeError();
             if (*n == 0) co_return out;
             out.append(buf.data(), *n);
           }
         })
      .value();
}

}  // namespace screenproxy::testing_support
