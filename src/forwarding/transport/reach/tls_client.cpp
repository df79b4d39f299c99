/*
 * Runs the client side of TLS to a backend, over a plain socket or inside the TLS of an https
 * proxy, and hands back the encrypted stream with the protocol agreed on. Two contexts, one
 * offering HTTP/2 and one not, share a single map of resumable sessions. A handshake takes a
 * session from that map before it starts, and OpenSSL puts new ones in through a callback that
 * finds the client by the context and the map key by the connection. The map is guarded by a mutex
 * and the counters are atomic.
 */
#include "forwarding/transport/reach/tls_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "forwarding/transport/reach/tls_layer.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// The key of the session a connection may resume and keeps: "host port protocols".
int sessionKeyIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        // The connection owns its key string: OpenSSL calls this when the SSL object is freed, so
        // the key lives as long as the session callback can ask for it.
        delete static_cast<std::string*>(p);
      });
  return index;
}

// The client that keeps a context's sessions (not the context's app data: asio keeps its verify
// callback there).
int clientIndex() {
  // Registered without a free function, because the context only points to the client and does not
  // own it.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string hostPort(std::string_view host, std::string_view port) {
  bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
}

}  // namespace

struct TlsClient::Impl {
  explicit Impl(std::chrono::steady_clock::duration t) : timeout(t) {
    configure(h2, true);
    configure(h1, false);
  }
  // The map holds one reference for each session in it, given back here.
  ~Impl() {
    for (auto& [key, s] : sessions) SSL_SESSION_free(s);
  }

  // Sets up one context: the system's certificate authorities, mandatory verification of the peer,
  // TLS 1.2 as the minimum, the protocols offered and the session callback. Whether the
  // certificate fits the host is set later, for each connection.
  void configure(ssl::context& ctx, bool offerH2) {
    error_code ec;
    ctx.set_default_verify_paths(ec);
    ctx.set_verify_mode(ssl::verify_peer, ec);
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    // ALPN wants each name preceded by its length byte, in order of preference: 2 for "h2", 8 for
    // "http/1.1". The size is passed less one to leave out the literal's closing zero.
    static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
    static const unsigned char kH1[] = "\x08http/1.1";
    if (offerH2) {
      SSL_CTX_set_alpn_protos(native, kBoth, sizeof kBoth - 1);
    } else {
      SSL_CTX_set_alpn_protos(native, kH1, sizeof kH1 - 1);
    }
    // Sessions are kept here, per host and port, not in OpenSSL's cache (a client has none of
    // its own use): a TLS 1.3 session arrives after the handshake, through this callback.
    SSL_CTX_set_session_cache_mode(native,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(native, clientIndex(), this);
    SSL_CTX_sess_set_new_cb(native, [](SSL* s, SSL_SESSION* session) -> int {
      auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), clientIndex()));
      auto* key = static_cast<std::string*>(SSL_get_ex_data(s, sessionKeyIndex()));
      // Returning 0 tells OpenSSL that the session was not kept, so it releases the reference
      // itself; returning 1 means the map now owns it.
      if (self == nullptr || key == nullptr) return 0;
      std::lock_guard lock(self->mu);
      // A new key starts with a null slot. A later session for the same key replaces the earlier
      // one, whose reference is freed first, so at most one is kept per key.
      SSL_SESSION*& slot = self->sessions[*key];
      if (slot != nullptr) SSL_SESSION_free(slot);
      slot = session;  // the reference the callback was given
      return 1;
    });
  }

  // Despite its name it leaves the session in the map. The caller gets a reference of its own,
  // taken under the lock, so a callback that replaces the entry at the same moment cannot free the
  // session in use; the caller must free that reference.
  SSL_SESSION* takeSession(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

  ssl::context h2{ssl::context::tls_client};
  ssl::context h1{ssl::context::tls_client};
  std::chrono::steady_clock::duration timeout;
  std::mutex mu;
  std::map<std::string, SSL_SESSION*> sessions;
  std::atomic<uint64_t> resumed{0};
  std::atomic<uint64_t> full{0};
};

TlsClient::TlsClient(std::chrono::steady_clock::duration handshakeTimeout)
    : impl_(std::make_unique<Impl>(handshakeTimeout)) {}

TlsClient::~TlsClient() = default;

uint64_t TlsClient::resumed() const { return impl_->resumed; }
uint64_t TlsClient::full() const { return impl_->full; }

// Not a coroutine itself: it wraps the socket and returns the other overload's awaitable. That
// body starts only when awaited, so host and port must still be valid then.
asio::awaitable<base::Result<TlsConnection>> TlsClient::handshake(asio::ip::tcp::socket sock,
                                                                  std::string_view host,
                                                                  std::string_view port,
                                                                  bool offerH2) {
  return handshake(ByteStream(std::move(sock)), host, port, offerH2);
}

