// Request-head and request-body parsing on top of Beast's HTTP/1 parser: the parser calls us back
// with views into the connection's read buffer, and we fill our own http::HeaderMap. Beast's own
// checks differ from ours in places (Transfer-Encoding, Host, head and trailer size), so the
// connection applies those after the head is complete (server/request_rules). Used by the
// request-head reader and the chunked body decoder.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "http/header_map.h"

namespace screenproxy::server {

namespace beasthttp = boost::beast::http;

class RequestParser final : public beasthttp::basic_parser<true> {
 public:
  RequestParser() {
    body_limit(boost::none);
    // Our own count of head bytes decides the 431; Beast's limit is per put() and only a backstop.
    header_limit(kHeadLimit + 4096);
  }

  static constexpr uint32_t kHeadLimit = (1u << 20) + 4096;

  std::string method;
  std::string target;
  int version = 11;
  http::HeaderMap header;
  std::vector<std::string> transferEncodings;
  int hostCount = 0;

  // Body bytes go to out; returns how many the last put() produced.
  void setOutput(std::span<char> out) {
    out_ = out;
    produced_ = 0;
  }
  size_t produced() const { return produced_; }
  // The last chunk has been read: the trailer section is under way.
  bool inTrailer() const { return inTrailer_; }
  // Data bytes of the current chunk still to come: 0 between chunks.
  uint64_t chunkLeft() const { return chunkLeft_; }

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view m, boost::beast::string_view t,
                       int v, boost::beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::beast::error_code& ec) override {
    ec = beasthttp::error::bad_version;
  }
  void on_field_impl(beasthttp::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    if (inTrailer_) return;  // request trailers are not forwarded
    std::string_view n(name.data(), name.size());
    std::string_view v(value.data(), value.size());
    if (base::equalsIgnoreCase(n, "Host")) ++hostCount;
    if (base::equalsIgnoreCase(n, "Transfer-Encoding")) transferEncodings.emplace_back(v);
    header.add(n, v);
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return take(body);
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::beast::error_code&) override {
    if (size == 0) inTrailer_ = true;
    chunkLeft_ = size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    size_t n = take(body);
    chunkLeft_ = remain - n;
    return n;
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t take(boost::beast::string_view body) {
    size_t n = std::min(body.size(), out_.size() - produced_);
    if (n > 0) std::memcpy(out_.data() + produced_, body.data(), n);
    produced_ += n;
    return n;
  }

  std::span<char> out_;
  size_t produced_ = 0;
  bool inTrailer_ = false;
  uint64_t chunkLeft_ = 0;
};

}  // namespace screenproxy::server
