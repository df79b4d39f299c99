// A backend connection after its 101 (upgraded_connection.h).
// Tested end to end with the tunnel in tests/unit/forwarding/forwarder_test.cpp.
#include "forwarding/transport/h1/upgraded_connection.h"

#include <boost/asio/post.hpp>

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using boost::system::error_code;

void UpgradedConnection::asyncWaitReadable(WaitHandler done) {
  // Bytes held in early_ are readable now; waiting on the socket could stall if the backend sends
  // nothing more until it is answered.
  if (!early_.empty()) {
    // Posted so that done does not run inside this call.
    asio::post(stream_.executor(),
               [done = std::move(done)]() mutable { std::move(done)(error_code()); });
    return;
  }
  stream_.asyncWaitReadable(std::move(done));
}

// An empty optional means nothing has arrived yet, while 0 means the backend closed its side.
std::optional<base::Result<size_t>> UpgradedConnection::readNow(std::span<char> buf) {
  if (!early_.empty()) {
    // With 10 early bytes and a 4-byte buf, this returns 4 and keeps 6 for the next call; the
    // socket is read only once early_ is empty.
    size_t n = early_.copy(buf.data(), buf.size());
    early_.erase(0, n);
    // Swapping with a new string frees the storage, which erase would keep for the life of the
    // tunnel.
    if (early_.empty()) std::string().swap(early_);
    return n;
  }
  error_code ec;
  size_t n = stream_.readArrived(asio::buffer(buf.data(), buf.size()), ec);
  if (base::nothingArrived(ec)) return std::nullopt;
  if (ec == asio::error::eof) return size_t{0};
  if (ec) return base::Error("read from backend: " + ec.message(), ec);
  return n;
}

base::Result<size_t> UpgradedConnection::writeNow(std::string_view data) {
  error_code ec;
  // One attempt only: the count may be below data.size(), and the rest is left to the caller.
  size_t n = stream_.tryWrite(asio::buffer(data), ec);
  if (ec) return base::Error("write to backend: " + ec.message(), ec);
  return n;
}

void UpgradedConnection::asyncWaitWritable(WaitHandler done) {
  stream_.asyncWaitWritable(std::move(done));
}

}  // namespace screenproxy::forwarding::transport
