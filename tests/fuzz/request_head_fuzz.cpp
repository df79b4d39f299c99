// Fuzzes the request-head reader the way a connection drives it, and the direct scan of plain
// heads against the parser every other head goes through.
// - Whenever the scan takes an input, the parser must read the same head from it (request line,
//   fields in order, Host count, declared length, no chunked framing, the same number of bytes,
//   and the Host, Expect and Connection facts the scan notes on the way).
// - The reader fed the input in pieces (of a size taken from the first byte) never claims more
//   bytes than it was given, ends as the reader without the scan fed it whole does (the same
//   refusal, or the same head and bytes), and the rules accept or refuse its head without fault.
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "http/request.h"
#include "server/request_head_reader.h"
#include "server/request_head_scan.h"
#include "server/request_parser.h"
#include "server/request_rules.h"

using screenproxy::server::PlainRequestHead;
using screenproxy::server::ReadStatus;
using screenproxy::server::RequestHeadReader;
using screenproxy::server::RequestParser;
using screenproxy::server::scanPlainRequestHead;

namespace {

void checkScan(std::string_view input) {
  PlainRequestHead h;
  if (!scanPlainRequestHead(input, h)) return;
  if (h.headBytes == 0 || h.headBytes > input.size()) std::abort();

  RequestParser p;
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !p.is_header_done() || used != h.headBytes) std::abort();
  if (p.method != h.method || p.target != h.target || p.version != h.version ||
      p.hostCount != h.hostCount || p.chunked() || !p.transferEncodings.empty()) {
    std::abort();
  }
  auto len = p.content_length();
  if (len.has_value() != h.contentLength.has_value() || (len && *len != *h.contentLength)) {
    std::abort();
  }
  // What the connection reads from a scanned head instead of looking it up in the fields.
  const std::string* expect = p.header.get("Expect");
  if (h.host != p.header.value("Host") || h.hasExpect != (expect != nullptr) ||
      (expect && h.expect != *expect)) {
    std::abort();
  }
  bool close = false;
  bool keepAlive = false;
  for (std::string_view v : p.header.values("Connection")) {
    // A scanned head has one token per Connection field.
    close |= screenproxy::base::equalsIgnoreCase(v, "close");
    keepAlive |= screenproxy::base::equalsIgnoreCase(v, "keep-alive");
  }
  if (h.connectionClose != close || h.connectionKeepAlive != keepAlive) std::abort();
  const auto& fa = h.header.fields();
  const auto& fb = p.header.fields();
  if (fa.size() != fb.size()) std::abort();
  for (size_t i = 0; i < fa.size(); ++i) {
    if (fa[i].name != fb[i].name || fa[i].value != fb[i].value) std::abort();
  }
}

// The head as a reader yielded it, with the bytes it took in all.
std::string describe(RequestHeadReader& r, ReadStatus st, size_t taken) {
  std::string d = std::to_string(static_cast<int>(st)) + " " +
                  std::string(screenproxy::server::refusalName(r.refusal()));
  if (st != ReadStatus::done) return d;
  d += " " + std::to_string(taken) + " " + std::string(r.method()) + " " + std::string(r.target()) +
       " " + std::to_string(r.version()) + " " + std::to_string(r.hostCount()) + " " +
       std::to_string(r.chunked());
  auto len = r.contentLength();
  d += len ? std::to_string(*len) : "none";
  for (const auto& f : r.header().fields()) d += "|" + f.name + ": " + f.value;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  checkScan(input);

  // Fed whole, without the scan: the reference.
  RequestHeadReader whole;
  whole.start(false);
  size_t wholeUsed = 0;
  ReadStatus wholeSt = whole.feed(input, wholeUsed);
  if (wholeUsed > input.size()) std::abort();
  std::string expected = describe(whole, wholeSt, wholeUsed);

  // Fed in pieces, as reads deliver bytes.
  RequestHeadReader r;
  r.start();
  std::string buf;
  size_t fed = 0;
  size_t taken = 0;
  ReadStatus st = ReadStatus::needMore;
  while (true) {
    size_t n = std::min(step, input.size() - fed);
    buf.append(input.substr(fed, n));
    fed += n;
    size_t used = 0;
    st = r.feed(buf, used);
    if (used > buf.size()) std::abort();
    taken += used;
    if (st != ReadStatus::needMore || fed == input.size()) break;
    buf.erase(0, used);
  }
  // A head that arrives in pieces can only be cut where the whole input is: the same outcome,
  // except that the parser, fed piece by piece, may still wait where the whole input ends.
  if (st != ReadStatus::needMore && wholeSt != ReadStatus::needMore &&
      describe(r, st, taken) != expected) {
    std::abort();
  }
  if (st == ReadStatus::done) {
    screenproxy::http::Request req;
    screenproxy::server::RequestFacts facts;
    (void)screenproxy::server::admitRequest(r, req, facts);
  }
  return 0;
}
