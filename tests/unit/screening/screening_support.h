// Test support for the screening procedure: a scripted request body, a capture of the
// diagnostic log, and a way to run one coroutine to its end.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/log.h"
#include "http/body.h"

namespace screenproxy::screening::testing {

// Delivers data in pieces of at most chunk bytes; with failAt, every read from that offset on
// fails, as a connection reset would.
class ScriptedBody final : public http::Body {
 public:
  explicit ScriptedBody(std::string data, size_t chunk = 7,
                        std::optional<size_t> failAt = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}

  boost::asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
    ++reads_;
    if (failAt_ && pos_ >= *failAt_) {
      co_return base::Error("connection reset by peer",
                            std::make_error_code(std::errc::connection_reset));
    }
    size_t limit = failAt_ ? *failAt_ : data_.size();
    size_t n = std::min({buf.size(), chunk_, limit - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  size_t reads() const { return reads_; }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<size_t> failAt_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// Runs a coroutine on a fresh io_context to its end and returns its value.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Everything a body stream delivers up to its end, or the text of its error.
inline std::string readAll(http::Body& body) {
  return run([&]() -> boost::asio::awaitable<std::string> {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = co_await body.read(buf);
      if (!n.ok()) co_return "<error: " + n.error().message + ">";
      if (*n == 0) co_return out;
      out.append(buf, *n);
    }
  }());
}

// Sends the diagnostic log into an in-memory file for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("screening-log", 0)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    base::log::setFdForTesting(fd_);
  }
  ~LogCapture() {
    base::log::setFdForTesting(-1);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The text written so far, with the "YYYY/MM/DD hh:mm:ss " prefix removed from every line
  // that has one (a value holding a line break continues on a line without a prefix).
  std::string text() const {
    std::string raw;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      off += n;
    }
    std::string out;
    size_t i = 0;
    while (i < raw.size()) {
      if (hasPrefix(raw, i)) i += kPrefixSize;
      size_t nl = raw.find('\n', i);
      size_t end = nl == std::string::npos ? raw.size() : nl + 1;
      out.append(raw, i, end - i);
      i = end;
    }
    return out;
  }

 private:
  static constexpr size_t kPrefixSize = 20;  // "2024/03/07 09:05:02 "
  static bool hasPrefix(const std::string& s, size_t i) {
    static const char kShape[] = "dddd/dd/dd dd:dd:dd ";
    if (s.size() - i < kPrefixSize) return false;
    for (size_t k = 0; k < kPrefixSize; ++k) {
      char c = s[i + k];
      bool ok = kShape[k] == 'd' ? (c >= '0' && c <= '9') : c == kShape[k];
      if (!ok) return false;
    }
    return true;
  }

  int fd_;
};

}  // namespace screenproxy::screening::testing
