// An HTTP/2 backend connection (h2/connection.h).
// Tested in tests/unit/forwarding/transport/h2/exchange_test.cpp.
#include "forwarding/transport/h2/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "base/socket_input.h"
#include "forwarding/transport/h1/response_parser.h"
#include "forwarding/transport/h2/pool.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadBytes = 32 * 1024;
constexpr int kReadsInARow = 8;
// What one write takes at most; the session keeps the rest queued until it completes.
constexpr size_t kWriteBatch = 256 * 1024;

H2Connection* self(void* user) { return static_cast<H2Connection*>(user); }

nghttp2_session_callbacks* callbacks(
    nghttp2_on_begin_headers_callback beginHeaders, nghttp2_on_header_callback header,
    nghttp2_on_frame_recv_callback frameRecv, nghttp2_on_data_chunk_recv_callback dataChunk,
    nghttp2_on_stream_close_callback streamClose, nghttp2_on_frame_send_callback frameSend,
    nghttp2_on_frame_not_send_callback frameNotSend, nghttp2_error_callback2 error) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, frameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, dataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, streamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, frameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, frameNotSend);
  nghttp2_session_callbacks_set_error_callback2(cb, error);
  return cb;
}

}  // namespace

H2Connection::H2Connection(PoolKey key, asio::any_io_executor ex, std::weak_ptr<H2Pool> pool,
                           Clock::duration idleTimeout, uint32_t assumedMaxStreams)
    : key_(std::move(key)),
      ex_(ex),
      pool_(std::move(pool)),
      idleTimeout_(idleTimeout),
      idleTimer_(ex) {
  // Made once; the session copies them.
  static nghttp2_session_callbacks* const cb =
      callbacks(onBeginHeaders, onHeader, onFrameRecv, onDataChunk, onStreamClose, onFrameSend,
                onFrameNotSend, onError);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows are given back as the exchanges read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, assumedMaxStreams);
  // A head may be as large as on HTTP/1.1 (the stream counts its bytes and fails past
  // kMaxResponseHeadBytes): as many CONTINUATION frames as that takes in frames of the default
  // size, where the session's own default of 8 would fail the whole connection at about 144 KiB.
  nghttp2_option_set_max_continuations(opt, kMaxResponseHeadBytes / 16384 + 1);
  nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  idleSince_ = std::chrono::steady_clock::now();
}

H2Connection::~H2Connection() {
  for (auto& [id, s] : streams_) s->detach();
  nghttp2_session_del(session_);
}

bool H2Connection::takesStreams() const {
  if (dead_ || goaway_) return false;
  uint32_t limit =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return streams_.size() < limit;
}

void H2Connection::connected(ByteStream stream) {
  if (dead_) {
    stream.close();
    return;
  }
  stream_.emplace(std::move(stream));
  readBuf_ = std::make_unique_for_overwrite<char[]>(kReadBytes);
  asio::co_spawn(ex_, readLoop(shared_from_this()), asio::detached);
  flush();
}

void H2Connection::connectFailed(base::Error error, bool http1) {
  if (dead_) return;
  dead_ = true;
  leavePool();
  auto streams = std::move(streams_);
  streams_.clear();
  // Nothing reached a backend: the streams fail with the dial's own text.
  for (auto& [id, s] : streams) {
    if (http1) {
      s->useHttp1 = true;
      s->refused(error.message);
    } else {
      s->connectionFailed(error);
    }
  }
}

base::Result<void> H2Connection::submit(const std::shared_ptr<H2Stream>& s,
                                        const H2RequestHead& head, bool withBody) {
  if (!takesStreams()) return base::Error("http2: the connection takes no more streams");
  nghttp2_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = readBody;
  int32_t id = nghttp2_submit_request(session_, nullptr, head.data(), head.size(),
                                      withBody ? &prd : nullptr, nullptr);
  if (id < 0) return base::Error(std::string("http2: ") + nghttp2_strerror(id));
  s->attach(this, id);
  s->connectionReused = finished_ > 0;
  streams_.emplace(id, s);
  idle_.store(false, std::memory_order_relaxed);
  scheduleFlush();
  return {};
}

