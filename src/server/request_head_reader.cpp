#include "server/request_head_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace screenproxy::server {

void RequestHeadReader::start(bool fastPath) {
  // The parser is made when a head needs it: most never do.
  parser_.reset();
  headBytes_ = 0;
  skipped_ = 0;
  scanned_ = false;
  fastAllowed_ = fastPath;
  refusal_ = Refusal::kNone;
}

std::optional<uint64_t> RequestHeadReader::contentLength() const {
  if (scanned_) return plain_.contentLength;
  auto n = parser_->content_length();
  if (!n) return std::nullopt;
  return *n;
}

ReadStatus RequestHeadReader::feed(std::string_view data, size_t& consumed) {
  consumed = 0;
  if (!parser_) {
    while (consumed < data.size() && skipped_ < kMaxEmptyLineBytes &&
           (data[consumed] == '\r' || data[consumed] == '\n')) {
      ++consumed;
      ++skipped_;
    }
    if (consumed == data.size() && skipped_ < kMaxEmptyLineBytes) return ReadStatus::needMore;
    // A plain head that is whole in the first bytes is read by the direct scan; any other goes
    // through the parser from its first byte.
    std::string_view rest = data.substr(consumed);
    if (fastAllowed_ && scanPlainRequestHead(rest, plain_) && plain_.headBytes <= kHeadLimit) {
      scanned_ = true;
      consumed += plain_.headBytes;
      return ReadStatus::done;
    }
    parser_.emplace();
  }
  boost::system::error_code ec;
  while (consumed < data.size()) {
    size_t n =
        parser_->put(boost::asio::buffer(data.data() + consumed, data.size() - consumed), ec);
    consumed += n;
    headBytes_ += n;
    if (parser_->is_header_done()) {
      return headBytes_ > kHeadLimit ? refuse(Refusal::kHeadTooLarge) : ReadStatus::done;
    }
    if (ec == boost::beast::http::error::need_more) break;
    // The parser's own limit is only a backstop: our count decides.
    if (ec == boost::beast::http::error::header_limit) return refuse(Refusal::kHeadTooLarge);
    if (ec) return refuse(Refusal::kMalformedHead);
    if (n == 0) break;
  }
  // The parser takes a head only whole: what waits in the buffer counts towards the limit.
  if (headBytes_ + (data.size() - consumed) > kHeadLimit) return refuse(Refusal::kHeadTooLarge);
  return ReadStatus::needMore;
}

}  // namespace screenproxy::server
