#include "forwarding/transport/h1/response_parser.h"

#include <array>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "http/plain_field.h"

namespace screenproxy::forwarding::transport {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

ResponseParser::ResponseParser(bool headRequest) {
  // Our own count decides the head limit (Beast's counts per put, not per head).
  header_limit(std::numeric_limits<std::uint32_t>::max());
  body_limit(boost::none);
  eager(false);
  if (headRequest) skip(true);
}

void ResponseParser::on_request_impl(bhttp::verb, string_view, string_view, int, error_code&) {}

void ResponseParser::on_response_impl(int code, string_view reason, int version, error_code&) {
  status_ = code;
  version_ = version;
  reason_.assign(reason.data(), reason.size());
}

void ResponseParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code&) {
  // The views point into the caller's read buffer: copied here.
  http::HeaderMap& target = inTrailers_ ? trailers_ : header_;
  std::string n(name.data(), name.size());
  base::canonicalizeHeaderName(n);
  target.addCanonical(std::move(n), std::string(value.data(), value.size()));
}

void ResponseParser::on_header_impl(error_code&) {}

void ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

size_t ResponseParser::on_body_impl(string_view body, error_code&) {
  // Bodies with a length or ending at close are read past the parser; never reached for them.
  return body.size();
}

void ResponseParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code&) {
  // Fields after the last chunk are trailers, not header fields.
  if (size == 0) inTrailers_ = true;
}

size_t ResponseParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  size_t n = std::min(body.size(), sink_.size() - sinkUsed_);
  std::memcpy(sink_.data() + sinkUsed_, body.data(), n);
  sinkUsed_ += n;
  return n;
}

void ResponseParser::on_finish_impl(error_code&) {}

void HeadReader::start(bool headRequest, bool fastPath) {
  // Beast's parser is made when a head needs it: most never do.
  parser_.reset();
  headBytes_ = 0;
  startLineSeen_ = false;
  headRequest_ = headRequest;
  fastAllowed_ = fastPath;
  error_.clear();
  fast_ = false;
  header_.clear();
  length_.reset();
}

std::optional<uint64_t> HeadReader::contentLength() const {
  if (fast_) return length_;
  auto n = parser_->content_length();
  if (!n) return std::nullopt;
  return *n;
}

bool HeadReader::readPlainHead(std::string_view data, size_t& consumed) {
  // Whatever is incomplete, unusual or over the limit is left to Beast's parser.
  const char* p = data.data();
  const char* e = p + std::min(data.size(), kMaxResponseHeadBytes);
  // "HTTP/1.x NNN reason\r\n"
  if (e - p < 15 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') ||
      p[8] != ' ' || !base::isDigit(p[9]) || !base::isDigit(p[10]) || !base::isDigit(p[11]) ||
      p[12] != ' ') {
    return false;
  }
  int version = p[7] == '1' ? 11 : 10;
  int status = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
  const char* q = p + 13;
  q = http::skipTextBytes(q, e);
  if (e - q < 2 || q[0] != '\r' || q[1] != '\n') return false;
  std::string_view reason(p + 13, static_cast<size_t>(q - (p + 13)));
  q += 2;

  bool close = false;
  bool keepAliveToken = false;
  std::optional<uint64_t> length;
  http::HeaderMap& h = header_;
  h.clear();
  while (true) {
    if (e - q < 2) return false;
    if (q[0] == '\r' && q[1] == '\n') {
      q += 2;
      break;
    }
    http::PlainField field;
    if (!http::scanPlainField(q, e, field)) return false;
    std::string_view name = field.name;
    std::string_view value = field.value;

    // The fields that decide framing and persistence: only their plain forms here.
    switch (name.size()) {
      case 10:
        if (base::equalsIgnoreCase(name, "Connection")) {
          if (!http::isPlainToken(value)) return false;
          if (base::equalsIgnoreCase(value, "close")) {
            close = true;
          } else if (base::equalsIgnoreCase(value, "keep-alive")) {
            keepAliveToken = true;
          } else if (base::equalsIgnoreCase(value, "upgrade")) {
            return false;
          }
        }
        break;
      case 14:
        if (base::equalsIgnoreCase(name, "Content-Length") &&
            !http::takePlainLength(value, length)) {
          return false;
        }
        break;
      case 17:
        if (base::equalsIgnoreCase(name, "Transfer-Encoding")) return false;
        break;
      case 7:
        if (base::equalsIgnoreCase(name, "Upgrade")) return false;
        break;
      case 16:
        if (base::equalsIgnoreCase(name, "Proxy-Connection")) return false;
        break;
      default:
        break;
    }
    if (field.canonical) {
      h.appendCanonical(name, value);
    } else {
      std::string fieldName(name);
      base::canonicalizeHeaderName(fieldName);
      h.addCanonical(std::move(fieldName), std::string(value));
    }
  }

  bool noBody = headRequest_ || status / 100 == 1 || status == 204 || status == 304;
  bool untilClose = false;
  if (noBody) {
    done_ = true;
  } else if (length) {
    done_ = *length == 0;
  } else {
    done_ = false;
    untilClose = true;
  }
  keepAlive_ = (version == 11 ? !close : keepAliveToken) && !untilClose;
  fast_ = true;
  status_ = status;
  version_ = version;
  reason_.assign(reason);
  length_ = length;
  consumed = static_cast<size_t>(q - p);
  headBytes_ = consumed;
  return true;
}

