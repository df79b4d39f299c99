/*
 * Counts finished requests and renders the totals as Prometheus text. count() adds to the calling
 * thread's LoopCounters, a flat array of slots in which each metric has its own range starting at
 * an offset such as kRequests or kDuration. render() sums the slots over all threads and walks the
 * same ranges, so the two must agree on the layout. loopsMutex_ guards the list of counters and
 * the families added by addFamily(); the slots themselves are read as relaxed atomics.
 */
#include "admin/metrics.h"

#include <algorithm>

#include "admin/json_text.h"
#include "admin/per_thread.h"

namespace screenproxy::admin {
namespace {

// Indexed by the numeric value of the enum, as is kFailureNames, so the order must follow the
// enums or counts appear under the wrong label.
constexpr std::array<std::string_view, http::kVerdictCount> kVerdictNames = {
    "passed", "blocked", "refused", "answered", "unavailable"};
constexpr std::array<std::string_view, http::kBackendFailureCount> kFailureNames = {
    "none", "connect", "exchange", "status", "upgrade", "canceled"};
constexpr std::array<std::string_view, 6> kClassNames = {"other", "1xx", "2xx",
                                                         "3xx",   "4xx", "5xx"};

// 404 gives 4, the index of "4xx" in kClassNames; 0 or 600 gives 0, "other".
size_t statusClass(int status) { return status >= 100 && status <= 599 ? status / 100 : 0; }

void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void appendSample(std::string& out, std::string_view name, std::string_view labels,
                  uint64_t value) {
  out.append(name);
  // labels arrives formatted, its values already escaped; when empty, the braces are left out too.
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  appendDecimal(out, value);
  out.push_back('\n');
}

// Nanoseconds as seconds with nine decimals.
void appendSeconds(std::string& out, uint64_t nanos) {
  // Integer arithmetic keeps every nanosecond. For 1'050'000'000 the remainder prints as
  // "50000000", eight digits, so one zero goes in front: "1.050000000".
  appendDecimal(out, nanos / 1'000'000'000);
  std::string frac = std::to_string(nanos % 1'000'000'000);
  out.push_back('.');
  out.append(9 - frac.size(), '0').append(frac);
}

// A label value in the text format: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Metrics::Metrics(std::vector<std::string_view> blockSources,
                 std::vector<std::string_view> refusalNames)
    : instance_(newOwnerNumber()),
      sources_(std::move(blockSources)),
      refusals_(std::move(refusalNames)) {
  // Leaves one slot for "other", which has to be the last entry because sourceIndex() falls back
  // to the last index. Sources cut off here are counted under it.
  if (sources_.size() > kMaxSources - 1) sources_.resize(kMaxSources - 1);
  sources_.push_back("other");
  if (refusals_.size() > kMaxRefusals) refusals_.resize(kMaxRefusals);
}

Metrics::LoopCounters& Metrics::local() { return perThread(instance_, loopsMutex_, loops_); }

size_t Metrics::sourceIndex(std::string_view source) const {
  // Stops short of the last entry, which is the fallback and not a name to match.
  for (size_t i = 0; i + 1 < sources_.size(); ++i) {
    if (sources_[i] == source) return i;
  }
  return sources_.size() - 1;
}

void Metrics::count(const http::RequestRecord& r, int64_t durationNanos, int64_t nowNanos) {
  LoopCounters& c = local();
  // A table of verdicts by status classes laid out in a row: with six classes, verdict 1 and
  // status 403 land at kRequests + 1 * 6 + 4.
  c.add(kRequests + static_cast<size_t>(r.verdict) * kStatusClasses + statusClass(r.status), 1);
  if (r.verdict == http::Verdict::kBlocked) c.add(kBlocks + sourceIndex(r.blockSource), 1);
  if (r.failure != http::BackendFailure::kNone) {
    c.add(kFailures + static_cast<size_t>(r.failure), 1);
  }
  // A code past the end of the list is skipped, as its slot would lie outside the named refusals.
  if (r.verdict == http::Verdict::kRefused && r.refusalCode < refusals_.size()) {
    c.add(kRefusals + r.refusalCode, 1);
  }
  // A negative duration would become a huge number when cast to uint64_t and ruin the sum.
  const int64_t d = std::max<int64_t>(0, durationNanos);
  // Each duration goes into one bucket only; render() makes them cumulative. Past ten seconds
  // latencyBucket() returns 14, the slot for +Inf.
  c.add(kDuration + latencyBucket(d), 1);
  c.add(kDurationSum, static_cast<uint64_t>(d));
  // Negative when the request got no response head from the backend; it then stays out of this
  // histogram and does not count as a sign of life.
  if (r.backendHeadNanos >= 0) {
    c.add(kHead + latencyBucket(r.backendHeadNanos), 1);
    c.add(kHeadSum, static_cast<uint64_t>(r.backendHeadNanos));
    c.lastBackendHead.store(nowNanos, std::memory_order_relaxed);
  }
}

void Metrics::addFamily(std::string name, std::string_view type, std::string help,
                        std::vector<Sample> samples) {
  // Taken because render() may be walking families_ on another thread.
  std::lock_guard lock(loopsMutex_);
  families_.push_back(
      Family{std::move(name), std::string(type), std::move(help), std::move(samples)});
}

std::array<uint64_t, Metrics::kSlots> Metrics::totals() const {
  std::array<uint64_t, kSlots> sum{};
  // Keeps the list of loops from changing during the sum. Loops may go on counting meanwhile, so a
  // request can show in one slot and not yet in another.
  std::lock_guard lock(loopsMutex_);
  for (const auto& loop : loops_) {
    for (size_t i = 0; i < kSlots; ++i) sum[i] += loop->slots[i].load(std::memory_order_relaxed);
  }
  return sum;
}

int64_t Metrics::lastBackendHeadNanos() const {
  // Stays -1 when no thread has counters yet, which callers read as "never".
  int64_t latest = -1;
  std::lock_guard lock(loopsMutex_);
  for (const auto& loop : loops_) {
    latest = std::max(latest, loop->lastBackendHead.load(std::memory_order_relaxed));
  }
  return latest;
}

std::string Metrics::render() const {
  // totals() takes and releases loopsMutex_ itself, so it must run before render() locks it
  // further down.
  const std::array<uint64_t, kSlots> t = totals();
  std::string out;
  out.reserve(8192);

  appendHeader(out, "screenproxy_requests_total", "counter",
               "Requests answered, by verdict and status class.");
  // Combinations that are still zero are written too, so each series exists from the first scrape.
  for (size_t v = 0; v < kVerdictNames.size(); ++v) {
    for (size_t k = 0; k < kStatusClasses; ++k) {
      std::string labels = "verdict=\"" + std::string(kVerdictNames[v]) + "\",code=\"" +
                           std::string(kClassNames[k]) + "\"";
      appendSample(out, "screenproxy_requests_total", labels,
                   t[kRequests + v * kStatusClasses + k]);
    }
  }

  appendHeader(out, "screenproxy_blocks_total", "counter",
               "Requests blocked, by the source of the value that matched.");
  for (size_t i = 0; i < sources_.size(); ++i) {
    appendSample(out, "screenproxy_blocks_total", "source=\"" + labelValue(sources_[i]) + "\"",
                 t[kBlocks + i]);
  }

  appendHeader(out, "screenproxy_backend_failures_total", "counter",
               "Requests answered 502 because the exchange with the backend failed, by cause.");
  // Skips "none", which count() never adds to.
  for (size_t i = 1; i < kFailureNames.size(); ++i) {
    appendSample(out, "screenproxy_backend_failures_total",
                 "cause=\"" + std::string(kFailureNames[i]) + "\"", t[kFailures + i]);
  }

  appendHeader(out, "screenproxy_refusals_total", "counter",
               "Requests the server refused itself, by reason.");
  for (size_t i = 1; i < refusals_.size(); ++i) {
    appendSample(out, "screenproxy_refusals_total", "reason=\"" + labelValue(refusals_[i]) + "\"",
                 t[kRefusals + i]);
  }

  auto histogram = [&](std::string_view name, std::string_view help, size_t first, size_t sum) {
    appendHeader(out, name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      // Prometheus buckets include the smaller ones: slots holding 2, 3 and 0 are written as 2, 5
      // and 5.
      cumulative += t[first + i];
      std::string_view le = i < kLatencyBuckets.size() ? kLatencyBuckets[i].le : "+Inf";
      appendSample(out, bucket, "le=\"" + std::string(le) + "\"", cumulative);
    }
    out.append(name).append("_sum ");
    appendSeconds(out, t[sum]);
    out.push_back('\n');
    // The running total now equals the +Inf bucket, so _count agrees with it even while loops are
    // counting.
    appendSample(out, std::string(name) + "_count", "", cumulative);
  };
  histogram("screenproxy_request_duration_seconds",
            "From a request's first bytes to the end of its answer.", kDuration, kDurationSum);
  histogram("screenproxy_backend_head_seconds",
            "From handing a request to the backend connection to the backend's response head.",
            kHead, kHeadSum);

  std::lock_guard lock(loopsMutex_);
  for (const Family& f : families_) {
    appendHeader(out, f.name, f.type, f.help);
    // read() runs with loopsMutex_ held, so it must not call back into a method that takes it,
    // such as lastBackendHeadNanos() or addFamily(). Whatever it reads has to stay alive as long
    // as render() may be called.
    for (const Sample& s : f.samples) appendSample(out, f.name, s.labels, s.read());
  }
  return out;
}

}  // namespace screenproxy::admin
