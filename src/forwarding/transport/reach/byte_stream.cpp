// The plain TCP byte stream's calls that are not on the hot path (byte_stream.h).
// Tested in tests/unit/forwarding/transport/reach/byte_stream_test.cpp.
#include "forwarding/transport/reach/byte_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace screenproxy::forwarding::transport {

bool TcpStream::quiet() {
  char c;
  ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool TcpStream::moveToOtherLoop(const boost::asio::any_io_executor& ex) {
  boost::system::error_code ec;
  auto protocol = sock_.local_endpoint(ec).protocol();
  if (ec) return false;
  Socket::native_handle_type fd = sock_.release(ec);
  if (ec) return false;
  Socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  sock_ = std::move(moved);
  return true;
}

}  // namespace screenproxy::forwarding::transport
