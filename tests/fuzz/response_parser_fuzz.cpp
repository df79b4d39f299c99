// Fuzzes the backend response reader the way a connection drives it: heads fed in pieces of a
// size taken from the first input byte (informational heads restarting the reader), then a
// chunked body decoded into small outputs. Beyond not crashing, checks that no call claims more
// bytes than it was given or decodes more than fits, and that the direct scan of plain heads reads
// a head as Beast's parser does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "forwarding/transport/h1/response_parser.h"

using screenproxy::forwarding::transport::ChunkedReader;
using screenproxy::forwarding::transport::HeadReader;
using screenproxy::forwarding::transport::ParseStatus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + data[0] % 64;
  bool head = data[1] & 1;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string buf;
  size_t fed = 0;
  auto more = [&] {
    if (fed == input.size()) return false;
    size_t n = std::min(step, input.size() - fed);
    buf.append(input.substr(fed, n));
    fed += n;
    return true;
  };

  // The direct scan of plain heads and Beast's parser read the whole input alike.
  {
    HeadReader scan;
    HeadReader beast;
    scan.start(head);
    beast.start(head, false);
    size_t usedScan = 0;
    size_t usedBeast = 0;
    ParseStatus a = scan.feed(input, usedScan);
    ParseStatus b = beast.feed(input, usedBeast);
    if (a != b) std::abort();
    if (a == ParseStatus::done) {
      if (usedScan != usedBeast || scan.status() != beast.status() ||
          scan.versionMajor() != beast.versionMajor() ||
          scan.versionMinor() != beast.versionMinor() || scan.reason() != beast.reason() ||
          scan.keepAlive() != beast.keepAlive() || scan.isDone() != beast.isDone() ||
          scan.chunked() != beast.chunked() || scan.contentLength() != beast.contentLength()) {
        std::abort();
      }
      const auto& fa = scan.header().fields();
      const auto& fb = beast.header().fields();
      if (fa.size() != fb.size()) std::abort();
      for (size_t i = 0; i < fa.size(); ++i) {
        if (fa[i].name != fb[i].name || fa[i].value != fb[i].value) std::abort();
      }
    }
  }

  HeadReader reader;
  reader.start(head);
  int heads = 0;
  while (true) {
    size_t used = 0;
    ParseStatus st = buf.empty() ? ParseStatus::needMore : reader.feed(buf, used);
    if (used > buf.size()) std::abort();
    buf.erase(0, used);
    if (st == ParseStatus::failed) return 0;
    if (st == ParseStatus::done) {
      int status = reader.status();
      if (status < 0 || status > 999) std::abort();
      if (status >= 100 && status <= 199 && status != 101 && ++heads <= 5) {
        reader.start(head);
        continue;
      }
      break;
    }
    if (!more()) return 0;
  }
  if (!reader.chunked() || reader.isDone()) return 0;

  ChunkedReader chunks(reader.parser());
  char out[7];
  while (true) {
    size_t consumed = 0;
    size_t produced = 0;
    ParseStatus st = chunks.feed(buf, std::span<char>(out, sizeof out), consumed, produced);
    if (consumed > buf.size() || produced > sizeof out) std::abort();
    buf.erase(0, consumed);
    if (st != ParseStatus::needMore) return 0;
    if (produced == 0 && !more()) return 0;
  }
}
