// The TLS layer of a backend connection (tls_layer.h).
// Tested in tests/unit/forwarding/transport/reach/tls_client_test.cpp.
#include "forwarding/transport/reach/tls_layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A socket BIO of our own: never blocks (MSG_DONTWAIT) and never raises SIGPIPE (MSG_NOSIGNAL),
// which OpenSSL's own socket BIO would on a backend that has gone.
struct SocketBio {
  int fd;
  TlsLayer* layer;
};
SocketBio* socketOf(BIO* b) { return static_cast<SocketBio*>(BIO_get_data(b)); }
int fdOf(BIO* b) { return socketOf(b)->fd; }

int bioWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fdOf(b), data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  if (size_t k = socketOf(b)->layer->takeReceived(data, static_cast<size_t>(size)); k > 0) {
    return static_cast<int>(k);
  }
  ssize_t n = ::recv(fdOf(b), data, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DUP ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int socketBioDestroy(BIO* b) {
  delete socketOf(b);
  BIO_set_data(b, nullptr);
  return 1;
}

// A BIO that reads and writes through an outer TLS layer.
TlsLayer* outerOf(BIO* b) { return static_cast<TlsLayer*>(BIO_get_data(b)); }

void retryAs(BIO* b, TlsLayer* outer) {
  if (outer->wantsWrite()) {
    BIO_set_retry_write(b);
  } else {
    BIO_set_retry_read(b);
  }
}

// Empties this thread's error queue before a call whose failure SSL_get_error reads from it. The
// queue is nearly always empty already, and emptying it costs far more than looking (the library
// frees every one of its slots, each time): only a queue that holds something is emptied.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

int failedWith(const error_code& ec) {
  errno = ec.category() == asio::error::get_system_category() ? ec.value() : EIO;
  return -1;
}

int layerWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  error_code ec;
  size_t n = outerOf(b)->write(data, static_cast<size_t>(size), ec);
  if (ec) return failedWith(ec);
  if (n == 0) {
    retryAs(b, outerOf(b));
    return -1;
  }
  return static_cast<int>(n);
}

int layerRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  error_code ec;
  size_t n = outerOf(b)->read(data, static_cast<size_t>(size), ec);
  if (ec == asio::error::eof) return 0;
  if (ec == asio::error::would_block) {
    retryAs(b, outerOf(b));
    return -1;
  }
  if (ec) return failedWith(ec);
  return static_cast<int>(n);
}

const BIO_METHOD* layerMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "outer tls layer");
    BIO_meth_set_write(m, layerWrite);
    BIO_meth_set_read(m, layerRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "backend socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, socketBioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

TlsLayer::TlsLayer(SSL* ssl, int fd) : ssl_(ssl) {
  BIO* bio = BIO_new(socketMethod());
  BIO_set_data(bio, new SocketBio{fd, this});
  SSL_set_bio(ssl_, bio, bio);
  setUp();
}

TlsLayer::TlsLayer(SSL* ssl, std::unique_ptr<TlsLayer> outer)
    : ssl_(ssl), outer_(std::move(outer)) {
  BIO* bio = BIO_new(layerMethod());
  BIO_set_data(bio, outer_.get());
  SSL_set_bio(ssl_, bio, bio);
  setUp();
}

void TlsLayer::setUp() {
  // A write that took nothing is tried again with the same bytes, maybe from another address; a
  // write of many records returns after each one the socket took.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  // Whole records, and what follows them, in one read of the socket (not a read for each header
  // and another for each body): pending() then counts bytes not yet decrypted as well.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_connect_state(ssl_);
}

TlsLayer::~TlsLayer() { SSL_free(ssl_); }

void TlsLayer::failure(int err, error_code& ec) {
  wantsWrite_ = false;
  switch (err) {
    case SSL_ERROR_WANT_READ:
      ec = asio::error::would_block;
      return;
    case SSL_ERROR_WANT_WRITE:
      wantsWrite_ = true;
      ec = asio::error::would_block;
      return;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return;
    case SSL_ERROR_SYSCALL: {
      unsigned long e = ERR_get_error();
      if (e != 0) {
        ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      } else if (errno != 0) {
        ec = error_code(errno, asio::error::get_system_category());
      } else {
        ec = asio::error::eof;
      }
      return;
    }
    default: {
      unsigned long e = ERR_get_error();
      // The peer's close without close_notify is the end of the stream, as on plain TCP: the
      // HTTP framing above tells a cut message.
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::error::eof;
      } else {
        ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
      ERR_clear_error();
      return;
    }
  }
}

bool TlsLayer::handshake(error_code& ec) {
  clearErrors();
  errno = 0;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    ec.clear();
    wantsWrite_ = false;
    return true;
  }
  failure(SSL_get_error(ssl_, r), ec);
  if (ec == asio::error::would_block) ec.clear();
  return false;
}

size_t TlsLayer::read(void* data, size_t size, error_code& ec) {
  clearErrors();
  errno = 0;
  size_t n = 0;
  if (SSL_read_ex(ssl_, data, size, &n) == 1) {
    ec.clear();
    wantsWrite_ = false;
    return n;
  }
  failure(SSL_get_error(ssl_, 0), ec);
  return 0;
}

size_t TlsLayer::write(const void* data, size_t size, error_code& ec) {
  clearErrors();
  errno = 0;
  size_t n = 0;
  if (SSL_write_ex(ssl_, data, size, &n) == 1) {
    ec.clear();
    wantsWrite_ = false;
    return n;
  }
  failure(SSL_get_error(ssl_, 0), ec);
  if (ec == asio::error::would_block) ec.clear();
  return 0;
}

bool TlsLayer::pending() const {
  return SSL_has_pending(ssl_) == 1 || inEnd_ > inBegin_ ||
         (outer_ != nullptr && outer_->pending());
}

asio::mutable_buffer TlsLayer::inputSpace() {
  // A whole record and its header fit.
  constexpr size_t kRecord = 16 * 1024 + 512;
  if (!in_.held() || in_.size() - inEnd_ < kRecord) {
    size_t kept = inEnd_ - inBegin_;
    if (inBegin_ > 0 && kept > 0) std::memmove(in_.data(), in_.data() + inBegin_, kept);
    inBegin_ = 0;
    inEnd_ = kept;
    in_.prepare(kept, kRecord);
  }
  return asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_);
}

size_t TlsLayer::takeReceived(char* data, size_t size) {
  size_t k = std::min(size, inEnd_ - inBegin_);
  if (k == 0) return 0;
  std::memcpy(data, in_.data() + inBegin_, k);
  inBegin_ += k;
  if (inBegin_ == inEnd_) {
    inBegin_ = inEnd_ = 0;
    in_.release();
  }
  return k;
}

bool TlsLayer::quiet() {
  if (pending()) return false;
  clearErrors();
  errno = 0;
  char c;
  size_t n = 0;
  if (SSL_peek_ex(ssl_, &c, 1, &n) == 1) return false;
  // A part of a record that has arrived is something too.
  return SSL_get_error(ssl_, 0) == SSL_ERROR_WANT_READ && !pending();
}

void TlsLayer::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  if (outer_) outer_->shutdown();
}

}  // namespace screenproxy::forwarding::transport
