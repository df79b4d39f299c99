// Streaming gzip decoding of a backend response body the transport asked to be compressed.
// Concatenated members are decoded one after another; bytes after a member that do not start
// another member, a stream cut short, and a corrupt stream are errors. An empty body decodes to
// an empty body. Tested in tests/unit/forwarding/transport/gzip_decoder_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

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

// A response body read through the decoder, for the HTTP/1.1 and the HTTP/2 exchange alike: the
// compressed bytes come from the exchange's own read of the body as sent, 16 KiB at a time.
class InflatingReader {
 public:
  // Decoded bytes into buf; 0 at the end. readRaw(std::span<char>) is awaited for more
  // compressed bytes and gives 0 at their end.
  template <class ReadRaw>
  boost::asio::awaitable<base::Result<size_t>> read(std::span<char> buf, ReadRaw readRaw) {
    if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kInputChunk);
    while (true) {
      std::string_view in(in_.get() + begin_, end_ - begin_);
      size_t consumed = 0;
      size_t produced = 0;
      if (decoder_.decode(in, buf, consumed, produced) == GzipDecoder::Status::failed) {
        co_return base::Error(decoder_.error());
      }
      begin_ += consumed;
      if (produced > 0) co_return produced;
      if (begin_ < end_) {
        if (consumed == 0) co_return base::Error("gzip: decoder made no progress");
        continue;
      }
      if (rawEnded_) {
        if (decoder_.finish() == GzipDecoder::Status::failed) {
          co_return base::Error(decoder_.error());
        }
        co_return size_t{0};
      }
      auto r = co_await readRaw(std::span<char>(in_.get(), kInputChunk));
      if (!r.ok()) co_return r;
      begin_ = 0;
      end_ = *r;
      if (*r == 0) rawEnded_ = true;
    }
  }

 private:
  static constexpr size_t kInputChunk = 16 * 1024;
  GzipDecoder decoder_;
  std::unique_ptr<char[]> in_;
  size_t begin_ = 0;  // bytes [begin_, end_) of in_ wait to be decoded
  size_t end_ = 0;
  bool rawEnded_ = false;
};

}  // namespace screenproxy::forwarding::transport
