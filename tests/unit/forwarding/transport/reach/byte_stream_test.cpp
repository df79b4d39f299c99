#include "forwarding/transport/reach/byte_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>

namespace screenproxy::forwarding::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A byte stream on `home` connected over loopback to a plain socket (the peer).
struct Pair {
  explicit Pair(asio::io_context& home) : peer(home) {
    tcp::acceptor listener(home, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket s(home);
    s.connect(listener.local_endpoint());
    listener.accept(peer);
    stream.emplace(std::move(s));
  }
  tcp::socket peer;
  std::optional<ByteStream> stream;
};

// Runs ctx until the stream has something to read (bytes, the end, a failure).
void waitReadable(asio::io_context& ctx, ByteStream& s) {
  bool ready = false;
  s.asyncWaitReadable([&](error_code) { ready = true; });
  ctx.restart();
  while (!ready) ctx.run_one();
}

TEST(ByteStream, QuietUntilBytesOrTheEndArrive) {
  asio::io_context ctx;
  {
    Pair p(ctx);
    EXPECT_TRUE(p.stream->quiet());
    asio::write(p.peer, asio::buffer("x", 1));
    waitReadable(ctx, *p.stream);
    EXPECT_FALSE(p.stream->quiet());
    // A peek takes nothing: the byte is still there to read.
    char c = 0;
    error_code ec;
    EXPECT_EQ(p.stream->readArrived(asio::buffer(&c, 1), ec), 1u);
    EXPECT_EQ(c, 'x');
    EXPECT_TRUE(p.stream->quiet());
  }
  {
    Pair p(ctx);
    p.peer.close();
    waitReadable(ctx, *p.stream);
    EXPECT_FALSE(p.stream->quiet());
  }
}

TEST(ByteStream, ReadArrivedNeverWaits) {
  asio::io_context ctx;
  Pair p(ctx);
  char buf[8];
  error_code ec;
  EXPECT_EQ(p.stream->readArrived(asio::buffer(buf), ec), 0u);
  EXPECT_TRUE(base::nothingArrived(ec));
  p.peer.close();
  waitReadable(ctx, *p.stream);
  p.stream->readArrived(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(ByteStream, WhatTheSocketDoesNotTakeAtOnceGoesOutAsynchronously) {
  asio::io_context ctx;
  Pair p(ctx);
  std::string chunk(64 * 1024, 'a');
  size_t written = 0;
  error_code ec;
  // Until the send and receive buffers are full (bounded: loopback buffers are a few MiB).
  size_t n = 1;
  for (int i = 0; i < 4096 && n > 0; ++i) {
    n = p.stream->tryWrite(asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message();  // a full socket is no failure
    written += n;
  }
  ASSERT_EQ(n, 0u);

  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto [wec, n] =
            co_await p.stream->asyncWrite(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(wec);
        EXPECT_EQ(n, chunk.size());
      },
      [&](std::exception_ptr) { done = true; });
  // The peer takes what was written at once; then the rest can go.
  std::string got(written + chunk.size(), '\0');
  asio::read(p.peer, asio::buffer(got.data(), written));
  while (!done) ctx.run_one();
  asio::read(p.peer, asio::buffer(got.data() + written, chunk.size()));
  EXPECT_EQ(got, std::string(got.size(), 'a'));
}

TEST(ByteStream, MovedToAnotherLoopCompletesThere) {
  asio::io_context first;
  asio::io_context second;
  Pair p(first);
  EXPECT_FALSE(p.stream->moveTo(first.get_executor()));  // at home already
  ASSERT_TRUE(p.stream->moveTo(second.get_executor()));
  EXPECT_FALSE(p.stream->moveTo(second.get_executor()));

  std::string got;
  bool done = false;
  asio::co_spawn(
      second,
      [&]() -> asio::awaitable<void> {
        auto [wec] = co_await p.stream->asyncWaitReadable(asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(wec);
        char buf[16];
        auto [rec, n] = co_await p.stream->asyncReadSome(base::inputBuffer(buf, sizeof buf),
                                                         asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(rec);
        got.assign(buf, n);
      },
      [&](std::exception_ptr) { done = true; });
  asio::write(p.peer, asio::buffer("moved", 5));
  // Only the second loop runs: the first one holds nothing of the stream any more.
  while (!done) second.run_one();
  EXPECT_EQ(got, "moved");
  EXPECT_EQ(first.poll(), 0u);

  p.stream->close();
  EXPECT_FALSE(p.stream->isOpen());
  EXPECT_FALSE(p.stream->moveTo(first.get_executor()));  // a closed stream stays where it is
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
