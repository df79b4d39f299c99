// The chunked request-body decoder fed the way reads deliver bytes: every split, every output size,
// and the refusals, each where it is seen.
#include "server/chunked_body_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "server/request_head_reader.h"

namespace screenproxy::server {
namespace {

struct Decoded {
  std::string body;
  ChunkedBodyDecoder::Status last = ChunkedBodyDecoder::Status::needMore;
  Refusal refusal = Refusal::kNone;
  size_t fedWhenEnded = 0;  // input bytes fed when the decoder said done or refused
  std::string rest;         // input left after the body
};

// Decodes the body behind a chunked head, fed `step` bytes at a time into `room` bytes per call.
Decoded decode(const std::string& body, size_t step, size_t room) {
  RequestHeadReader head;
  head.start(false);
  size_t used = 0;
  std::string h = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(head.feed(h, used), ReadStatus::done);
  ChunkedBodyDecoder d(head.parser());
  Decoded out;
  std::string buf;
  std::string sink(room, '\0');
  size_t fed = 0;
  while (true) {
    size_t consumed = 0;
    size_t produced = 0;
    out.last = d.feed(buf, std::span<char>(sink.data(), sink.size()), consumed, produced);
    EXPECT_LE(consumed, buf.size());
    EXPECT_LE(produced, room);
    buf.erase(0, consumed);
    out.body.append(sink, 0, produced);
    if (out.last == ChunkedBodyDecoder::Status::data) continue;
    if (out.last != ChunkedBodyDecoder::Status::needMore || fed == body.size()) break;
    size_t n = std::min(step, body.size() - fed);
    buf.append(body, fed, n);
    fed += n;
  }
  out.refusal = d.refusal();
  out.fedWhenEnded = fed;
  out.rest = buf;
  return out;
}

TEST(ChunkedBodyDecoder, DecodesAtEverySplitAndOutputSize) {
  const std::string body =
      "5;ext=1;q=\"a;\\\"b\"\r\nhello\r\n6\r\n world\r\n000\r\nX-Sum: abc\r\n\r\nGET /next";
  for (size_t step = 1; step <= body.size(); ++step) {
    for (size_t room : {size_t{1}, size_t{3}, size_t{64}}) {
      Decoded d = decode(body, step, room);
      ASSERT_EQ(d.last, ChunkedBodyDecoder::Status::done) << step << "/" << room;
      EXPECT_EQ(d.body, "hello world");
      // What follows the body is the next request's.
      if (step == body.size()) {
        EXPECT_EQ(d.rest, "GET /next");
      }
    }
  }
  // Chunk data that happens to look like a last chunk is data.
  Decoded d = decode("3\r\n0\r\n\r\n0\r\n\r\n", 1, 64);
  EXPECT_EQ(d.last, ChunkedBodyDecoder::Status::done);
  EXPECT_EQ(d.body, "0\r\n");
  // The next request's bytes behind the trailer section are not the body's.
  for (size_t step = 1; step <= 12; ++step) {
    Decoded next = decode("0\r\nX-A: 1\r\n\r\nGET /\n\n", step, 4);
    ASSERT_EQ(next.last, ChunkedBodyDecoder::Status::done) << step;
  }
  // So is a bare LF inside chunk data, however the bytes arrive.
  for (size_t step = 1; step <= 12; ++step) {
    d = decode("3\r\na\nb\r\n10\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\r\n0\r\n\r\n", step, 4);
    ASSERT_EQ(d.last, ChunkedBodyDecoder::Status::done) << step;
    EXPECT_EQ(d.body, "a\nb" + std::string(16, '\n')) << step;
  }
}

TEST(ChunkedBodyDecoder, RefusedWhereTheFaultIsSeen) {
  struct Case {
    std::string body;
    Refusal refusal;
    size_t seenAfter;  // the input bytes it takes to see the fault
  } cases[] = {
      {"zz\r\nhello\r\n", Refusal::kMalformedChunk, 4},
      {"5\r\nhelloXX0\r\n\r\n", Refusal::kMalformedChunk, 12},
      {"3\r\nfoo\r\n\r\n", Refusal::kMalformedChunk, 10},
      // A quoted extension value open at the end of its line is refused there, without waiting
      // for bytes that could never close it.
      {"5;a=\"abc\";b=\"def; ghi\r\nhello\r\n0\r\n\r\n", Refusal::kUnterminatedChunkExtension, 23},
      {"5;a=\"x\\\r\nhello\r\n0\r\n\r\n", Refusal::kUnterminatedChunkExtension, 9},
      {"5\r\nhello\r\n0;a=\"x\r\n\r\n", Refusal::kUnterminatedChunkExtension, 18},
      // Lines that end in a bare LF: the CRLF the parser waits for never comes.
      {"5\nhello\n0\n\n", Refusal::kMalformedChunk, 2},
      {"5;a=b\nhello\r\n0\r\n\r\n", Refusal::kMalformedChunk, 6},
      {"5\r\nhello\n0\r\n\r\n", Refusal::kMalformedChunk, 9},
      {"5\r\nhello\r\n0\n\r\n", Refusal::kMalformedChunk, 12},
      {"5\r\nhello\r\n0\r\nX-A: 1\n\r\n", Refusal::kMalformedChunk, 20},
      // Inside a quoted extension value too, however the line arrives (the parser would take
      // it whole).
      {"5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n", Refusal::kMalformedChunk, 8},
  };
  for (const auto& c : cases) {
    for (size_t step = 1; step <= c.body.size(); ++step) {
      Decoded d = decode(c.body, step, 64);
      ASSERT_EQ(d.last, ChunkedBodyDecoder::Status::refused) << c.body << " step " << step;
      EXPECT_EQ(d.refusal, c.refusal) << c.body;
      // Refused as soon as the fault has arrived (rounded up to the piece it came in).
      EXPECT_LE(d.fedWhenEnded, std::min(c.body.size(), (c.seenAfter + step - 1) / step * step))
          << c.body << " step " << step;
    }
  }
  // A chunk-size line or trailer section that never ends is not buffered without bound.
  std::string endless = "0\r\n";
  while (endless.size() <= ChunkedBodyDecoder::kMaxChunkMeta)
    endless += "X-T: 0123456789abcdef\r\n";
  Decoded d = decode(endless, 1 << 20, 64);
  EXPECT_EQ(d.last, ChunkedBodyDecoder::Status::refused);
  EXPECT_EQ(d.refusal, Refusal::kChunkMetaTooLarge);
}

TEST(ChunkedBodyDecoder, LineEndsInsideAQuotedValue) {
  EXPECT_FALSE(chunkLineUnterminated("5;a=\"x\"\r\n"));
  EXPECT_FALSE(chunkLineUnterminated("5;a=\"x"));  // the line has not ended yet
  EXPECT_FALSE(chunkLineUnterminated("\r\n0;a=\"\\\"\"\r\nTrailer"));
  EXPECT_TRUE(chunkLineUnterminated("\r\n5;a=\"x\r\nhello\"\r\n"));
  EXPECT_TRUE(chunkLineUnterminated("5;a=\"x\\\"\r\n"));
}

}  // namespace
}  // namespace screenproxy::server
