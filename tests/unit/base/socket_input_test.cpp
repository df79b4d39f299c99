#include "base/socket_input.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using screenproxy::base::inputBuffer;
using screenproxy::base::nothingArrived;
using screenproxy::base::readArrived;
using screenproxy::base::reportInputLeft;

// A connected loopback pair: `ours` is an asio socket, `peer` a plain blocking one.
struct Pair {
  asio::io_context io;
  tcp::socket ours{io};
  tcp::socket peer{io};

  explicit Pair(bool countLeft = true) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (countLeft) {
      EXPECT_TRUE(reportInputLeft(acceptor.native_handle()));
    }
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
  }
  void send(std::string_view s) { asio::write(peer, asio::buffer(s.data(), s.size())); }
  // Lets what was sent reach our side's receive queue.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
  void resetPeer() {
    struct linger l {1, 0};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer.close();
  }

  // One asynchronous read; nullopt when it has not completed within a second.
  std::optional<std::pair<error_code, std::string>> asyncRead(size_t size = 64) {
    std::string buf(size, '\0');
    std::optional<std::pair<error_code, std::string>> out;
    ours.async_read_some(inputBuffer(buf.data(), buf.size()), [&](error_code ec, size_t n) {
      out.emplace(ec, buf.substr(0, n));
    });
    io.restart();
    io.run_for(std::chrono::seconds(1));
    return out;
  }
};

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL)
// What the read reports to the reactor: "exhausted" (the next read waits for the poller without
// trying) only when the kernel says nothing is left.
TEST(SocketInput, ReadReportsExhaustionOnlyWhenNothingIsLeft) {
  using Op = asio::detail::reactive_socket_recv_op_base<screenproxy::base::InputBuffer>;
  using asio::detail::reactor_op;
  struct Row {
    const char* name;
    bool countLeft;
    std::string sent;
    bool endAfter;  // the peer closes after sending
    size_t bufferSize;
    reactor_op::status status;
    std::string got;
  };
  const Row rows[] = {
      {"everything taken", true, "hello", false, 64, reactor_op::done_and_exhausted, "hello"},
      {"bytes left", true, "helloworld", false, 4, reactor_op::done, "hell"},
      {"nothing arrived", true, "", false, 64, reactor_op::not_done, ""},
      {"end of stream behind the bytes", true, "hello", true, 64, reactor_op::done, "hello"},
      {"kernel not asked to count", false, "hello", false, 64, reactor_op::done, "hello"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p(row.countLeft);
    if (!row.sent.empty()) p.send(row.sent);
    if (row.endAfter) p.peer.shutdown(tcp::socket::shutdown_send);
    Pair::settle();
    p.ours.non_blocking(true);
    std::string buf(row.bufferSize, '\0');
    Op op(error_code(), p.ours.native_handle(), asio::detail::socket_ops::stream_oriented,
          inputBuffer(buf.data(), buf.size()), 0, nullptr);
    EXPECT_EQ(Op::do_perform(&op), row.status);
    if (row.status != reactor_op::not_done) {
      EXPECT_FALSE(op.ec_);
      EXPECT_EQ(buf.substr(0, op.bytes_transferred_), row.got);
    }
    if (row.endAfter) {
      Op next(error_code(), p.ours.native_handle(), asio::detail::socket_ops::stream_oriented,
              inputBuffer(buf.data(), buf.size()), 0, nullptr);
      EXPECT_EQ(Op::do_perform(&next), reactor_op::done_and_exhausted);
      EXPECT_EQ(next.ec_, asio::error::eof);
    }
  }
}
#endif

// After a read that took everything, the next read waits for the poller: bytes sent later, and
// an end of stream sent later or together with the last bytes, still complete it.
TEST(SocketInput, ReadAfterExhaustionMissesNothing) {
  {
    Pair p;
    p.send("one");
    auto first = p.asyncRead();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, "one");
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      p.send("two");
    });
    auto second = p.asyncRead();
    later.join();
    ASSERT_TRUE(second) << "a read after an exhausting read never completed";
    EXPECT_FALSE(second->first);
    EXPECT_EQ(second->second, "two");
  }
  {
    Pair p;
    p.send("last");
    p.peer.shutdown(tcp::socket::shutdown_send);
    Pair::settle();
    auto first = p.asyncRead();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, "last");
    auto end = p.asyncRead();
    ASSERT_TRUE(end) << "an end of stream that came with the last bytes was lost";
    EXPECT_EQ(end->first, asio::error::eof);
  }
  {
    Pair p;
    p.send("x");
    ASSERT_TRUE(p.asyncRead());
    p.peer.shutdown(tcp::socket::shutdown_send);
    auto end = p.asyncRead();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, asio::error::eof);
  }
}

// The rest of a message is looked for without waiting: nothing arrived, bytes, and a reset that
// came together with the last bytes (which the poller reports only once).
TEST(SocketInput, ReadArrivedTakesWhatIsThereAndSeesAResetBehindTheBytes) {
  Pair p;
  char buf[64];
  error_code ec;
  EXPECT_EQ(readArrived(p.ours, asio::buffer(buf), ec), 0u);
  EXPECT_TRUE(nothingArrived(ec));

  p.send("abc");
  Pair::settle();
  EXPECT_EQ(readArrived(p.ours, asio::buffer(buf), ec), 3u);
  EXPECT_FALSE(ec);

  p.send("tail");
  p.resetPeer();
  Pair::settle();
  auto got = p.asyncRead();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "tail");
  readArrived(p.ours, asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::connection_reset);
}

}  // namespace
