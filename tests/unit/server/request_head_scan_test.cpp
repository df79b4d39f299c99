// The direct scan of plain request heads against the parser every other head goes through: on
// generated heads the scan either reads a head exactly as the parser does or leaves it alone.
#include "server/request_head_scan.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "server/request_parser.h"

namespace screenproxy::server {
namespace {

// A Connection field names the token (the connection's own test of a parsed head).
bool connectionNames(const http::HeaderMap& h, std::string_view token) {
  // A field may be repeated and each value may list several tokens, so every value is cut at its
  // commas. For "close, x" the first piece is "close"; after remove_prefix the rest is " x", and
  // trim takes the space. An empty value skips the inner loop and names nothing.
  for (std::string_view v : h.values("Connection")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      // Compared before the npos check below, so the last or only token is tested too: substr(0,
      // npos) is the whole rest.
      if (base::equalsIgnoreCase(base::trim(v.substr(0, comma), " \t"), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// What the connection takes from a head: request line, fields in order, Host count and framing,
// and how many bytes the head was. "error" when the parser rejects the head or wants more.
std::string viaParser(const std::string& text) {
  // A single put gets the whole text. The count it consumes becomes "used", which has to equal the
  // scan's headBytes, so body bytes after the empty line must not be counted.
  RequestParser p;
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(text.data(), text.size()), ec);
  // No string from viaScan can equal "error", so a head that the scan takes but the parser rejects
  // or finds incomplete fails the comparison.
  if (ec || !p.is_header_done()) return "error";
  std::string d = p.method + " " + p.target + " " + std::to_string(p.version) +
                  " hosts=" + std::to_string(p.hostCount) + " used=" + std::to_string(used);
  d += " chunked=" + std::to_string(p.chunked()) +
       " te=" + std::to_string(p.transferEncodings.size());
  // "none" keeps an absent length apart from a length of 0.
  auto len = p.content_length();
  d += " length=" + (len ? std::to_string(*len) : std::string("none")) + " |";
  // The brackets keep an Expect field with an empty value, shown as "[]", apart from no such
  // field, shown as "none". For Host the same difference shows in the hosts count.
  const std::string* expect = p.header.get("Expect");
  d += " host=" + std::string(p.header.value("Host")) +
       " expect=" + (expect ? "[" + *expect + "]" : std::string("none")) +
       " close=" + std::to_string(connectionNames(p.header, "close")) +
       " keep-alive=" + std::to_string(connectionNames(p.header, "keep-alive")) + " |";
  for (const auto& f : p.header.fields()) d += f.name + ": " + f.value + "|";
  return d;
}

// Builds the same text from a scanned head. Labels, order and separators must match viaParser
// character for character, so a property added to one has to be added to the other.
std::string viaScan(const PlainRequestHead& h) {
  std::string d = std::string(h.method) + " " + std::string(h.target) + " " +
                  std::to_string(h.version) + " hosts=" + std::to_string(h.hostCount) +
                  " used=" + std::to_string(h.headBytes);
  // Constants, because the scan must not take a head with Transfer-Encoding. If it ever did, the
  // parser's side would show a transfer coding and the strings would differ.
  d += " chunked=0 te=0";
  d += " length=" + (h.contentLength ? std::to_string(*h.contentLength) : std::string("none")) +
       " |";
  // The scan's two flags are held against connectionNames over the parsed fields, so they must
  // follow the same rules for case, commas and blanks.
  d += " host=" + std::string(h.host) +
       " expect=" + (h.hasExpect ? "[" + std::string(h.expect) + "]" : std::string("none")) +
       " close=" + std::to_string(h.connectionClose) +
       " keep-alive=" + std::to_string(h.connectionKeepAlive) + " |";
  // Names are compared as stored, so both sides must also agree on their spelling:
  // "content-length" and "HOST" have to come out alike from scan and parser.
  for (const auto& f : h.header.fields()) d += f.name + ": " + f.value + "|";
  return d;
}

// Agreement is asked in one direction only: whatever the scan accepts must match the parser, while
// declining is allowed for any head. New request or field lines can therefore be added to the
// lists without saying which side reads them.
TEST(RequestHeadScan, AgreesWithTheParserOnGeneratedHeads) {
  // Plain lines stand beside ones with a wrong version, doubled or stray spaces, control bytes or
  // bytes above 0x7f, so that the limits of what the scan accepts are exercised too.
  const std::vector<std::string> requestLines = {"GET /search?q=hello+world&page=2 HTTP/1.1",
                                                 "POST /api/profile HTTP/1.1",
                                                 "GET / HTTP/1.0",
                                                 "OPTIONS * HTTP/1.1",
                                                 "GET http://example.com/a?b HTTP/1.1",
                                                 "GET /caf\xc3\xa9 HTTP/1.1",
                                                 "GET /a\x7f HTTP/1.1",
                                                 "GET /a\x01 HTTP/1.1",
                                                 "GET  / HTTP/1.1",
                                                 "GET / HTTP/1.2",
                                                 "GET / HTTP/2.0",
                                                 "GET / http/1.1",
                                                 "GET /",
                                                 "G@T / HTTP/1.1",
                                                 "GET / HTTP/1.1 ",
                                                 "GET /a b HTTP/1.1",
                                                 " GET / HTTP/1.1",
                                                 "M-SEARCH * HTTP/1.1",
                                                 "GET /\"<>{}| HTTP/1.1"};
  // Lines are drawn with repetition, so a head can hold two Hosts, equal lengths or the
  // conflicting lengths 5 and 6. Some entries carry a CR or LF of their own and so form a fold or
  // a broken line inside one entry.
  const std::vector<std::string> fieldLines = {"Host: shop.example.com",
                                               "host: a",
                                               "HOST:",
                                               "Content-Length: 5",
                                               "content-length: 0",
                                               "Content-Length: 6",
                                               "Content-Length: 5, 5",
                                               "Content-Length: +5",
                                               "Content-Length: 99999999999999999999",
                                               "Content-Length:",
                                               "Content-Length: 0005",
                                               "Content-Length: 123456789012345678",
                                               "Transfer-Encoding: chunked",
                                               "Transfer-Encoding: gzip",
                                               "Connection: close",
                                               "Connection: keep-alive",
                                               "connection: Keep-Alive",
                                               "Connection: close, x",
                                               "Connection: upgrade",
                                               "Connection:",
                                               "Connection: cl ose",
                                               "Proxy-Connection: close",
                                               "Proxy-Connection: a b",
                                               "Upgrade: websocket",
                                               "Expect: 100-continue",
                                               "expect: Other ",
                                               "Expect:",
                                               "CONNECTION: Close",
                                               "Connection: KEEP-ALIVE",
                                               "X-A: b",
                                               "X-Empty:",
                                               "X-Spaces:   padded   ",
                                               "X-Tab:\tv\t",
                                               "X-Obs: caf\xc3\xa9",
                                               "X-Ctl: a\x01b",
                                               "X-Del: a\x7f",
                                               "Bad Name: v",
                                               ": novalue",
                                               "X-Fold: a\r\n  continued",
                                               "X-CR: a\rb",
                                               "X-LF: a\nb",
                                               "NoColon",
                                               "X-Colon:: v",
                                               "User-Agent: Mozilla/5.0 (X11; Linux x86_64)",
                                               "accept: */*",
                                               " X-Lead: v",
                                               "X-Trailing-Tab: v\t",
                                               "X-Forwarded-For: 10.0.0.1"};
  // A fixed seed makes each run generate the same heads, so a failure can be repeated.
  uint64_t seed = 4242;
  // A linear congruential generator whose multiplication wraps modulo 2^64. The low bits of such a
  // generator repeat after short periods, so the result is taken from the bits above the 33rd. It
  // lies in 0 to n - 1, and n must not be 0.
  auto next = [&seed](size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  int scanned = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text = requestLines[next(requestLines.size())] + "\r\n";
    // From 0 to 6 fields; with none, the empty line follows the request line directly.
    size_t nFields = next(7);
    for (size_t f = 0; f < nFields; ++f) text += fieldLines[next(fieldLines.size())] + "\r\n";
    text += "\r\n";
    // About half the heads have bytes after them, which must not count as part of the head.
    if (next(2)) text += "hello";
    // Sometimes the head is cut short: the scan must leave an incomplete head to the parser.
    if (next(8) == 0) text.resize(next(text.size() + 1));
    // Declared inside the loop so that fields and flags of an earlier head cannot show up in this
    // one.
    PlainRequestHead h;
    if (!scanPlainRequestHead(text, h)) continue;
    ++scanned;
    // Stops at the first difference, since one wrong rule would probably fail for many of the
    // heads that follow.
    ASSERT_EQ(viaScan(h), viaParser(text)) << "head: " << text;
  }
  // Without this floor a scan that declined everything would pass the loop above. It asks for more
  // than one head in fifteen of the 30000.
  EXPECT_GT(scanned, 2000);  // the scan takes a good share of them
}

TEST(RequestHeadScan, EverydayHeadsAreScannedAndOthersLeftAlone) {
  PlainRequestHead h;
  // Only one body byte follows although 1008 are announced: the scan needs the whole head, not the
  // body.
  ASSERT_TRUE(scanPlainRequestHead(
      "POST /api/profile HTTP/1.1\r\nHost: shop.example.com\r\ncontent-type: application/json\r\n"
      "Content-Length: 1008\r\n\r\n{",
      h));
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.contentLength, std::optional<uint64_t>(1008));
  // Sent as "content-type" and found under another case.
  EXPECT_EQ(h.header.value("Content-Type"), "application/json");
  // The size is taken from the same text without the "{": 28 + 24 + 32 + 22 bytes of lines and 2
  // for the empty line, 108 in all.
  EXPECT_EQ(h.headBytes, std::string_view("POST /api/profile HTTP/1.1\r\nHost: shop.example.com\r\n"
                                          "content-type: application/json\r\n"
                                          "Content-Length: 1008\r\n\r\n")
                             .size());
  // Each of these differs from a plain head in one way: a transfer coding, a repeated length
  // (declined even though both are 1), a folded value, a missing empty line, and lines ended by LF
  // alone. From here on only the return value counts, not what h holds.
  for (const char* other : {
           "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\n",  // incomplete
           "GET / HTTP/1.1\nHost: a\n\n",
       }) {
    EXPECT_FALSE(scanPlainRequestHead(other, h)) << other;
  }
}

}  // namespace
}  // namespace screenproxy::server
