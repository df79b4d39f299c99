/*
 * Compresses text with zlib, feeds it to GzipDecoder in pieces, and compares what comes out with
 * the original. The decode helper drives both loops, input pieces outside and output rooms inside,
 * and turns a failure from either decode or finish into one result. The table runs each case under
 * several piece and room sizes, so a result may not depend on where the boundaries fall.
 */
#include "forwarding/transport/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace screenproxy::forwarding::transport {
namespace {

std::string gzip(const std::string& plain) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Decoded {
  bool ok = true;
  std::string out;
  std::string error;
};

// Feeds in pieces of inStep bytes into outputs of outRoom bytes, then signals the end.
Decoded decode(const std::string& in, size_t inStep, size_t outRoom) {
  GzipDecoder d;
  Decoded r;
  std::string room(outRoom, '\0');
  size_t fed = 0;
  while (true) {
    size_t n = std::min(inStep, in.size() - fed);
    std::string_view piece(in.data() + fed, n);
    while (true) {
      size_t consumed = 0;
      size_t produced = 0;
      if (d.decode(piece, std::span<char>(room.data(), room.size()), consumed, produced) ==
          GzipDecoder::Status::failed) {
        r.ok = false;
        r.error = d.error();
        return r;
      }
      r.out.append(room, 0, produced);
      piece.remove_prefix(consumed);
      // An emptied piece is not enough to stop, since output may still be held back: 12 bytes into
      // a room of 7 take two rounds, 7 then 5.
      if (consumed == 0 && produced == 0) break;
    }
    EXPECT_TRUE(piece.empty());
    fed += n;
    // Tested after decoding, so an empty body still gets one call with an empty piece.
    if (fed == in.size()) break;
  }
  // Input that merely stops early can look fine until now; only the end signal tells a truncated
  // member from a slow one.
  if (d.finish() == GzipDecoder::Status::failed) {
    r.ok = false;
    r.error = d.error();
  }
  return r;
}

// The fixed seed repeats the same text on each run. Eight equally likely letters carry about 3
// bits each, so 300000 of them stay far above the 1000 bytes kept by the truncation case.
std::string randomText(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 8);
  return s;
}

TEST(GzipDecoder, Table) {
  std::string big = randomText(300000);
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"one member", gzip("hello world\n"), true, "hello world\n"},
      {"concatenated members", gzip("hello ") + gzip("world\n"), true, "hello world\n"},
      {"empty member", gzip(""), true, ""},
      {"empty body", "", true, ""},
      {"large body", gzip(big), true, big},
      {"truncated in the data", gzip(big).substr(0, 1000), false, ""},
      {"truncated in the trailer", gzip("hello").substr(0, gzip("hello").size() - 3), false, ""},
      {"lone byte after a member", gzip("hi") + "\x1f", false, ""},
      {"garbage after a member", gzip("hi") + "GARBAGE!", false, ""},
      {"not gzip", "plain text, not compressed", false, ""},
  };
  for (const auto& c : cases) {
    for (auto [inStep, outRoom] : {std::pair<size_t, size_t>{1, 7}, {4096, 32768}, {1 << 20, 1}}) {
      if (c.want.size() > 100000 && outRoom == 1) continue;  // a byte at a time: too slow
      Decoded d = decode(c.in, inStep, outRoom);
      EXPECT_EQ(d.ok, c.ok) << c.name << " " << inStep << "/" << outRoom << " " << d.error;
      if (c.ok) {
        EXPECT_TRUE(d.out == c.want) << c.name << " " << inStep << "/" << outRoom;
      } else {
        EXPECT_EQ(d.error.rfind("gzip: ", 0), 0u) << d.error;
      }
    }
  }
}

TEST(GzipDecoder, CorruptCrcFailsAfterTheData) {
  std::string z = gzip("hello");
  // The trailer is eight bytes, checksum before length, so the data itself still inflates.
  z[z.size() - 8] ^= 1;  // first CRC byte
  Decoded d = decode(z, 4096, 64);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "gzip: incorrect data check");
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
