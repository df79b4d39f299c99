// Streaming gzip decoding of a backend response body the transport asked to be compressed.
// Concatenated members are decoded one after another; bytes after a member that do not start
// another member, a stream cut short, and a corrupt stream are errors. An empty body decodes to
// an empty body. Tested in tests/unit/forwarding/transport/gzip_decoder_test.cpp.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace screenproxy::forwarding::transport {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  enum class Status { ok, failed };

  // Decodes from in into out. consumed and produced tell how much was used and made. Call again
  // with the rest of in (or more input) until produced is 0 and consumed is 0.
  Status decode(std::string_view in, std::span<char> out, size_t& consumed, size_t& produced);

  // Called at the end of the compressed input: fails when the stream stopped inside a member.
  Status finish();

  const std::string& error() const { return error_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool inMember_ = false;  // a member has begun and not yet ended
  std::string error_;
};

}  // namespace screenproxy::forwarding::transport
