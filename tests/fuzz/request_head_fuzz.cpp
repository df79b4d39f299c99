// Fuzzes the direct scan of plain request heads against the parser that reads every other head:
// whenever the scan takes an input, the parser must read the same head from it (request line,
// fields in order, Host count, declared length, no chunked framing, the same number of bytes, and
// the Host, Expect and Connection facts the scan notes on the way).
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ascii.h"
#include "server/request_head_scan.h"
#include "server/request_parser.h"

using screenproxy::server::PlainRequestHead;
using screenproxy::server::RequestParser;
using screenproxy::server::scanPlainRequestHead;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  PlainRequestHead h;
  if (!scanPlainRequestHead(input, h)) return 0;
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
  return 0;
}
