/*
 * Collects a handler's status, fields and body and turns them into HTTP/1 bytes, putting off the
 * choice of framing as long as it can. Body bytes wait in body_ until the head is committed; the
 * head and what follows it then gather in pending_, which the send methods empty to the
 * connection. A response that ends while still held gets an exact length, and one that outgrows
 * the buffer or is flushed needs a declared length, chunks or a closing connection. The methods
 * ending in Now do what they can without suspending, and an empty optional from them tells the
 * caller to go on with the awaitable counterpart. A failed send is remembered in failed_ and stops
 * later sends.
 */
#include "server/server_response_writer.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/ascii.h"
#include "http/status.h"

namespace screenproxy::server {

namespace asio = boost::asio;
using base::Error;
using base::Result;

namespace {

// A field whose name starts with this is left out of the head and sent after the last chunk,
// without the prefix.
constexpr std::string_view kTrailerPrefix = "Trailer:";
constexpr size_t kWriteThrough = 4096;  // after the head, larger writes go out at once

// 101 is left out because it ends the HTTP exchange: it is recorded as a final status, not as an
// interim one.
bool isInformational(int status) { return status >= 100 && status <= 199 && status != 101; }

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Copies s to p, which has room for it; returns the end.
char* putText(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// name ": " value CRLF at p, which has room for it; returns the end.
char* putField(char* p, std::string_view name, std::string_view value) {
  p = putText(p, name);
  p[0] = ':';
  p[1] = ' ';
  p = putText(p + 2, value);
  p[0] = '\r';
  p[1] = '\n';
  return p + 2;
}

}  // namespace

// The text is formatted at most once per second on each thread, and needs no lock. The view points
// into the thread's cached string, so it must be copied before a later call can rewrite it.
std::string_view httpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSecond = now;
  }
  return cached;
}

bool ServerResponseWriter::bodyAllowed() const {
  return !((status_ >= 100 && status_ <= 199) || status_ == 204 || status_ == 304);
}

// Once the head is committed the status can no longer change, so closing the connection is all
// that is left to do. Otherwise the handler's fields and held body are dropped, and replaced_
// makes its later writes look successful while their bytes are discarded.
void ServerResponseWriter::replaceWithError(int status, std::string_view body) {
  closeAfter_ = true;
  if (headSent_ || hijacked_ || replaced_) return;
  replaced_ = true;
  header_.clear();
  header_.add("Content-Type", "text/plain; charset=utf-8");
  status_ = status;
  body_.assign(body);
  written_ = body_.size();
}

std::optional<Result<void>> ServerResponseWriter::writeHeaderNow(int status) {
  if (replaced_) return Result<void>();
  if (hijacked_) return Error("http: response.WriteHeader on hijacked connection");
  if (isInformational(status)) {
    if (headSent_ || status_ != 0) return Result<void>();
    // An HTTP/1.0 client does not understand interim responses.
    if (!(ctx_.protoMajor > 1 || (ctx_.protoMajor == 1 && ctx_.protoMinor >= 1))) {
      return Result<void>();
    }
    return std::nullopt;  // written at once: writeHeader()
  }
  // An interim response leaves status_ at 0, so a final status can still follow; after that the
  // first final status stands.
  if (status_ == 0) status_ = status;  // the final status is written once
  return Result<void>();
}

asio::awaitable<Result<void>> ServerResponseWriter::writeHeader(int status) {
  if (auto now = writeHeaderNow(status)) co_return std::move(*now);
  // An informational response, written at once with the current fields.
  std::string head = http::statusLine(1, 1, status);
  head.append("\r\n");
  for (const auto& f : header_.fields()) {
    // These fields describe the final response's body, and an interim response has none. They stay
    // in header_ for the final head.
    if (base::equalsIgnoreCase(f.name, "Content-Length") ||
        base::equalsIgnoreCase(f.name, "Transfer-Encoding") ||
        base::equalsIgnoreCase(f.name, "Trailer")) {
      continue;
    }
    appendField(head, f.name, f.value);
  }
  head.append("\r\n");
  pending_.append(head);
  co_return co_await sendPending();
}