ParseStatus HeadReader::feed(std::string_view data, size_t& consumed) {
  consumed = 0;
  error_code ec;
  if (!startLineSeen_ && !parser_) {
    if (fastAllowed_ && readPlainHead(data, consumed)) return ParseStatus::done;
    header_.clear();
    parser_.emplace(headRequest_);
  }
  if (!startLineSeen_) {
    size_t eol = data.find("\r\n");
    if (eol == std::string_view::npos) {
      if (data.size() > kMaxResponseHeadBytes) {
        error_ = "backend response head is larger than 10485760 bytes";
        return ParseStatus::failed;
      }
      return ParseStatus::needMore;
    }
    std::string_view line = data.substr(0, eol);
    // "HTTP/1.1 200" without the blank and reason that Beast insists on: give it a line with an
    // empty reason instead.
    if (line.size() == 12 && line[8] == ' ' && base::isDigit(line[9]) && base::isDigit(line[10]) &&
        base::isDigit(line[11])) {
      char fixed[15];
      std::memcpy(fixed, line.data(), 12);
      std::memcpy(fixed + 12, " \r\n", 3);
      size_t n = parser_->put(boost::asio::buffer(fixed, sizeof fixed), ec);
      if (ec && ec != bhttp::error::need_more) {
        error_ = "malformed backend response head: " + ec.message();
        return ParseStatus::failed;
      }
      if (n != sizeof fixed) {
        error_ = "malformed backend response head: bad status line";
        return ParseStatus::failed;
      }
      consumed = eol + 2;
      headBytes_ = consumed;
    }
    startLineSeen_ = true;
  }
  while (true) {
    std::string_view rest = data.substr(consumed);
    size_t n = parser_->put(boost::asio::buffer(rest.data(), rest.size()), ec);
    consumed += n;
    headBytes_ += n;
    if (parser_->is_header_done()) {
      if (headBytes_ > kMaxResponseHeadBytes) {
        error_ = "backend response head is larger than 10485760 bytes";
        return ParseStatus::failed;
      }
      return ParseStatus::done;
    }
    if (ec == bhttp::error::need_more) {
      if (headBytes_ + (data.size() - consumed) > kMaxResponseHeadBytes) {
        error_ = "backend response head is larger than 10485760 bytes";
        return ParseStatus::failed;
      }
      return ParseStatus::needMore;
    }
    if (ec) {
      error_ = "malformed backend response head: " + ec.message();
      return ParseStatus::failed;
    }
    if (n == 0) return ParseStatus::needMore;
  }
}

ParseStatus ChunkedReader::feed(std::string_view data, std::span<char> out, size_t& consumed,
                                size_t& produced) {
  consumed = 0;
  produced = 0;
  while (!p_->is_done()) {
    std::string_view rest = data.substr(consumed);
    // Beast's chunk parser asserts that a last-chunk it has seen is presented again with at least
    // five bytes ("0\r\n\r\n"), which byte-wise arrival breaks. A complete chunked body always
    // ends with those five bytes, so waiting for five costs nothing but a short delay of a tail.
    if (rest.size() < 5) return ParseStatus::needMore;
    p_->setSink(out.subspan(produced));
    error_code ec;
    size_t n = p_->put(boost::asio::buffer(rest.data(), rest.size()), ec);
    consumed += n;
    produced += p_->sinkUsed();
    if (ec == bhttp::error::need_more) {
      // A chunk-header line or the trailer section waits for its end in the buffer.
      if (data.size() - consumed > kMaxResponseHeadBytes) {
        error_ = "malformed chunked encoding: chunk header or trailer section too large";
        return ParseStatus::failed;
      }
      return ParseStatus::needMore;
    }
    if (ec) {
      error_ = "malformed chunked encoding: " + ec.message();
      return ParseStatus::failed;
    }
    if (n == 0) return ParseStatus::needMore;  // out is full
  }
  return ParseStatus::done;
}

}  // namespace screenproxy::forwarding::transport
