// Body capture: reads a request body whole so that it can be decoded and still be forwarded byte
// for byte. At most kCaptureMemoryLimit bytes are held in memory; the rest goes to a capture file
// (TMPDIR, else /tmp; created exclusively, mode 0600, removed when the last reference goes).
// Tested in tests/unit/screening/body_capture_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "http/request.h"

namespace screenproxy::screening {

inline constexpr uint64_t kCaptureMemoryLimit = 1 << 20;          // 1 MiB
inline constexpr uint64_t kCaptureSizeLimit = uint64_t{1} << 30;  // 1 GiB

// The error code of a capture that stopped at kCaptureSizeLimit.
std::error_code captureTooLargeError();

// The captured bytes of one body; immutable once made, shared by every reader over them.
class CapturedBytes {
 public:
  virtual ~CapturedBytes() = default;
  virtual uint64_t size() const = 0;
  // The whole body as one contiguous read-only view (memory, or the capture file mapped
  // read-only). Valid as long as this object lives.
  virtual std::string_view view() const = 0;
  // Tells that the bytes before offset will not be looked at again, so that mapped pages can be
  // dropped from memory; a decoder walking a large view calls it as it goes. Never required.
  virtual void release(uint64_t offset) const { (void)offset; }
};

// Captured bytes held in memory (also what a capture under kCaptureMemoryLimit makes).
std::shared_ptr<const CapturedBytes> capturedBytesInMemory(std::string data);

// A fresh read-once stream over captured bytes, starting at the first byte.
std::shared_ptr<http::Body> makeCapturedBody(std::shared_ptr<const CapturedBytes> bytes);

// When body is a stream over captured bytes, those bytes; otherwise null.
std::shared_ptr<const CapturedBytes> capturedBytesOf(const http::Body& body);

// captureBody for a body that is already a stream over captured bytes nobody has read from: the
// bytes, with a fresh stream over them put on the request, without a suspended call. Null (and
// nothing changed) for any other body.
std::shared_ptr<const CapturedBytes> recaptureNow(http::Request& request);

// Reads request.body to its end and replaces it with a fresh stream over the captured bytes.
// A body that is already a captured stream is reused without reading. On a read failure the body
// stream is left as the failed read left it and the stream's error is returned; past
// kCaptureSizeLimit the capture stops with captureTooLargeError().
boost::asio::awaitable<base::Result<std::shared_ptr<const CapturedBytes>>> captureBody(
    http::Request& request);

}  // namespace screenproxy::screening
