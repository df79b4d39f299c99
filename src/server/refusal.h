// The answers the server gives itself instead of calling the handler, each under a named reason:
// the status and body a client receives, and a short stable name for tests and diagnostics.
// Every rule that refuses a request names its reason here. Tested in
// tests/unit/server/request_rules_test.cpp (one row per rule).
#pragma once

#include <cstdint>
#include <string_view>

namespace screenproxy::server {

enum class Refusal : uint8_t {
  kNone,
  // The request line or a header field is malformed, or a head starts with more than the
  // tolerated empty lines (RFC 9112 §2.2, §3, §5).
  kMalformedHead,
  // Request line and header fields together exceed the head limit.
  kHeadTooLarge,
  // HTTP/1.1 without Host (RFC 9112 §3.2).
  kMissingHost,
  // More than one Host field (RFC 9112 §3.2).
  kManyHosts,
  // A Host value that is no plain authority (RFC 9112 §3.2, RFC 3986 §3.2.2).
  kMalformedHost,
  // A transfer coding on an HTTP/1.0 request, which cannot mean chunked (RFC 9112 §6.1).
  kCodingOnHttp10,
  // Transfer codings other than one final chunked: the body's length would be unknown
  // (RFC 9112 §6.1, §6.3).
  kUnsupportedCoding,
  // The target "*" with a method other than OPTIONS (RFC 9112 §3.2.4).
  kAsteriskNotOptions,
  // A target in neither origin nor absolute form (RFC 9112 §3.2).
  kTargetForm,
  // A fragment in the target (RFC 9112 §3.2: the target carries none).
  kTargetFragment,
  // A target the URL parser rejects.
  kTargetUnparsable,
  // User information in an absolute target (RFC 9110 §4.2.4).
  kTargetUserinfo,
  // An expectation other than 100-continue (RFC 9110 §10.1.1).
  kUnknownExpectation,
  // A chunk-size line, chunk data end or trailer that breaks the chunked grammar (RFC 9112 §7.1).
  kMalformedChunk,
  // A quoted chunk-extension value still open at the end of its line (RFC 9112 §7.1.1).
  kUnterminatedChunkExtension,
  // A chunk-size line or trailer section that grows past the bound on such bytes.
  kChunkMetaTooLarge,
  // The client stopped sending before the end of the body it announced (RFC 9112 §8).
  kTruncatedBody,
};

struct RefusalAnswer {
  int status;
  std::string_view name;  // stable, short: "missing-host"
  std::string_view body;  // the plain-text body the client receives (417 has none)
};

const RefusalAnswer& refusalAnswer(Refusal r);
inline std::string_view refusalName(Refusal r) { return refusalAnswer(r).name; }

}  // namespace screenproxy::server
