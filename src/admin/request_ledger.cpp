/*
 * Turns one finished request into a metrics count and a line of JSON. A request passes through
 * twice: begin writes an id into its record, then end measures the duration, counts it, and has
 * appendAccessLine build the text handed to the access log. Either the metrics or the log may be
 * null, and that part is then skipped. The scratch buffers, the cached second and the request
 * count are thread_local, so loops do not share them.
 */
#include "admin/request_ledger.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <random>

#include "admin/json_text.h"
#include "admin/secret_names.h"

namespace screenproxy::admin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// "2027-01-05T04:32:16.123Z": the part up to the seconds is formatted once per thread and second.
void appendUtcTime(std::string& out, std::chrono::system_clock::time_point t) {
  // The cache holds 19 characters and the terminator at which append stops. -1 matches no second
  // from the epoch on, so a thread's first call formats; later calls within the same second only
  // add new milliseconds.
  thread_local time_t cachedSecond = -1;
  thread_local char cached[24];
  const auto sinceEpoch = t.time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  const time_t second = static_cast<time_t>(millis / 1000);
  if (second != cachedSecond) {
    struct tm tm {};
    gmtime_r(&second, &tm);
    std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    cachedSecond = second;
  }
  out.append(cached);
  // Padded to three digits by hand: 7 ms gives ".007Z".
  const unsigned ms = static_cast<unsigned>(millis % 1000);
  const char frac[5] = {'.', static_cast<char>('0' + ms / 100),
                        static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10),
                        'Z'};
  out.append(frac, sizeof frac);
}

// "127.0.0.1:5000" or "[::1]:5000" into the address and the port.
void splitClient(std::string_view client, std::string_view& address, std::string_view& port) {
  // The last colon, since an IPv6 address has colons of its own: "[::1]:5000" splits into "[::1]"
  // and "5000", and the brackets come off below. Without a colon the port is empty, which the
  // access line shows as null.
  size_t colon = client.rfind(':');
  if (colon == std::string_view::npos) {
    address = client;
    port = {};
    return;
  }
  address = client.substr(0, colon);
  port = client.substr(colon + 1);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
}

