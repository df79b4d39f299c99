// Reads one request head off a byte stream without touching a socket: skips the empty lines a
// client may send before a request, reads a plain head that is whole in the first bytes by the
// direct scan and any other head with the general parser from its first byte, and counts the
// head's bytes against the limit. The connection feeds it what it has buffered after every read.
// Tested in tests/unit/server/request_head_reader_test.cpp (every case split at every offset)
// and fuzzed by tests/fuzz/request_head_fuzz.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/header_map.h"
#include "server/refusal.h"
#include "server/request_head_scan.h"
#include "server/request_parser.h"

namespace screenproxy::server {

enum class ReadStatus { needMore, done, refused };

class RequestHeadReader {
 public:
  // Request line and header fields together, at most.
  static constexpr size_t kHeadLimit = RequestParser::kHeadLimit;
  // CR or LF bytes tolerated before a request line (a client's stray line end after a body).
  static constexpr int kMaxEmptyLineBytes = 8;

  // Starts a fresh head. fastPath false sends every head through the parser (tests compare).
  void start(bool fastPath = true);

  // Reads from data, the bytes buffered and not yet consumed. consumed tells how many bytes of
  // data were used (empty lines skipped, the head once it is done); the caller drops them and
  // feeds the rest again with whatever arrives next. Returns done once a head is complete (the
  // bytes after it are the body or the next request), refused with refusal() saying why.
  ReadStatus feed(std::string_view data, size_t& consumed);

  Refusal refusal() const { return refusal_; }

  // The head, once feed() said done. A scanned head's method, target, Host and Expect are views of
  // the bytes fed: valid until the caller moves or reuses them.
  bool scanned() const { return scanned_; }
  std::string_view method() const { return scanned_ ? plain_.method : parser_->method; }
  std::string_view target() const { return scanned_ ? plain_.target : parser_->target; }
  int version() const { return scanned_ ? plain_.version : parser_->version; }
  int hostCount() const { return scanned_ ? plain_.hostCount : parser_->hostCount; }
  http::HeaderMap& header() { return scanned_ ? plain_.header : parser_->header; }
  const PlainRequestHead& plain() const { return plain_; }
  // The parser that read the head, which goes on to read a chunked body; parsed heads only.
  RequestParser& parser() { return *parser_; }
  const RequestParser& parser() const { return *parser_; }
  bool hasParser() const { return parser_.has_value(); }
  // The declared body length; none for a chunked body or none declared.
  std::optional<uint64_t> contentLength() const;
  bool chunked() const { return !scanned_ && parser_->chunked(); }

 private:
  ReadStatus refuse(Refusal r) {
    refusal_ = r;
    return ReadStatus::refused;
  }

  std::optional<RequestParser> parser_;
  PlainRequestHead plain_;
  size_t headBytes_ = 0;
  int skipped_ = 0;
  bool scanned_ = false;
  bool fastAllowed_ = true;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace screenproxy::server
