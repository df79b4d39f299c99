// A scripted HTTP/2 backend for the transport's tests: an nghttp2 server session per accepted
// connection on 127.0.0.1 (plain TCP, no negotiation), served by one thread with blocking
// sockets. A policy decides what each complete request gets: a response (with informational
// heads before it, a body, trailers), nothing yet, a reset, a GOAWAY, bytes that are no HTTP/2,
// or a head and part of a body before the connection is cut. It records what it received.
// With a certificate it speaks TLS, choosing h2 in ALPN, or http/1.1 (then it answers every
// request "over h1" in HTTP/1.1, on a kept connection).
#pragma once

#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace screenproxy::forwarding::transport::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
  int conn = 0;  // which accepted connection, from 0
  int32_t stream = 0;
  Fields fields;  // as received, pseudo-fields included
  std::string body;
  std::string get(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<none>";
  }
  bool has(const std::string& name) const { return get(name) != "<none>"; }
};

struct Reply {
  enum class Kind { respond, hold, reset, goaway, raw, cutInBody, close };
  Kind kind = Kind::respond;
  int status = 200;
  Fields header;
  std::string body;
  Fields trailers;
  std::vector<int> informational;
  uint32_t code = NGHTTP2_INTERNAL_ERROR;  // reset
  int32_t lastStreamId = 0;                // goaway
  std::string raw;                         // raw: written as it is, after the session's bytes
};

// requestsOnConn counts the requests of this connection, this one included.
using Policy = std::function<Reply(const SeenRequest&, int requestsOnConn)>;

struct Tls {
  std::string certFile;
  std::string keyFile;
  bool chooseH2 = true;
};