H2Stream* H2Connection::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Connection::resumeBody(H2Stream& s) {
  if (dead_ || find(s.id()) != &s) return;
  nghttp2_session_resume_data(session_, s.id());
  scheduleFlush();
}

void H2Connection::consumed(int32_t id, size_t n) {
  if (dead_ || n == 0) return;
  nghttp2_session_consume(session_, id, n);
  if (nghttp2_session_want_write(session_)) scheduleFlush();
}

void H2Connection::abandon(H2Stream& s) {
  if (dead_) return;
  auto it = streams_.find(s.id());
  if (it == streams_.end() || it->second.get() != &s) return;
  auto keep = std::move(it->second);
  streams_.erase(it);
  s.detach();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id(), NGHTTP2_CANCEL);
  // Bytes held and never read count as read for the windows.
  if (size_t held = s.buffered()) nghttp2_session_consume(session_, s.id(), held);
  if (streams_.empty()) becameIdle();
  scheduleFlush();
}

void H2Connection::shutdown() {
  if (dead_) return;
  goaway_ = true;
  leavePool();
  if (!stream_) {
    connectFailed(base::Error("http2: connection closed"));
    return;
  }
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  scheduleFlush();
}

void H2Connection::scheduleFlush() {
  if (flushQueued_ || writing_ || inRecv_ || !stream_ || dead_) return;
  flushQueued_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flushQueued_ = false;
    self->flush();
  });
}

void H2Connection::flush() {
  if (dead_ || !stream_ || writing_) return;
  while (out_.size() < kWriteBatch) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n < 0) {
      fail(base::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
      return;
    }
    if (n == 0) break;
    // p is valid only until the next call.
    out_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  if (out_.empty()) {
    // Nothing more to send or to receive: after a GOAWAY either way, with no stream left.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      sessionOver();
    }
    return;
  }
  error_code ec;
  size_t n = stream_->tryWrite(asio::buffer(out_), ec);
  if (ec) {
    fail(base::Error("http2: write to backend: " + ec.message(), ec));
    return;
  }
  if (n == out_.size()) {
    out_.clear();
    if (nghttp2_session_want_write(session_)) {
      scheduleFlush();
    } else if (!nghttp2_session_want_read(session_)) {
      sessionOver();
    }
    return;
  }
  // The rest goes out asynchronously; what the session wants to send meanwhile waits in it.
  std::swap(out_, sending_);
  out_.clear();
  writing_ = true;
  stream_->asyncWrite(asio::buffer(sending_.data() + n, sending_.size() - n),
                      [self = shared_from_this()](error_code wec, size_t) {
                        self->writing_ = false;
                        self->sending_.clear();
                        if (wec) {
                          self->fail(base::Error("http2: write to backend: " + wec.message(), wec));
                          return;
                        }
                        self->flush();
                      });
}

