// Fuzzes the chunked request-body decoder the way a connection drives it: the body fed in pieces
// of a size taken from the first input byte and decoded into outputs of a size taken from the
// second. Beyond not crashing, checks that no call claims more bytes than it was given or decodes
// more than fits, and that the pieces decode to what the whole input decodes to in one go: the
// same body bytes, and the same end (done, or refused) wherever the whole input has one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/chunked_body_decoder.h"
#include "server/request_head_reader.h"

using screenproxy::server::ChunkedBodyDecoder;
using screenproxy::server::ReadStatus;
using screenproxy::server::RequestHeadReader;
using Status = ChunkedBodyDecoder::Status;

namespace {

constexpr std::string_view kHead =
    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Outcome {
  Status end = Status::needMore;
  std::string body;
};

Outcome decode(std::string_view input, size_t step, size_t room) {
  RequestHeadReader head;
  head.start();
  size_t used = 0;
  if (head.feed(kHead, used) != ReadStatus::done) std::abort();
  ChunkedBodyDecoder d(head.parser());
  Outcome out;
  std::string buf;
  std::string sink(room, '\0');
  size_t fed = 0;
  while (true) {
    size_t consumed = 0;
    size_t produced = 0;
    Status st = d.feed(buf, std::span<char>(sink.data(), sink.size()), consumed, produced);
    if (consumed > buf.size() || produced > room) std::abort();
    if ((st == Status::data) != (produced > 0)) std::abort();
    buf.erase(0, consumed);
    out.body.append(sink, 0, produced);
    if (st == Status::data) continue;
    if (st != Status::needMore) {
      out.end = st;
      return out;
    }
    if (fed == input.size()) return out;
    size_t n = std::min(step, input.size() - fed);
    buf.append(input.substr(fed, n));
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + data[0] % 64;
  size_t room = 1 + data[1] % 16;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  Outcome whole = decode(input, input.size() ? input.size() : 1, 1 << 16);
  Outcome pieces = decode(input, step, room);
  if (whole.end == Status::done) {
    if (pieces.end != Status::done || pieces.body != whole.body) std::abort();
  } else if (whole.end == Status::refused) {
    // The pieces may be refused at a fault the whole input shows later, never accepted.
    if (pieces.end == Status::done) std::abort();
  } else if (pieces.end == Status::done) {
    std::abort();  // the whole input is not a complete body
  }
  if (pieces.end != Status::refused && whole.end != Status::refused &&
      whole.body.substr(0, pieces.body.size()) != pieces.body) {
    std::abort();
  }
  return 0;
}