// `,"name":` as one piece, its text made at compile time.
template <size_t N>
struct Key {
  // N counts the literal's terminator, so N - 1 name characters and four of punctuation fill the
  // array: for "status" N is 7 and the text 10 long. It has no terminator, hence the sizeof in
  // appendKey.
  char text[N + 3];
  consteval Key(const char (&name)[N]) : text{} {  // NOLINT: implicit by design
    text[0] = ',';
    text[1] = '"';
    for (size_t i = 0; i + 1 < N; ++i) text[2 + i] = name[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
};

template <Key key>
void appendKey(std::string& out) {
  out.append(key.text, sizeof key.text);
}

// Indexed by the numeric value of http::Verdict, as kFailures is by http::BackendFailure. A change
// to either enum must be matched here, since the lookups check no bounds.
constexpr std::string_view kVerdicts[] = {"passed", "blocked", "refused", "answered",
                                          "unavailable"};
constexpr std::string_view kFailures[] = {"none",   "connect", "exchange",
                                          "status", "upgrade", "canceled"};

}  // namespace

void appendAccessLine(std::string& out, const http::Request* request, const http::RequestRecord& r,
                      int64_t durationNanos) {
  out.append("{\"time\":\"");
  appendUtcTime(out, r.wallStart);
  out.push_back('"');

  // A client's own X-Request-Id wins over the made id. An empty header gives null only if no id
  // was made either; beside a made id it gives an empty string.
  std::string_view id = r.madeRequestId();
  if (request != nullptr && request->header.has("X-Request-Id")) {
    id = request->header.value("X-Request-Id");
  }
  appendKey<"request_id">(out);
  if (id.empty() && r.requestIdLength == 0) {
    out.append("null");
  } else {
    appendJsonString(out, id);
  }

  std::string_view address;
  std::string_view port;
  splitClient(r.client, address, port);
  appendKey<"client_address">(out);
  appendJsonString(out, address);
  appendKey<"client_port">(out);
  if (port.empty()) {
    out.append("null");
  } else {
    out.append(port);  // digits, as the connection wrote them
  }

  appendKey<"method">(out);
  if (request != nullptr && !request->method.empty()) {
    appendJsonString(out, request->method);
  } else {
    out.append("null");
  }
  appendKey<"target">(out);
  if (request != nullptr && !request->requestUri.empty()) {
    // Masking comes before JSON escaping, so that it sees the names and separators as they were
    // sent.
    thread_local std::string masked;
    masked.clear();
    appendMaskedTarget(masked, request->requestUri);
    appendJsonString(out, masked);
  } else {
    out.append("null");
  }

  appendKey<"request_bytes">(out);
  appendDecimal(out, r.requestBytes);
  appendKey<"status">(out);
  // The cast to unsigned would turn a negative status into a huge number, so it is written as 0.
  appendDecimal(out, static_cast<uint64_t>(std::max(0, r.status)));
  appendKey<"response_bytes">(out);
  appendDecimal(out, r.responseBytes);
  appendKey<"duration_ms">(out);
  appendMillis(out, durationNanos);
  appendKey<"backend_head_ms">(out);
  if (r.backendHeadNanos >= 0) {
    appendMillis(out, r.backendHeadNanos);
  } else {
    out.append("null");
  }
  appendKey<"backend_connection">(out);
  // Three states in one number: negative is null, 0 a new connection, positive a reused one.
  out.append(r.backendReused < 0 ? "null" : r.backendReused > 0 ? "\"reused\"" : "\"new\"");
  appendKey<"verdict">(out);
  out.push_back('"');
  out.append(kVerdicts[static_cast<size_t>(r.verdict)]);
  out.push_back('"');
  if (r.verdict == http::Verdict::kBlocked) {
    appendKey<"source">(out);
    appendJsonString(out, r.blockSource);
  }
  if (r.verdict == http::Verdict::kRefused) {
    appendKey<"refusal">(out);
    appendJsonString(out, r.refusal);
  }
  if (r.failure != http::BackendFailure::kNone) {
    appendKey<"backend_failure">(out);
    appendJsonString(out, kFailures[static_cast<size_t>(r.failure)]);
  }
  out.append("}\n");
}

RequestLedger::RequestLedger(Metrics* metrics, AccessLog* accessLog)
    : metrics_(metrics), accessLog_(accessLog), processToken_(std::random_device()()) {}

void RequestLedger::begin(http::RequestRecord& record) {
  if (accessLog_ == nullptr) return;
  // 20 hexadecimal digits: a token drawn at start, the thread's number and its request count.
  // Unique within the process; across restarts as unlikely to repeat as the token.
  thread_local uint32_t threadNumber = [] {
    static std::atomic<uint32_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
  }();
  thread_local uint32_t count = 0;
  // 16 bits of thread number above 32 bits of count make 48 bits, or 12 digits after the token's
  // 8. Token 0xabcd, thread 1 and count 2 give "0000abcd" and "000100000002".
  uint64_t low = (static_cast<uint64_t>(threadNumber & 0xffff) << 32) | count++;
  char* p = record.requestId;
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(processToken_ >> shift) & 15];
  for (int shift = 44; shift >= 0; shift -= 4) *p++ = kHex[(low >> shift) & 15];
  record.requestIdLength = static_cast<uint8_t>(p - record.requestId);
}

void RequestLedger::end(const http::Request* request, const http::RequestRecord& record) {
  const auto now = std::chrono::steady_clock::now();
  const int64_t duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - record.start).count();
  if (metrics_ != nullptr) {
    metrics_->count(
        record, duration,
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  }
  if (accessLog_ != nullptr) {
    thread_local std::string line;
    line.clear();
    appendAccessLine(line, request, record, duration);
    accessLog_->append(line);
    // A line grown by a huge target is not kept for the thread's life.
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  }
}

}  // namespace screenproxy::admin