asio::awaitable<void> H2Connection::readLoop(std::shared_ptr<H2Connection> self) {
  H2Connection& c = *self;
  // Reads that found bytes at once, in a row: a backend that keeps sending would otherwise keep
  // the loop here, and the exchanges it wakes would wait (their windows bound it, not time).
  // The task then lets the loop turn before it reads on; it never waits for the poller while
  // bytes may be left unread (the poller reports only what arrives after).
  int inARow = 0;
  // The end or a failure that gathering records met: reported after the bytes before it.
  error_code later;
  while (!c.dead_) {
    if (inARow == kReadsInARow) {
      inARow = 0;
      co_await asio::post(c.ex_, asio::use_awaitable);
      if (c.dead_) break;
    }
    error_code ec;
    size_t n = 0;
    if (later) {
      ec = later;
    } else {
      n = c.stream_->readArrived(asio::buffer(c.readBuf_.get(), kReadBytes), ec);
    }
    if (base::nothingArrived(ec)) {
      inARow = 0;
      auto [ec2, n2] =
          co_await c.stream_->asyncReadSome(base::inputBuffer(c.readBuf_.get(), kReadBytes), kTok);
      ec = ec2;
      n = n2;
    } else {
      ++inARow;
    }
    if (c.dead_) break;
    if (ec) {
      c.fail(ec == asio::error::eof ? base::Error("http2: backend closed the connection", ec)
                                    : base::Error("http2: read from backend: " + ec.message(), ec));
      break;
    }
    n = c.takeHeldRecords(n, later);
    c.inRecv_ = true;
    ssize_t rv =
        nghttp2_session_mem_recv(c.session_, reinterpret_cast<const uint8_t*>(c.readBuf_.get()), n);
    c.inRecv_ = false;
    if (rv < 0) {
      // The session has queued its GOAWAY: it goes out if the socket takes it now.
      std::string text =
          std::string("http2: bad data from backend: ") + nghttp2_strerror(static_cast<int>(rv));
      c.flush();
      c.fail(base::Error(std::move(text)));
      break;
    }
    c.flush();
  }
}

size_t H2Connection::takeHeldRecords(size_t n, error_code& later) {
  // A TLS read gives one record at a time, and a backend's answers often come as several records
  // in one segment (an answer, then a reset of its stream): those already read from the socket
  // join the bytes in hand, so the session takes them in one pass and one flush follows, instead
  // of a pass and a flush for each record. A record not complete yet stops the gathering; the end
  // or a failure too, and goes in later, for the reading task to report after these bytes.
  TlsLayer* tls = stream_->tls();
  if (tls == nullptr) return n;
  while (n < kReadBytes && tls->pending()) {
    error_code ec;
    size_t k = stream_->readArrived(asio::buffer(readBuf_.get() + n, kReadBytes - n), ec);
    if (ec) {
      if (!base::nothingArrived(ec)) later = ec;
      break;
    }
    if (k == 0) break;
    n += k;
  }
  return n;
}

void H2Connection::fail(base::Error e) {
  if (dead_) return;
  dead_ = true;
  leavePool();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    // A request whose HEADERS never went out was never seen by the backend.
    if (!s->headersSent) {
      s->refused(e.message);
    } else {
      s->connectionFailed(e);
    }
  }
  if (stream_) stream_->close();
  idleTimer_.cancel();
}

void H2Connection::sessionOver() {
  // After a GOAWAY (sent or received) with no stream left the connection simply ends; otherwise
  // the session ended it for what arrived (a connection error), and its GOAWAY has gone out.
  if (goaway_) {
    fail(base::Error("http2: connection closed"));
  } else {
    fail(base::Error("http2: bad data from backend" +
                     (lastError_.empty() ? std::string() : ": " + lastError_)));
  }
}

void H2Connection::leavePool() {
  if (auto pool = pool_.lock()) pool->remove(this);
}

void H2Connection::becameIdle() {
  idle_.store(true, std::memory_order_relaxed);
  idleSince_ = std::chrono::steady_clock::now();
  if (dead_ || goaway_) return;  // closes by itself once the session has nothing left
  auto pool = pool_.lock();
  if (!pool || !pool->keepIdle(this)) {
    shutdown();
    return;
  }
  armIdleTimer();
}

void H2Connection::armIdleTimer() {
  if (idleTimerArmed_) return;
  idleTimerArmed_ = true;
  idleTimer_.expires_at(idleSince_ + idleTimeout_);
  idleTimer_.async_wait([w = weak_from_this()](error_code ec) {
    auto self = w.lock();
    if (!self) return;
    self->idleTimerArmed_ = false;
    if (ec || self->dead_ || self->goaway_ || !self->idle()) return;
    if (std::chrono::steady_clock::now() - self->idleSince_ >= self->idleTimeout_) {
      self->shutdown();
    } else {
      self->armIdleTimer();
    }
  });
}

