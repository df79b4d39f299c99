// Micro-benchmarks of what the operations side adds to each request while it is on: the request
// ledger's end (the metrics' counting, the access-log line formatted and handed to its ring) for
// the benchmark's GET, and the parts alone. The whole-proxy cost is measured with bench/run.sh and
// SCREENPROXY_ACCESS_LOG / SCREENPROXY_ADMIN set (see docs/architecture.md, Operations).
#include <benchmark/benchmark.h>

#include <string>

#include "admin/access_log.h"
#include "admin/metrics.h"
#include "admin/request_ledger.h"

namespace screenproxy::admin {
namespace {

http::Request benchGet() {
  http::Request req;
  req.method = "GET";
  req.requestUri = "/search?q=hello+world&page=2";
  req.header.add("Host", "localhost");
  req.header.add("User-Agent", "wrk");
  return req;
}

http::RequestRecord passedRecord() {
  http::RequestRecord r;
  r.client = "127.0.0.1:40123";
  r.start = std::chrono::steady_clock::now();
  r.wallStart = std::chrono::system_clock::now();
  r.requestBytes = 120;
  r.responseBytes = 160;
  r.status = 200;
  r.backendHeadNanos = 41'000;
  r.backendReused = 1;
  return r;
}

void BM_AccessLine(benchmark::State& state) {
  http::Request req = benchGet();
  http::RequestRecord r = passedRecord();
  std::string line;
  for (auto _ : state) {
    line.clear();
    appendAccessLine(line, &req, r, 75'000);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_AccessLine);

void BM_MetricsCount(benchmark::State& state) {
  Metrics metrics({"[queryValues]", "[json]"}, {"none", "malformed-head"});
  http::RequestRecord r = passedRecord();
  int64_t now = 1;
  for (auto _ : state) metrics.count(r, 75'000, ++now);
}
BENCHMARK(BM_MetricsCount);

// begin and end as the server calls them, both features on; the access log's writer drains the
// ring meanwhile into /dev/null.
void BM_LedgerBothOn(benchmark::State& state) {
  auto log = AccessLog::open("/dev/null");
  if (!log) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  (*log)->start();
  Metrics metrics({"[queryValues]", "[json]"}, {"none", "malformed-head"});
  RequestLedger ledger(&metrics, log->get());
  http::Request req = benchGet();
  for (auto _ : state) {
    http::RequestRecord r = passedRecord();
    ledger.begin(r);
    ledger.end(&req, r);
  }
  (*log)->flush();
  state.counters["dropped"] = static_cast<double>((*log)->linesDropped());
}
BENCHMARK(BM_LedgerBothOn);

}  // namespace
}  // namespace screenproxy::admin

BENCHMARK_MAIN();
