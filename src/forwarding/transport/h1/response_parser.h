// Reads backend responses off a byte stream without touching a socket: the status line and header
// fields of each response head into our HeaderMap, then, for a chunked body, the decoded body
// bytes and the trailer fields. Built on Beast's HTTP/1 parser with the checks it lacks: head
// bytes counted per head (informational heads included), status lines without a reason phrase,
// a bound on chunk-header and trailer bytes. Tested in
// tests/unit/forwarding/transport/h1/response_parser_test.cpp.
#pragma once

// Beast's content_length() copies a boost::optional that g++ 12 with optimisation and sanitizers
// believes may be uninitialised (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"

namespace screenproxy::forwarding::transport {

// The largest response head accepted, counted anew for every head.
inline constexpr size_t kMaxResponseHeadBytes = 10 * 1024 * 1024;

// One response: its head, then (chunked bodies only) its body.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  // headRequest: the response answers a HEAD request and has no body whatever it declares.
  explicit ResponseParser(bool headRequest);

  int status() const { return status_; }
  int versionMajor() const { return version_ / 10; }
  int versionMinor() const { return version_ % 10; }
  const std::string& reason() const { return reason_; }
  http::HeaderMap& header() { return header_; }
  http::HeaderMap& trailers() { return trailers_; }

  // Where decoded chunk data goes during the next put(); the caller feeds at most room bytes of
  // input, so decoded data always fits.
  void setSink(std::span<char> out) {
    sink_ = out;
    sinkUsed_ = 0;
  }
  size_t sinkUsed() const { return sinkUsed_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::beast::error_code&) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  int status_ = 0;
  int version_ = 11;
  std::string reason_;
  http::HeaderMap header_;
  http::HeaderMap trailers_;
  bool inTrailers_ = false;
  std::span<char> sink_;
  size_t sinkUsed_ = 0;
};

// The outcome of feeding bytes.
enum class ParseStatus { needMore, done, failed };

// Parses one response head out of a buffer that fills over time. Feed it the unconsumed bytes
// after every read; it consumes what it has used. The buffer is mutable because a status line
// without a reason phrase is completed in place.
//
// A head that is complete in the first bytes fed and plainly formed (HTTP/1.0 or 1.1, a status
// line with its reason, token names, printable values, at most one plain Content-Length, a
// Connection of one token, no Transfer-Encoding, Upgrade or folded lines) is read by a direct
// scan; every other head goes through Beast's parser from its first byte. Both give the same
// result for every head the scan takes (a differential test and the fuzz target compare them).
class HeadReader {
 public:
  // Starts a fresh head. fastPath false sends every head through Beast's parser (tests compare).
  void start(bool headRequest, bool fastPath = true);

  // Parses from data. consumed tells how many bytes of data belong to the head so far (they may be
  // dropped by the caller). On failure, error() says why.
  ParseStatus feed(std::string_view data, size_t& consumed);

  // The head read, once feed() said done.
  int status() const { return fast_ ? status_ : parser_->status(); }
  int versionMajor() const { return fast_ ? version_ / 10 : parser_->versionMajor(); }
  int versionMinor() const { return fast_ ? version_ % 10 : parser_->versionMinor(); }
  const std::string& reason() const { return fast_ ? reason_ : parser_->reason(); }
  http::HeaderMap& header() { return fast_ ? header_ : parser_->header(); }
  bool keepAlive() const { return fast_ ? keepAlive_ : parser_->keep_alive(); }
  // The message has no body left after its head.
  bool isDone() const { return fast_ ? done_ : parser_->is_done(); }
  bool chunked() const { return fast_ ? false : parser_->chunked(); }
  std::optional<uint64_t> contentLength() const;
  bool usedFastPath() const { return fast_; }

  // Beast's parser, which reads a chunked body on after the head; only for heads it read.
  ResponseParser& parser() { return *parser_; }
  const std::string& error() const { return error_; }

 private:
  bool readPlainHead(std::string_view data, size_t& consumed);

  std::optional<ResponseParser> parser_;
  size_t headBytes_ = 0;
  bool startLineSeen_ = false;
  bool headRequest_ = false;
  bool fastAllowed_ = true;
  std::string error_;

  // The head read by the direct scan.
  bool fast_ = false;
  int status_ = 0;
  int version_ = 11;
  std::string reason_;
  http::HeaderMap header_;
  std::optional<uint64_t> length_;
  bool keepAlive_ = false;
  bool done_ = false;
};

// Decodes a chunked body with the parser left behind by HeadReader. Bytes of chunk-header lines and
// trailer sections that wait for their end are bounded by kMaxResponseHeadBytes.
class ChunkedReader {
 public:
  explicit ChunkedReader(ResponseParser& p) : p_(&p) {}

  // Decodes from data into out. Feeds at most out.size() input bytes, so the decoded bytes fit.
  ParseStatus feed(std::string_view data, std::span<char> out, size_t& consumed, size_t& produced);
  const std::string& error() const { return error_; }

 private:
  ResponseParser* p_;
  std::string error_;
};

}  // namespace screenproxy::forwarding::transport