// Decides the framing and moves head and held body into pending_; sending is up to the caller. It
// must run once per response, which callers ensure by testing headSent_. handlerDone says that the
// held body is the whole body, so its size may be announced as the length.
void ServerResponseWriter::commitHead(bool handlerDone) {
  if (status_ == 0) status_ = 200;
  headSent_ = true;

  // One pass over the fields finds what decides the framing and the fields added below, and an
  // upper bound of the bytes the fields take.
  bool hasTrailers = false;
  bool hasTransferEncoding = false;
  bool hasConnection = false;
  bool hasDate = false;
  const std::string* cl = nullptr;
  size_t fieldBytes = 0;
  for (const auto& f : header_.fields()) {
    std::string_view name = f.name;
    // The 4 covers ": " and CRLF. Fields skipped or removed later are counted as well, which can
    // only make the bound too large.
    fieldBytes += name.size() + f.value.size() + 4;
    if (name.starts_with(kTrailerPrefix)) {
      hasTrailers = true;
      continue;
    }
    switch (name.size()) {
      case 4:
        if (base::equalsIgnoreCase(name, "Date")) hasDate = true;
        break;
      case 7:
        if (base::equalsIgnoreCase(name, "Trailer")) {
          base::forEachListItem(f.value, [&](std::string_view t) {
            // Remembered by name, because the values are looked up after the body, when the
            // handler has had time to set them.
            declaredTrailers_.push_back(base::canonicalHeaderName(t));
            hasTrailers = true;
          });
        }
        break;
      case 10:
        if (base::equalsIgnoreCase(name, "Connection")) hasConnection = true;
        break;
      case 14:
        if (!cl && base::equalsIgnoreCase(name, "Content-Length")) cl = &f.value;
        break;
      case 17:
        if (base::equalsIgnoreCase(name, "Transfer-Encoding")) hasTransferEncoding = true;
        break;
      default:
        break;
    }
  }

  declaredLength_.reset();
  if (cl) {
    uint64_t n = 0;
    std::string_view s = *cl;
    if (!s.empty() &&
        (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t')) {
      s = base::trim(s);
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole value must be a number that fits: "12" is taken, while "12x" stops before the end
    // and an overflow sets ec, so both are removed. cl points into header_, so it must not be used
    // after a removal.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) {
      declaredLength_ = n;
    } else {
      header_.remove("Content-Length");
    }
  }
  // The writer picks the framing itself, and a handler's own field could contradict it.
  if (hasTransferEncoding) header_.remove("Transfer-Encoding");

  // The fields the writer adds, in this order: the framing, Connection, Date.
  char extra[192];
  // The longest set fits well: a length line of 16 + 20 digits + 2 = 38 bytes, a keep-alive line
  // of 24 and a date line of 37 make 99. A new field added here must be counted against the
  // buffer.
  char* x = extra;
  auto putLength = [&x](uint64_t n) {
    x = putText(x, "Content-Length: ");
    x = std::to_chars(x, x + 24, n).ptr;
    x = putText(x, "\r\n");
  };
  bool lengthKnown = declaredLength_.has_value();
  // Such a response ends with its head whatever the fields say, so its length counts as known. For
  // HEAD, written_ holds the bytes the handler offered and the client is told that size, unless it
  // is 0.
  if (ctx_.isHead || !bodyAllowed()) {
    if (ctx_.isHead && handlerDone && !declaredLength_ && written_ > 0) putLength(written_);
    lengthKnown = true;
  } else if (!declaredLength_ && handlerDone && !hasTrailers) {
    putLength(body_.size());
    declaredLength_ = body_.size();
    lengthKnown = true;
  } else if (!declaredLength_) {
    if (ctx_.protoMajor == 1 && ctx_.protoMinor == 0) {
      closeAfter_ = true;  // the end of the body is the end of the connection
    } else {
      chunked_ = true;
      x = putText(x, "Transfer-Encoding: chunked\r\n");
    }
  }

  bool http10 = ctx_.protoMajor == 1 && ctx_.protoMinor == 0;
  bool keepAlive10 = false;
  if (http10) {
    // An HTTP/1.0 connection can stay open only if the client can tell where the body ends without
    // the close.
    if (ctx_.http10KeepAlive && lengthKnown && !closeAfter_) {
      keepAlive10 = true;
    } else {
      closeAfter_ = true;
    }
  }
  if (ctx_.wantsClose) closeAfter_ = true;
  // Replaces the handler's field where the writer's decision must hold. A closing HTTP/1.0
  // response gets no new one, as closing is that version's default.
  if (hasConnection && (closeAfter_ || keepAlive10)) header_.remove("Connection");
  if (closeAfter_ && !http10) x = putText(x, "Connection: close\r\n");
  if (keepAlive10) x = putText(x, "Connection: keep-alive\r\n");
  if (!hasDate) {
    x = putText(x, "Date: ");
    x = putText(x, httpDate());
    x = putText(x, "\r\n");
  }

  // Written straight behind whatever is pending (an interim response, if any), in one block sized
  // for the head and the body held so far.
  char statusLine[http::kMaxStatusLine];
  size_t statusSize =
      http::formatStatusLine(statusLine, ctx_.protoMajor, ctx_.protoMinor == 0 ? 0 : 1, status_);
  size_t extraSize = static_cast<size_t>(x - extra);
  size_t start = pending_.size();
  size_t bound = statusSize + 2 + fieldBytes + extraSize + 2;
  // The extra 32 bytes leave room for a chunk's size line and line end, so adding the held body
  // below does not reallocate.
  pending_.reserve(start + bound + body_.size() + 32);
  pending_.resize(start + bound);
  // Taken after the resize, which may have moved the string's storage.
  char* out = pending_.data() + start;
  out = putText(out, std::string_view(statusLine, statusSize));
  out = putText(out, "\r\n");
  for (const auto& f : header_.fields()) {
    if (f.name.starts_with(kTrailerPrefix)) continue;
    out = putField(out, f.name, f.value);
  }
  out = putText(out, std::string_view(extra, extraSize));
  out = putText(out, "\r\n");
  // Cuts the string back from the upper bound to the bytes really written; without it, filler
  // would go out between head and body.
  pending_.resize(static_cast<size_t>(out - pending_.data()));

  // The body held so far follows the head, framed as decided.
  std::string held;
  // Leaves body_ empty, so the bytes cannot be sent twice. For HEAD, or a status without a body,
  // they are dropped here.
  held.swap(body_);
  if (!ctx_.isHead && bodyAllowed() && !held.empty()) appendFramed(held);
}

void ServerResponseWriter::appendFramed(std::string_view data) {
  if (data.empty()) return;  // an empty chunk would end the body
  // As a chunk, "hello" becomes "5", CRLF, "hello", CRLF; the size is in hex, so 26 bytes are
  // announced as "1a".
  if (chunked_) {
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    pending_.append(size, static_cast<size_t>(n));
    pending_.append(data);
    pending_.append("\r\n");
  } else {
    pending_.append(data);
  }
}

// Sends pending_ and then extra, which goes out from the caller's memory without a copy and must
// stay valid until the await ends. At most four buffers are needed: pending bytes, chunk size,
// data and line end.
asio::awaitable<Result<void>> ServerResponseWriter::sendPending(std::string_view extra) {
  if (failed_) co_return Error("http: connection has been closed");
  if (pending_.empty() && extra.empty()) co_return Result<void>();
  char size[24];
  size_t nbufs = 0;
  asio::const_buffer bufs[4];
  if (!pending_.empty()) bufs[nbufs++] = asio::buffer(pending_);
  if (!extra.empty()) {
    if (chunked_) {
      int n = std::snprintf(size, sizeof size, "%zx\r\n", extra.size());
      bufs[nbufs++] = asio::buffer(size, static_cast<size_t>(n));
      bufs[nbufs++] = asio::buffer(extra);
      bufs[nbufs++] = asio::buffer("\r\n", 2);
    } else {
      bufs[nbufs++] = asio::buffer(extra);
    }
  }
  auto r = co_await out_.writeAll(std::span<const asio::const_buffer>(bufs, nbufs));
  // Cleared only after the await, since the buffers point into it. A failure clears it too, and
  // failed_ then keeps anything more from being sent.
  pending_.clear();
  if (!r) failed_ = true;
  co_return r;
}

std::optional<Result<size_t>> ServerResponseWriter::writeNow(std::string_view data) {
  if (replaced_) return data.size();
  if (hijacked_) return Error("http: response.Write on hijacked connection");
  if (failed_) return Error("http: connection has been closed");
  if (status_ == 0) status_ = 200;
  if (!bodyAllowed()) {
    return Error("http: request method or response status code does not allow body");
  }
  // The length is parsed when the head is committed, so this check starts there; write() repeats
  // it for the write that commits the head. With 10 declared and 8 written, 3 more bytes are
  // refused.
  if (declaredLength_ && headSent_ && written_ + data.size() > *declaredLength_ && !ctx_.isHead) {
    return Error("http: wrote more than the declared Content-Length");
  }
  if (ctx_.isHead) {
    written_ += data.size();
    return data.size();
  }
  if (!headSent_) {
    // written_ is left alone on this path, because write() adds the size itself; counting here too
    // would double it.
    if (body_.size() + data.size() > kBufferBeforeChunking) return std::nullopt;
    written_ += data.size();
    body_.append(data);
    return data.size();
  }
  // Small writes gather in pending_ to save system calls, and wait there for a flush, a larger
  // write or the finish.
  if (data.size() < kWriteThrough && pending_.size() + data.size() < kBufferBeforeChunking) {
    written_ += data.size();
    appendFramed(data);
    return data.size();
  }
  return std::nullopt;
}

asio::awaitable<Result<size_t>> ServerResponseWriter::write(std::string_view data) {
  if (auto now = writeNow(data)) co_return std::move(*now);
  // The bytes must go out now: the held body outgrew its buffer, or the write is a large one.
  written_ += data.size();
  if (!headSent_) {
    body_.append(data);
    // The body is not known to be complete, so without a declared length this leads to chunks, or
    // to a close for HTTP/1.0.
    commitHead(false);
    if (declaredLength_ && written_ > *declaredLength_) {
      co_return Error("http: wrote more than the declared Content-Length");
    }
    auto r = co_await sendPending();
    if (!r) co_return r.takeError();
    co_return data.size();
  }
  auto r = co_await sendPending(data);
  if (!r) co_return r.takeError();
  co_return data.size();
}

// Commits the head even with no body written yet, which gives up the chance of a computed length.
asio::awaitable<Result<void>> ServerResponseWriter::flush() {
  if (replaced_) co_return Result<void>();
  if (hijacked_) co_return Error("http: response.Flush on hijacked connection");
  if (!headSent_) commitHead(false);
  co_return co_await sendPending();
}

// Two sources: names announced in a Trailer field, with their values as they stand now, and fields
// with the prefix, so that "Trailer:X-Sum" is sent as "X-Sum".
void ServerResponseWriter::appendTrailers(std::string& out) const {
  for (const std::string& name : declaredTrailers_) {
    for (std::string_view v : header_.values(name)) appendField(out, name, v);
  }
  for (const auto& f : header_.fields()) {
    if (!f.name.starts_with(kTrailerPrefix)) continue;
    std::string name = base::canonicalHeaderName(f.name.substr(kTrailerPrefix.size()));
    appendField(out, name, f.value);
  }
}

// Sends what is held but no last chunk, so a client reading chunks can tell from the close that
// the body was cut short.
asio::awaitable<void> ServerResponseWriter::sendPartial() {
  closeAfter_ = true;
  if (hijacked_ || failed_ || replaced_ || status_ == 0) co_return;
  if (!headSent_) commitHead(false);
  (void)co_await sendPending();
}

void ServerResponseWriter::prepareFinish() {
  // finish() may follow a finishNow() that sent just a part; without this guard the last chunk
  // would be added twice.
  if (finishing_) return;
  finishing_ = true;
  if (!headSent_) commitHead(true);
  if (chunked_) {
    // The zero-size chunk, the trailers and an empty line end the body; with no trailers that is
    // "0", CRLF, CRLF.
    pending_.append("0\r\n");
    appendTrailers(pending_);
    pending_.append("\r\n");
  } else if (declaredLength_ && !ctx_.isHead && bodyAllowed() && written_ < *declaredLength_) {
    closeAfter_ = true;  // the client waits for bytes that will never come
  }
}

std::optional<Result<void>> ServerResponseWriter::sendPendingNow() {
  if (failed_) return Error("http: connection has been closed");
  if (pending_.empty()) return Result<void>();
  asio::const_buffer buf = asio::buffer(pending_);
  Result<size_t> r = out_.writeNow(std::span<const asio::const_buffer>(&buf, 1));
  if (!r) {
    failed_ = true;
    return r.takeError();
  }
  if (*r == pending_.size()) {
    pending_.clear();
    return Result<void>();
  }
  // Keeps the unsent rest for finish(): if 300 of 500 bytes were taken, the last 200 stay in
  // pending_.
  pending_.erase(0, *r);
  return std::nullopt;
}

std::optional<Result<void>> ServerResponseWriter::finishNow() {
  if (hijacked_ || failed_) return Result<void>();
  prepareFinish();
  return sendPendingNow();
}

asio::awaitable<Result<void>> ServerResponseWriter::finish() {
  if (hijacked_ || failed_) co_return Result<void>();
  prepareFinish();
  co_return co_await sendPending();
}

asio::awaitable<Result<std::unique_ptr<http::HijackedConnection>>> ServerResponseWriter::hijack() {
  if (hijacked_) co_return Error("http: connection has already been hijacked");
  if (headSent_) co_return Error("http: Hijack after the response was started");
  auto r = co_await out_.hijack();
  // Set only on success, so after a failed attempt the handler can still answer normally.
  if (r) hijacked_ = true;
  co_return r;
}

}  // namespace screenproxy::server
