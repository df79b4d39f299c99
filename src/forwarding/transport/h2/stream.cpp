// One stream of an HTTP/2 backend connection (h2/stream.h).
// Tested in tests/unit/forwarding/transport/h2/exchange_test.cpp.
#include "forwarding/transport/h2/stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "forwarding/transport/h1/response_parser.h"
#include "forwarding/transport/h2/connection.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;

namespace {

constexpr size_t kStageBytes = 32 * 1024;
constexpr int kMaxInformational = 5;

}  // namespace

bool H2Stream::headerField(std::string_view name, std::string_view value) {
  blockBytes_ += name.size() + value.size() + 4;
  if (blockBytes_ > kMaxResponseHeadBytes) {
    if (!failure) {
      failure = base::Error("backend response head is larger than " +
                            std::to_string(kMaxResponseHeadBytes) + " bytes");
    }
    wake();
    return false;
  }
  if (name == ":status") {
    int v = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), v);
    // The session has checked the field already (three digits).
    blockStatus_ = r.ec == std::errc() ? v : 0;
    return true;
  }
  if (!name.empty() && name[0] == ':') return true;
  block_.add(name, value);
  return true;
}

bool H2Stream::endHeaders(bool endStream) {
  responseStarted = true;
  if (blockStatus_ == 0) {
    // Fields after the final head: the trailers (the session admits them only with the end of
    // the stream).
    trailers = std::move(block_);
    block_.clear();
    return true;
  }
  if (blockStatus_ < 200) {
    if (++informationalCount_ > kMaxInformational) {
      failure = base::Error("backend sent more than 5 informational responses");
      wake();
      return false;
    }
    informational.push_back({blockStatus_, std::move(block_)});
    block_.clear();
    wake();
    return true;
  }
  headDone = true;
  status = blockStatus_;
  header = std::move(block_);
  block_.clear();
  endedWithHead = endStream;
  wake();
  return true;
}

void H2Stream::data(const uint8_t* p, size_t n) {
  if (directGot_ < direct_.size()) {
    size_t k = std::min(n, direct_.size() - directGot_);
    std::memcpy(direct_.data() + directGot_, p, k);
    directGot_ += k;
    p += k;
    n -= k;
  }
  if (n > 0) in_.append(reinterpret_cast<const char*>(p), n);
  wake();
}

void H2Stream::sessionClosed(uint32_t errorCode) {
  closed = true;
  conn_ = nullptr;
  if (!failure) {
    if (errorCode == NGHTTP2_NO_ERROR && remoteEnded) {
      // The normal end (the backend may also have reset a request body it did not need).
    } else if (errorCode == NGHTTP2_REFUSED_STREAM && !responseStarted) {
      unprocessed = true;
      failure = base::Error("http2: backend refused the stream");
    } else if (bodyError) {
      failure = *bodyError;
    } else if (peerReset) {
      failure = base::Error(std::string("http2: backend reset the stream: ") +
                            nghttp2_http2_strerror(errorCode));
    } else if (errorCode == NGHTTP2_NO_ERROR) {
      failure = base::Error("http2: stream closed before the end of the response");
    } else {
      failure = base::Error(std::string("http2: malformed response from backend (stream reset "
                                        "with ") +
                            nghttp2_http2_strerror(errorCode) + ")");
    }
  }
  wake();
}

void H2Stream::connectionFailed(base::Error e) {
  if (closed) return;
  closed = true;
  conn_ = nullptr;
  if (!failure) failure = std::move(e);
  wake();
}

void H2Stream::refused(std::string text) {
  if (closed) return;
  closed = true;
  conn_ = nullptr;
  unprocessed = true;
  if (!failure) failure = base::Error(std::move(text));
  wake();
}

ssize_t H2Stream::provide(uint8_t* buf, size_t len, uint32_t* flags) {
  if (stageBegin_ < stageEnd_) {
    size_t n = std::min(len, stageEnd_ - stageBegin_);
    std::memcpy(buf, stage_.get() + stageBegin_, n);
    stageBegin_ += n;
    sent_ += n;
    if (declared_ && sent_ >= *declared_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (bodyError) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (bodyEnded_ || !hasBody_ || (declared_ && sent_ >= *declared_)) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (reading_) return NGHTTP2_ERR_DEFERRED;
  bodyTouched_ = true;
  // Bytes at hand go straight into the frame: lent from a capture, or what the stream holds.
  size_t n = 0;
  std::string_view lent = body_->lend(len);
  if (!lent.empty()) {
    std::memcpy(buf, lent.data(), lent.size());
    n = lent.size();
  } else if (auto now = body_->readNow(std::span<char>(reinterpret_cast<char*>(buf), len))) {
    if (!now->ok()) {
      bodyError = now->takeError();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (**now == 0) {
      bodyEnded_ = true;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    n = **now;
  } else {
    startRead();
    return NGHTTP2_ERR_DEFERRED;
  }
  sent_ += n;
  if (declared_ && sent_ >= *declared_) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2Stream::startRead() {
  reading_ = true;
  if (!stage_) stage_ = std::make_unique_for_overwrite<char[]>(kStageBytes);
  asio::co_spawn(
      ex_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        // Not inline: startRead() runs inside the session's data callback, which defers the
        // stream only after it returns. A read that completed at once would resume the stream
        // before that, and the resumption would be lost: the stream would wait for good.
        co_await asio::post(self->ex_, asio::use_awaitable);
        base::Result<size_t> r =
            co_await self->body_->read(std::span<char>(self->stage_.get(), kStageBytes));
        self->reading_ = false;
        if (!r.ok()) {
          self->bodyError = r.takeError();
        } else if (*r == 0) {
          self->bodyEnded_ = true;
        } else {
          self->stageBegin_ = 0;
          self->stageEnd_ = *r;
        }
        if (self->conn_ != nullptr) self->conn_->resumeBody(*self);
        self->wake();
      },
      asio::detached);
}

}  // namespace screenproxy::forwarding::transport