class H2Backend {
 public:
  explicit H2Backend(Policy policy, uint32_t maxStreams = 1000, const Tls* tls = nullptr)
      : policy_(std::move(policy)), maxStreams_(maxStreams) {
    if (tls) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(tls_, tls->certFile.c_str());
      SSL_CTX_use_PrivateKey_file(tls_, tls->keyFile.c_str(), SSL_FILETYPE_PEM);
      chooseH2_ = tls->chooseH2;
      SSL_CTX_set_alpn_select_cb(
          tls_,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned inlen, void* arg) -> int {
            bool h2 = *static_cast<bool*>(arg);
            const unsigned char* want =
                reinterpret_cast<const unsigned char*>(h2 ? "\x02h2" : "\x08http/1.1");
            for (unsigned i = 0; i < inlen; i += in[i] + 1u) {
              if (in[i] == want[0] && std::memcmp(in + i + 1, want + 1, want[0]) == 0) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
            }
            return SSL_TLSEXT_ERR_NOACK;
          },
          &chooseH2_);
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~H2Backend() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) {
      if (c->ssl) SSL_free(c->ssl);
      if (c->fd >= 0) ::close(c->fd);
      nghttp2_session_del(c->session);
    }
    if (tls_) SSL_CTX_free(tls_);
    ::close(listen_);
  }

  uint16_t port = 0;
  // Answer a request when its head is in, before its body (set before the first request).
  std::atomic<bool> answerAtHead{false};

  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int connections() const { return accepted_.load(); }
  // Connections the client ended (its GOAWAY, then its close).
  int closedByClient() const { return closedByClient_.load(); }
  // Streams the client reset, with their codes.
  std::vector<uint32_t> resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }
  // The DATA bytes sent on a stream when its window first closed (see slow readers).
  size_t sentWhenBlocked() const { return sentWhenBlocked_.load(); }
  bool blocked() const { return blocked_.load(); }

 private:
  struct Out {
    std::string data;
    size_t off = 0;
    Fields trailers;
    size_t sent = 0;
    bool neverEnds = false;
  };
  struct Conn {
    H2Backend* server;
    int index;
    int fd;
    nghttp2_session* session = nullptr;
    std::map<int32_t, SeenRequest> open;
    std::map<int32_t, std::unique_ptr<Out>> outs;
    int requests = 0;
    bool cutAfterFlush = false;
    std::string raw;  // bytes written as they are, after the session's
    SSL* ssl = nullptr;
    bool h1 = false;   // TLS chose http/1.1
    std::string h1In;  // an HTTP/1.1 request head being read
  };

  static std::vector<nghttp2_nv> nv(const Fields& f) {
    std::vector<nghttp2_nv> out;
    for (const auto& [n, v] : f) {
      out.push_back(
          {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return out;
  }

  static ssize_t readOut(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void* user) {
    auto* o = static_cast<Out*>(src->ptr);
    auto* c = static_cast<Conn*>(user);
    if (o->off == o->data.size() && o->neverEnds) return NGHTTP2_ERR_DEFERRED;
    size_t n = std::min(len, o->data.size() - o->off);
    std::memcpy(buf, o->data.data() + o->off, n);
    o->off += n;
    o->sent += n;
    if (o->off == o->data.size() && !o->neverEnds) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!o->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto t = nv(o->trailers);
        nghttp2_submit_trailer(s, id, t.data(), t.size());
      }
    }
    (void)c;
    return static_cast<ssize_t>(n);
  }

  void respond(Conn& c, int32_t id, Reply r) {
    switch (r.kind) {
      case Reply::Kind::hold:
        return;
      case Reply::Kind::reset:
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, r.code);
        return;
      case Reply::Kind::goaway:
        nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, r.lastStreamId, NGHTTP2_NO_ERROR,
                              nullptr, 0);
        return;
      case Reply::Kind::raw:
        c.raw = r.raw;
        return;
      case Reply::Kind::close:
        c.cutAfterFlush = true;
        return;
      default:
        break;
    }
    for (int s : r.informational) {
      std::string st = std::to_string(s);
      Fields f{{":status", st}};
      auto h = nv(f);
      nghttp2_submit_headers(c.session, NGHTTP2_FLAG_NONE, id, nullptr, h.data(), h.size(),
                             nullptr);
    }
    Fields f{{":status", std::to_string(r.status)}};
    f.insert(f.end(), r.header.begin(), r.header.end());
    auto h = nv(f);
    if (r.kind == Reply::Kind::cutInBody) c.cutAfterFlush = true;
    if (r.body.empty() && r.trailers.empty() && r.kind != Reply::Kind::cutInBody) {
      nghttp2_submit_response(c.session, id, h.data(), h.size(), nullptr);
      return;
    }
    auto o = std::make_unique<Out>();
    o->data = std::move(r.body);
    o->trailers = std::move(r.trailers);
    o->neverEnds = r.kind == Reply::Kind::cutInBody;
    nghttp2_data_provider prd;
    prd.source.ptr = o.get();
    prd.read_callback = readOut;
    c.outs[id] = std::move(o);
    nghttp2_submit_response(c.session, id, h.data(), h.size(), &prd);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->open[f->hd.stream_id] = SeenRequest{c->index, f->hd.stream_id, {}, {}};
    }
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                      const uint8_t* v, size_t vl, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->open.find(f->hd.stream_id);
    if (it != c->open.end())
      it->second.fields.emplace_back(std::string((const char*)n, nl),
                                     std::string((const char*)v, vl));
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->open.find(id);
    if (it != c->open.end()) it->second.body.append((const char*)d, n);
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (f->hd.type == NGHTTP2_RST_STREAM) {
      std::lock_guard lock(c->server->mu_);
      c->server->resets_.push_back(f->rst_stream.error_code);
    }
    // A request is complete at its end; with answerAtHead, as soon as its head is in.
    bool requestHead = f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST;
    if (((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
         (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) ||
        (requestHead && c->server->answerAtHead)) {
      auto it = c->open.find(f->hd.stream_id);
      if (it == c->open.end()) return 0;
      SeenRequest req = std::move(it->second);
      c->open.erase(it);
      {
        std::lock_guard lock(c->server->mu_);
        c->server->seen_.push_back(req);
      }
      Reply r = c->server->policy_(req, ++c->requests);
      c->server->respond(*c, f->hd.stream_id, std::move(r));
    }
    return 0;
  }

  void accept() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    auto c = std::make_unique<Conn>();
    c->server = this;
    c->index = accepted_++;
    c->fd = fd;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Heads past the client's limit can be sent (the session's own default stops at 64 KiB).
    nghttp2_option_set_max_send_header_block_length(opt, 32 << 20);
    nghttp2_session_server_new2(&c->session, cb, c.get(), opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams_}};
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, s, 1);
    if (tls_) {
      c->ssl = SSL_new(tls_);
      SSL_set_fd(c->ssl, fd);
      if (SSL_accept(c->ssl) != 1) {
        SSL_free(c->ssl);
        c->ssl = nullptr;
        ::close(fd);
        c->fd = -1;
      } else {
        const unsigned char* p;
        unsigned len;
        SSL_get0_alpn_selected(c->ssl, &p, &len);
        c->h1 = !(len == 2 && std::memcmp(p, "h2", 2) == 0);
      }
    }
    conns_.push_back(std::move(c));
  }

  ssize_t receive(Conn& c, char* buf, size_t n) {
    if (!c.ssl) return ::recv(c.fd, buf, n, 0);
    int r = SSL_read(c.ssl, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }

  // An HTTP/1.1 request head (no body) gets "over h1".
  bool serveH1(Conn& c, const char* buf, size_t n) {
    c.h1In.append(buf, n);
    size_t end;
    while ((end = c.h1In.find("\r\n\r\n")) != std::string::npos) {
      SeenRequest r;
      r.conn = c.index;
      r.fields.emplace_back(":h1", c.h1In.substr(0, c.h1In.find("\r\n")));
      c.h1In.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      }
      static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nover h1";
      if (!writeAll(c, reply, sizeof reply - 1)) return false;
    }
    return true;
  }

  // Writes what the session has; false when the connection is over.
  bool flush(Conn& c) {
    while (true) {
      const uint8_t* p;
      ssize_t n = nghttp2_session_mem_send(c.session, &p);
      if (n <= 0) break;
      if (!writeAll(c, (const char*)p, (size_t)n)) return false;
    }
    for (auto& [id, o] : c.outs) {
      if (!blocked_ && o->off < o->data.size() &&
          nghttp2_session_get_stream_remote_window_size(c.session, id) == 0) {
        sentWhenBlocked_ = o->sent;
        blocked_ = true;
      }
    }
    if (!c.raw.empty()) {
      writeAll(c, c.raw.data(), c.raw.size());
      c.raw.clear();
    }
    if (c.cutAfterFlush) {
      // A head and part of a body went out: now the connection ends (over TLS with close_notify,
      // which then comes in the same read as the last records).
      if (c.ssl) SSL_shutdown(c.ssl);
      ::shutdown(c.fd, SHUT_RDWR);
      return false;
    }
    return true;
  }
  static bool writeAll(Conn& c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w =
          c.ssl ? SSL_write(c.ssl, p, static_cast<int>(n)) : ::send(c.fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= (size_t)w;
    }
    return true;
  }

  void serve() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c->fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) accept();
      for (size_t i = 1; i < fds.size(); ++i) {
        Conn& c = *conns_[i - 1];
        if (c.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        bool alive = true;
        // Everything TLS holds already is taken too: the poller does not see it.
        do {
          ssize_t n = receive(c, buf, sizeof buf);
          if (n <= 0) {
            if (n == 0 || c.ssl) ++closedByClient_;
            alive = false;
          } else if (c.h1) {
            alive = serveH1(c, buf, static_cast<size_t>(n));
          } else {
            alive = nghttp2_session_mem_recv(c.session, (const uint8_t*)buf, n) >= 0;
          }
          if (alive && !c.h1) alive = flush(c);
        } while (alive && c.ssl && SSL_pending(c.ssl) > 0);
        if (!alive) {
          ::close(c.fd);
          c.fd = -1;
        }
      }
      // Responses whose window opened again go on.
      for (auto& c : conns_) {
        if (c->fd >= 0 && !c->h1 && nghttp2_session_want_write(c->session) && !flush(*c)) {
          ::close(c->fd);
          c->fd = -1;
        }
      }
    }
  }

  SSL_CTX* tls_ = nullptr;
  bool chooseH2_ = true;
  Policy policy_;
  uint32_t maxStreams_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByClient_{0};
  std::atomic<bool> blocked_{false};
  std::atomic<size_t> sentWhenBlocked_{0};
  std::thread thread_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<uint32_t> resets_;
};

}  // namespace screenproxy::forwarding::transport::testing
