// Every answer the server gives itself, one row per rule: the named reason a request meets and
// the answer a client receives for it. Also what an admitted head becomes.
#include "server/request_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "server/chunked_body_decoder.h"
#include "server/refusal.h"
#include "server/request_head_reader.h"

namespace screenproxy::server {
namespace {

// The reason the server refuses the request in text (all of it sent, the client then waiting),
// or kNone: the head reader, the rules, then a chunked body's decoder, as the connection runs
// them. A body that ends before its end is the client's half-close.
Refusal refusalFor(const std::string& text) {
  RequestHeadReader head;
  head.start();
  size_t used = 0;
  // The whole text goes in at once. A scanned head's views point into it, so it must stay
  // unchanged until admitRequest has read the head.
  ReadStatus st = head.feed(text, used);
  if (st == ReadStatus::refused) return head.refusal();
  if (st != ReadStatus::done) return Refusal::kNone;
  http::Request req;
  RequestFacts facts;
  if (Refusal r = admitRequest(head, req, facts); r != Refusal::kNone) return r;
  if (!facts.chunked) return Refusal::kNone;
  // A chunked head is one the scan leaves to the parser, so the parser has read this head and the
  // decoder can go on from its state.
  ChunkedBodyDecoder decoder(head.parser());
  std::string rest = text.substr(used);
  // The decoded bytes are not looked at; the 64 bytes only bound what one call can return, and a
  // longer chunk takes several rounds.
  char out[64];
  for (;;) {
    size_t consumed = 0;
    size_t produced = 0;
    auto s = decoder.feed(rest, out, consumed, produced);
    rest.erase(0, consumed);
    if (s == ChunkedBodyDecoder::Status::refused) return decoder.refusal();
    if (s == ChunkedBodyDecoder::Status::done) return Refusal::kNone;
    // All input was in rest from the start, so a wish for more means the body was cut off: a chunk
    // of size 5 with only "hel" lacks two bytes. The remaining status, data, goes round again.
    if (s == ChunkedBodyDecoder::Status::needMore) return Refusal::kTruncatedBody;
  }
}

TEST(RequestRules, EveryRefusalHasItsReasonAndAnswer) {
  // As long as the whole head limit on its own, so a field with this value puts the head over it.
  // The same run also serves as an overlong chunk extension.
  const std::string big(RequestHeadReader::kHeadLimit, 'a');
  struct Case {
    std::string request;
    Refusal reason;
    int status;
    std::string_view body;
  } cases[] = {
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", Refusal::kMalformedHead, 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", Refusal::kHeadTooLarge, 431,
       "431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\n\r\n", Refusal::kMissingHost, 400,
       "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", Refusal::kManyHosts, 400,
       "400 Bad Request: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::kMalformedHost, 400,
       "400 Bad Request: malformed Host header"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Refusal::kCodingOnHttp10,
       400, "400 Bad Request: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       Refusal::kUnsupportedCoding, 501, "Unsupported transfer encoding"},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kAsteriskNotOptions, 400, "400 Bad Request"},
      {"GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kTargetForm, 400, "400 Bad Request"},
      {"GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kTargetFragment, 400, "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kTargetUnparsable, 400, "400 Bad Request"},
      {"GET http://u:p@example.com/ HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kTargetUserinfo, 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: something-else\r\nContent-Length: 1\r\n\r\nx",
       Refusal::kUnknownExpectation, 417, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Refusal::kMalformedChunk, 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"b\r\nhello\r\n",
       Refusal::kUnterminatedChunkExtension, 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;" + big,
       Refusal::kChunkMetaTooLarge, 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       Refusal::kTruncatedBody, 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string shown = c.request.substr(0, 80);
    EXPECT_EQ(refusalName(refusalFor(c.request)), refusalName(c.reason)) << shown;
    // The answer is looked up by the expected reason, not the one just found, so the answer is
    // checked even if the request met another rule.
    const RefusalAnswer& a = refusalAnswer(c.reason);
    EXPECT_EQ(a.status, c.status) << shown;
    EXPECT_EQ(a.body, c.body) << shown;
  }
  // Requests that meet every rule.
  for (const char* ok : {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.0\r\n\r\n",
                         "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
                         "GET http://example.com/x HTTP/1.1\r\nHost: a\r\n\r\n",
                         "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n5;a=\"b;\"\r\nhello\r\n0\r\n\r\n"}) {
    // kNone also comes back for an incomplete head, so a request added to this list must end its
    // head with the empty line to prove anything.
    EXPECT_EQ(refusalFor(ok), Refusal::kNone) << ok;
  }
}

// Each head is read with the direct scan allowed and with the parser alone, and both ways must
// give the same request and facts.
TEST(RequestRules, AdmittedHeadBecomesTheRequest) {
  struct Case {
    const char* text;
    // The authority of an absolute target wins over the Host field, so other:81 beats shop. An
    // HTTP/1.0 head with neither gives an empty host.
    const char* host;
    bool chunked;
    // Depends on a body being still to come: Content-Length 3 sets it, 0 does not.
    bool expectContinue;
    // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless close is
    // named, also inside a list such as "x, close".
    bool wantsClose;
    // Stays false for HTTP/1.1 even where the connection is kept open.
    bool keepAlive10;
  } cases[] = {
      {"GET /p?q=1 HTTP/1.1\r\nHost: shop\r\n\r\n", "shop", false, false, false, false},
      {"GET http://other:81/p HTTP/1.1\r\nHost: shop\r\nConnection: close\r\n\r\n", "other:81",
       false, false, true, false},
      {"GET / HTTP/1.0\r\n\r\n", "", false, false, true, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "", false, false, false, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "a",
       false, true, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", "a",
       false, false, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: x, close\r\n\r\n",
       "a", true, false, true, false},
  };
  for (const auto& c : cases) {
    for (bool fast : {true, false}) {
      RequestHeadReader head;
      head.start(fast);
      size_t used = 0;
      ASSERT_EQ(head.feed(c.text, used), ReadStatus::done) << c.text;
      http::Request req;
      RequestFacts facts;
      ASSERT_EQ(admitRequest(head, req, facts), Refusal::kNone) << c.text;
      EXPECT_EQ(req.host, c.host) << c.text;
      EXPECT_EQ(facts.chunked, c.chunked) << c.text;
      // Only a chunked body leaves the length unset; a GET with no Content-Length must still have
      // a value.
      EXPECT_EQ(!req.contentLength.has_value(), c.chunked) << c.text;
      // The field is gone even in the chunked row, so facts.chunked is what tells how the body is
      // framed.
      EXPECT_FALSE(req.header.has("Transfer-Encoding")) << c.text;
      EXPECT_EQ(facts.expectContinue, c.expectContinue) << c.text;
      EXPECT_EQ(facts.wantsClose, c.wantsClose) << c.text;
      EXPECT_EQ(req.close, c.wantsClose) << c.text;
      EXPECT_EQ(facts.http10KeepAlive, c.keepAlive10) << c.text;
    }
  }
}

}  // namespace
}  // namespace screenproxy::server
