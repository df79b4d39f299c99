// What the operations side learns of one request while it is served: when it came, how many bytes
// went each way, what became of it and how the backend did. The server keeps one record per request
// only while an observer is set (the access log or the metrics are on); every layer that learns a
// part of it writes that part through http::Request::record, which is null otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace screenproxy::http {

struct Request;

enum class Verdict : uint8_t {
  kPassed,       // reached the gate and was forwarded
  kBlocked,      // the screening found an attack: the block response
  kRefused,      // the server refused it without calling the gate (a malformed head, ...)
  kAnswered,     // the server answered it itself (OPTIONS *)
  kUnavailable,  // its body could not be held to be screened (spill space, descriptors): 503
};
inline constexpr int kVerdictCount = 5;

// Why the forwarder answered 502.
enum class BackendFailure : uint8_t {
  kNone,
  kConnect,   // no connection to the backend: dial, name lookup, TLS, outgoing proxy
  kExchange,  // the connection failed or the backend broke off before its response head
  kStatus,    // the backend sent a status below 100
  kUpgrade,   // the client asked to switch to a protocol name that is no token
  kCanceled,  // the client went away while the exchange waited
};
inline constexpr int kBackendFailureCount = 6;

struct RequestRecord {
  // The client as "host:port" (an IPv6 host in brackets); the connection's text.
  std::string_view client;
  std::chrono::steady_clock::time_point start;
  std::chrono::system_clock::time_point wallStart;
  // Bytes of the request taken from the client (head and body as framed) and bytes written to
  // it (head and body, an informational response included).
  uint64_t requestBytes = 0;
  uint64_t responseBytes = 0;
  // The final status the client was given (0: none went out).
  int status = 0;
  Verdict verdict = Verdict::kPassed;
  // For a block: the screening's source tag; for a refusal: the refusal's name. Static texts.
  std::string_view blockSource;
  std::string_view refusal;
  uint8_t refusalCode = 0;
  // From handing the request to the client transport to the backend's response head; negative
  // when no head came.
  int64_t backendHeadNanos = -1;
  // The exchange ran on a connection that had served an exchange before (1), on a new one (0),
  // or there was none (-1).
  int8_t backendReused = -1;
  BackendFailure failure = BackendFailure::kNone;
  // The request id sent to the backend as X-Request-Id unless the client sent one: made when the
  // record is, only while the access log is on (requestIdLength 0 otherwise).
  char requestId[24] = {};
  uint8_t requestIdLength = 0;
  std::string_view madeRequestId() const { return {requestId, requestIdLength}; }
};

// Told of every request the server reads a head for, on the connection's event loop. begin()
// when the request's first bytes are there; end() once its answer has gone (or the connection
// was given up), with the request as far as it was read (null when its head could not be read).
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void begin(RequestRecord& record) = 0;
  virtual void end(const Request* request, const RequestRecord& record) = 0;
};

}  // namespace screenproxy::http
