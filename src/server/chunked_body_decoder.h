// Decodes a chunked request body without touching a socket, with the parser that read the
// request's head: chunk data into the caller's output, chunk-size lines, extensions and trailer
// fields consumed (trailers are not forwarded). Adds what the parser lacks: a bound on the bytes
// of a chunk-size line or trailer section that waits for its end, and the refusal of a quoted
// extension value that its line ends inside (the parser would wait for its closing quote past the
// line, for as long as the client sends nothing more). A body of declared length behind a head
// the parser read goes through it as well. Tested in
// tests/unit/server/chunked_body_decoder_test.cpp, fuzzed by
// tests/fuzz/chunked_body_fuzz.cpp.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "server/refusal.h"
#include "server/request_parser.h"

namespace screenproxy::server {

class ChunkedBodyDecoder {
 public:
  // Bytes a chunk-size line, its extensions or the trailer section may take.
  static constexpr size_t kMaxChunkMeta = RequestParser::kHeadLimit;

  explicit ChunkedBodyDecoder(RequestParser& p) : p_(&p) {}

  enum class Status { needMore, data, done, refused };

  // Decodes from data (the bytes buffered and not yet consumed) into out, up to out.size()
  // bytes. Returns data with produced > 0 as soon as some body bytes were decoded, done at the
  // end of the body (trailers read), needMore when data is used up (or holds only the start of a
  // line), refused with refusal() saying why. consumed tells how many bytes of data were used.
  Status feed(std::string_view data, std::span<char> out, size_t& consumed, size_t& produced);
  bool done() const { return p_->is_done(); }
  Refusal refusal() const { return refusal_; }

 private:
  RequestParser* p_;
  Refusal refusal_ = Refusal::kNone;
};

// For the bytes at a chunk boundary (the line end of the previous chunk's data, when one is due,
// and the chunk-size line), true when the line is complete and a quoted extension value is still
// open at its end (RFC 9112 §7.1.1: a quoted-string ends within its line).
bool chunkLineUnterminated(std::string_view data);

// For the same bytes: true when a line end without its CR stands in them (in the line end due
// after the previous chunk's data, the chunk-size line, or the trailer section of the last chunk).
// The parser would wait for a CRLF that a client which ends its lines with LF alone never sends;
// such a body is refused at once, as a head with bare line feeds is.
bool chunkMetaHasBareLf(std::string_view data);

}  // namespace screenproxy::server
