#include "server/chunked_body_decoder.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>

namespace screenproxy::server {

bool chunkLineUnterminated(std::string_view data) {
  if (data.starts_with("\r\n")) data.remove_prefix(2);
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = data.substr(0, eol);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (!quoted) {
      quoted = line[i] == '"';
    } else if (line[i] == '\\') {
      ++i;  // a quoted pair; one that takes the line's CR leaves the value open
    } else if (line[i] == '"') {
      quoted = false;
    }
  }
  return quoted;
}

namespace {

bool hasBareLf(std::string_view data) {
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i == 0 || data[i - 1] != '\r') return true;
  }
  return false;
}

// For the bytes from the start of a trailer section on: a bare LF before the section's end (what
// follows belongs to the next request).
bool trailerHasBareLf(std::string_view data) {
  if (data.starts_with("\r\n")) return false;  // no trailer fields
  size_t end = data.find("\r\n\r\n");
  return hasBareLf(data.substr(0, end == std::string_view::npos ? end : end + 2));
}

}  // namespace

bool chunkMetaHasBareLf(std::string_view data) {
  if (data.starts_with("\r\n")) data.remove_prefix(2);
  size_t eol = data.find("\r\n");
  std::string_view line = data.substr(0, eol);
  if (line.find('\n') != std::string_view::npos) return true;
  if (eol == std::string_view::npos) return false;
  // A complete chunk-size line: chunk data follows (anything goes there), unless it is the last
  // chunk's, whose trailer section follows.
  size_t zeros = line.find_first_not_of('0');
  if (zeros == 0) return false;
  if (zeros != std::string_view::npos && std::isxdigit(static_cast<unsigned char>(line[zeros]))) {
    return false;
  }
  return trailerHasBareLf(data.substr(eol + 2));
}

ChunkedBodyDecoder::Status ChunkedBodyDecoder::feed(std::string_view data, std::span<char> out,
                                                    size_t& consumed, size_t& produced) {
  consumed = 0;
  produced = 0;
  for (;;) {
    // The last read may have delivered the final bytes: a finished parser takes no more input.
    if (p_->is_done()) return Status::done;
    std::string_view rest = data.substr(consumed);
    if (rest.empty()) return Status::needMore;
    // The parser asserts that a last chunk it has seen is presented again with at least five
    // bytes ("0\r\n\r\n"): a last-chunk line with less behind it waits for more, as it would
    // anyway.
    bool chunked = p_->chunked();
    // At a chunk boundary the line ends are looked at before the parser sees them, so that the
    // verdict does not depend on how the bytes arrive (the parser takes a bare LF inside a quoted
    // extension value when the whole line is there, and waits for a CRLF when it is not).
    if (chunked && p_->chunkLeft() == 0 &&
        (p_->inTrailer() ? trailerHasBareLf(rest) : chunkMetaHasBareLf(rest))) {
      refusal_ = Refusal::kMalformedChunk;
      return Status::refused;
    }
    if (chunked && p_->chunkLeft() == 0 && rest.size() < 5 && rest[0] == '0' &&
        rest.find("\r\n") != std::string_view::npos) {
      return Status::needMore;
    }
    p_->setOutput(out);
    boost::system::error_code ec;
    size_t n = p_->put(boost::asio::buffer(rest.data(), rest.size()), ec);
    consumed += n;
    if (p_->produced() > 0) {
      produced = p_->produced();
      return Status::data;
    }
    if (p_->is_done()) continue;
    if (ec == boost::beast::http::error::need_more) {
      // A chunk-size line or the trailer section waits for its end.
      if (chunked && chunkLineUnterminated(rest.substr(n))) {
        refusal_ = Refusal::kUnterminatedChunkExtension;
        return Status::refused;
      }
      if (rest.size() - n > kMaxChunkMeta) {
        refusal_ = Refusal::kChunkMetaTooLarge;
        return Status::refused;
      }
      return Status::needMore;
    }
    if (ec) {
      refusal_ = Refusal::kMalformedChunk;
      return Status::refused;
    }
    if (n == 0) return Status::needMore;  // out is full
  }
}

}  // namespace screenproxy::server