// Builds the TLS layer, sets what to verify, offers a kept session and then drives the handshake
// under a time limit. It owns the stream until success and moves it into the result; on failure
// the connection is closed and not returned.
asio::awaitable<base::Result<TlsConnection>> TlsClient::handshake(ByteStream under,
                                                                  std::string_view host,
                                                                  std::string_view port,
                                                                  bool offerH2) {
  const std::string where = hostPort(host, port);
  const std::string hostText(host);
  SSL* s = SSL_new((offerH2 ? impl_->h2 : impl_->h1).native_handle());
  if (s == nullptr) {
    under.close();
    co_return base::Error("tls: handshake with " + where + ": out of memory");
  }
  // When the stream already carries TLS to an https proxy, that layer is passed in and the new TLS
  // runs inside it; otherwise the new layer works on the socket's descriptor directly.
  auto layer = under.isTls() ? std::make_unique<TlsLayer>(s, under.takeTls())
                             : std::make_unique<TlsLayer>(s, under.tcp().socket().native_handle());
  error_code ec;
  asio::ip::make_address(hostText, ec);
  const bool ipLiteral = !ec;
  if (ipLiteral) {
    // The context checks only the certificate chain. This line, or SSL_set1_host() for a name,
    // ties the certificate to this host; without it a valid certificate for some other host would
    // pass.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), hostText.c_str());
  } else {
    // RFC 6066: no IP literal in SNI; names are sent and verified as given.
    SSL_set_tlsext_host_name(s, hostText.c_str());
    SSL_set1_host(s, hostText.c_str());
  }
  // The protocols are part of the key, for example "example.com:443 h2", so a session made under
  // one context is not offered under the other.
  std::string key = where + (offerH2 ? " h2" : " h1");
  // Must be set before the handshake begins, since the session callback can run during it and
  // keeps nothing without a key.
  SSL_set_ex_data(s, sessionKeyIndex(), new std::string(key));
  if (SSL_SESSION* kept = impl_->takeSession(key)) {
    SSL_set_session(s, kept);
    // SSL_set_session() takes its own reference, so the one from takeSession() is released at
    // once.
    SSL_SESSION_free(kept);
  }
  ByteStream stream(std::move(under.tcp()), std::move(layer));

  struct Watch {
    ByteStream* stream;
    bool running = true;
    bool timedOut = false;
  };
  // Holds the address of the local stream, so it is made only after the stream has its final place
  // in this coroutine.
  auto watch = std::make_shared<Watch>(Watch{&stream});
  asio::steady_timer timer(stream.executor(), impl_->timeout);
  timer.async_wait([watch](error_code tec) {
    if (tec || !watch->running) return;
    watch->timedOut = true;
    watch->stream->tcp().close();
  });
  error_code hec;
  // A false return without an error means the handshake needs the socket first: wait in the
  // direction it asks for, then call it again. An error from the wait, such as the one caused by
  // the timer closing the socket, ends the loop the same way as a TLS error.
  while (!stream.tls()->handshake(hec) && !hec) {
    auto [wec] = stream.tls()->wantsWrite()
                     ? co_await stream.asyncWaitWritable(asio::as_tuple(asio::use_awaitable))
                     : co_await stream.tcp().asyncWaitReadable(asio::as_tuple(asio::use_awaitable));
    if (wec) {
      hec = wec;
      break;
    }
  }
  // Must come before the stream is moved out below: a timer handler already queued would otherwise
  // close a stream that has been given away.
  watch->running = false;
  timer.cancel();
  // Comes before hec is looked at, because a timeout shows up there only as a broken wait. It also
  // fails a handshake that finished just as the timer closed the socket.
  if (watch->timedOut) {
    co_return base::Error("tls: handshake with " + where + " timed out",
                          std::make_error_code(std::errc::timed_out));
  }
  if (hec) {
    long verify = SSL_get_verify_result(s);
    stream.tcp().close();
    // A rejected certificate is reported with its own reason, such as an expired date, where hec
    // would only say that verification failed.
    if (verify != X509_V_OK) {
      co_return base::Error("tls: certificate of " + where +
                                " not accepted: " + X509_verify_cert_error_string(verify),
                            hec);
    }
    std::string reason = hec.message();
    if (hec == asio::error::eof || hec == asio::error::connection_reset) {
      reason = "the backend closed the connection";
    }
    co_return base::Error("tls: handshake with " + where + ": " + reason, hec);
  }
  const unsigned char* alpn = nullptr;
  unsigned alpnLength = 0;
  SSL_get0_alpn_selected(s, &alpn, &alpnLength);
  // The selected name is not zero-terminated, so its length is compared first. A backend that
  // ignores ALPN leaves the length at 0 and is spoken to in HTTP/1.1.
  std::string protocol =
      alpnLength == 2 && std::string_view(reinterpret_cast<const char*>(alpn), 2) == "h2"
          ? "h2"
          : "http/1.1";
  // Offering a session does not oblige the backend to accept it; this asks what really happened,
  // for the counters and for the caller.
  bool resumed = SSL_session_reused(s) == 1;
  ++(resumed ? impl_->resumed : impl_->full);
  co_return TlsConnection{std::move(stream), std::move(protocol), resumed};
}

}  // namespace screenproxy::forwarding::transport
