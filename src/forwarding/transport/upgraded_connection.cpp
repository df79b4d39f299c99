/*
 * Carries the raw bytes of a switched connection: reads hand out the bytes held in early_ before
 * touching the stream, and failures come back as Results with their error code kept.
 */
#include "forwarding/transport/upgraded_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<base::Result<void>> UpgradedConnection::waitReadable() {
  // Held bytes never make the socket readable, so waiting on it here could hang while the peer
  // expects an answer.
  if (!early_.empty()) co_return base::Result<void>();
  auto [ec] = co_await stream_.asyncWaitReadable(kTok);
  if (ec) co_return base::Error("read from backend: " + ec.message(), ec);
  co_return base::Result<void>();
}

std::optional<base::Result<size_t>> UpgradedConnection::readNow(std::span<char> buf) {
  if (!early_.empty()) {
    size_t n = early_.copy(buf.data(), buf.size());
    early_.erase(0, n);
    // The swap frees the string's memory, which erase would keep for the connection's life.
    if (early_.empty()) std::string().swap(early_);
    return n;
  }
  error_code ec;
  size_t n = stream_.readArrived(asio::buffer(buf.data(), buf.size()), ec);
  if (base::nothingArrived(ec)) return std::nullopt;
  // Zero means the end, whereas nullopt above means wait and retry.
  if (ec == asio::error::eof) return size_t{0};
  if (ec) return base::Error("read from backend: " + ec.message(), ec);
  return n;
}

asio::awaitable<base::Result<void>> UpgradedConnection::writeAll(std::string_view data) {
  error_code ec;
  size_t n = stream_.tryWrite(asio::buffer(data), ec);
  if (!ec && n < data.size()) {
    // If 4 of 10 bytes went out at once, this sends the other 6; data must stay valid until it
    // completes.
    auto [aec, more] = co_await stream_.asyncWrite(asio::buffer(data.substr(n)), kTok);
    ec = aec;
  }
  if (ec) co_return base::Error("write to backend: " + ec.message(), ec);
  co_return base::Result<void>();
}

}  // namespace screenproxy::forwarding::transport
