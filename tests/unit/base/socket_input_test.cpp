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
    struct linger l {
      1, 0
    };
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer.close();
  }

  // One asynchronous read; nullopt when it has not completed within a second.
  std::optional<std::pair<error_code, std::string>> asyncRead(size_t size = 64) {
    std::string buf(size, '\0');
    std::optional<std::pair<error_code, std::string>> out;
    ours.async_read_some(inputBuffer(buf.data(), buf.size()),
                         [&](error_code ec, size_t n) { out.emplace(ec, buf.substr(0, n)); });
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

// A lazy read takes its buffer only when bytes are there: a read that waits holds none, gives
// back what a try that found nothing took, and reads what arrives later into the buffer chosen
// then. The same through asio's own wait where this release's read is not replaced.
TEST(SocketInput, LazyReadTakesItsBufferOnlyWhenBytesArrive) {
  struct Source {
    std::string buf = std::string(64, '\0');
    int prepared = 0;
    int unused = 0;
    bool held = false;
  };
  auto lazy = [](Source& s) {
    return screenproxy::base::lazyInput(
        &s,
        [](void* c) {
          auto* src = static_cast<Source*>(c);
          ++src->prepared;
          src->held = true;
          return asio::buffer(src->buf.data(), src->buf.size());
        },
        [](void* c) {
          auto* src = static_cast<Source*>(c);
          ++src->unused;
          src->held = false;
        });
  };
  Pair p;
  Source src;
  std::optional<std::pair<error_code, std::string>> out;
  screenproxy::base::asyncReadLazily(
      p.ours, lazy(src), [&](error_code ec, size_t n) { out.emplace(ec, src.buf.substr(0, n)); });
  p.io.restart();
  p.io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(out);
  EXPECT_FALSE(src.held);  // a try that found nothing gave the buffer back
  p.send("late");
  p.io.restart();
  p.io.run_for(std::chrono::seconds(1));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->first);
  EXPECT_EQ(out->second, "late");
  EXPECT_TRUE(src.held);
  EXPECT_EQ(src.unused, src.prepared - 1);

  // The end of the stream: nothing kept.
  Source end;
  out.reset();
  p.peer.shutdown(tcp::socket::shutdown_send);
  screenproxy::base::asyncReadLazily(
      p.ours, lazy(end), [&](error_code ec, size_t n) { out.emplace(ec, end.buf.substr(0, n)); });
  p.io.restart();
  p.io.run_for(std::chrono::seconds(1));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, asio::error::eof);
  EXPECT_FALSE(end.held);
}