int H2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  if (H2Stream* s = self(user)->find(f->hd.stream_id)) s->beginHeaders();
  return 0;
}

int H2Connection::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* user) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  if (H2Stream* s = self(user)->find(f->hd.stream_id)) {
    if (!s->headerField({reinterpret_cast<const char*>(name), namelen},
                        {reinterpret_cast<const char*>(value), valuelen})) {
      // The session resets the stream; the rest of the block is not looked at.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int H2Connection::onFrameRecv(nghttp2_session* session, const nghttp2_frame* f, void* user) {
  H2Connection& c = *self(user);
  switch (f->hd.type) {
    case NGHTTP2_HEADERS:
      if (H2Stream* s = c.find(f->hd.stream_id)) {
        bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!s->endHeaders(end)) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, f->hd.stream_id,
                                    NGHTTP2_PROTOCOL_ERROR);
        } else if (end) {
          s->endOfStream();
        }
      }
      break;
    case NGHTTP2_DATA:
      if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (H2Stream* s = c.find(f->hd.stream_id)) s->endOfStream();
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (H2Stream* s = c.find(f->hd.stream_id)) s->peerReset = true;
      break;
    case NGHTTP2_SETTINGS:
      if ((f->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        if (auto pool = c.pool_.lock()) {
          pool->learnLimit(c.key_, nghttp2_session_get_remote_settings(
                                       session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
        }
      }
      break;
    case NGHTTP2_GOAWAY: {
      c.goaway_ = true;
      c.leavePool();
      // Streams beyond the last one the backend will process were never processed: they end
      // here, for their exchanges to send them again elsewhere.
      int32_t last = f->goaway.last_stream_id;
      std::vector<int32_t> unprocessed;
      for (auto& [id, s] : c.streams_) {
        if (id > last) unprocessed.push_back(id);
      }
      for (int32_t id : unprocessed) {
        auto it = c.streams_.find(id);
        auto s = std::move(it->second);
        c.streams_.erase(it);
        s->refused("http2: backend sent GOAWAY before processing the stream");
      }
      if (c.streams_.empty()) c.idle_.store(true, std::memory_order_relaxed);
      break;
    }
    default:
      break;
  }
  return 0;
}

int H2Connection::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                              size_t len, void* user) {
  if (H2Stream* s = self(user)->find(id)) {
    s->data(data, len);
  } else {
    // Nobody reads this stream any more: the bytes count as read at once.
    nghttp2_session_consume(session, id, len);
  }
  return 0;
}

int H2Connection::onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* user) {
  H2Connection& c = *self(user);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  auto s = std::move(it->second);
  c.streams_.erase(it);
  s->sessionClosed(errorCode);
  if (!s->failure) ++c.finished_;
  if (c.streams_.empty()) c.becameIdle();
  return 0;
}

int H2Connection::onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user) {
  if (f->hd.type == NGHTTP2_HEADERS) {
    if (H2Stream* s = self(user)->find(f->hd.stream_id)) s->headersSent = true;
  }
  return 0;
}

int H2Connection::onFrameNotSend(nghttp2_session*, const nghttp2_frame* f, int libError,
                                 void* user) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  H2Connection& c = *self(user);
  auto it = c.streams_.find(f->hd.stream_id);
  if (it == c.streams_.end()) return 0;
  auto s = std::move(it->second);
  c.streams_.erase(it);
  // The request never left: the backend has not seen it.
  s->refused(std::string("http2: request not sent: ") + nghttp2_strerror(libError));
  if (c.streams_.empty()) c.becameIdle();
  return 0;
}

int H2Connection::onError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
  self(user)->lastError_.assign(msg, len);
  return 0;
}

ssize_t H2Connection::readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len,
                               uint32_t* flags, nghttp2_data_source*, void* user) {
  H2Stream* s = self(user)->find(id);
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return s->provide(buf, len, flags);
}

}  // namespace screenproxy::forwarding::transport
