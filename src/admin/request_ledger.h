// The server's observer of requests when the access log or the metrics are on: counts every
// finished request in the metrics, writes its access-log line, and gives every request an id
// while the access log is on (the forwarder sends it to the backend as X-Request-Id). Runs on the
// request's event loop. Tested in tests/unit/admin/access_line_test.cpp and end to end in
// tests/e2e/test_admin.py.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "admin/access_log.h"
#include "admin/metrics.h"
#include "http/request.h"
#include "http/request_record.h"

namespace screenproxy::admin {

// Appends the access-log line of one request, its line feed included: a JSON object with
// time (the request's first bytes, UTC, RFC 3339 with milliseconds), request_id, client_address,
// client_port, method and target (null when the head could not be read; secret query values
// masked), request_bytes, status, response_bytes, duration_ms, backend_head_ms and
// backend_connection ("new", "reused"; null without an exchange), verdict, and source (a block),
// refusal (a refusal) or backend_failure (a 502 of the forwarder) where they apply.
void appendAccessLine(std::string& out, const http::Request* request,
                      const http::RequestRecord& record, int64_t durationNanos);

class RequestLedger final : public http::RequestObserver {
 public:
  // Either may be null (that feature is off); they must outlive the ledger.
  RequestLedger(Metrics* metrics, AccessLog* accessLog);

  void begin(http::RequestRecord& record) override;
  void end(const http::Request* request, const http::RequestRecord& record) override;

 private:
  Metrics* metrics_;
  AccessLog* accessLog_;
  uint32_t processToken_;
};

}  // namespace screenproxy::admin
