// The operations side, off unless its environment variables ask for it: the access log
// (SCREENPROXY_ACCESS_LOG) and the metrics and health endpoints (SCREENPROXY_ADMIN), wired to the
// server as the observer of its requests.
#pragma once

#include <memory>

#include "admin/access_log.h"
#include "admin/admin_server.h"
#include "admin/metrics.h"
#include "admin/request_ledger.h"
#include "http/url.h"
#include "server/http_server.h"

namespace screenproxy::app {

struct Operations {
  std::unique_ptr<admin::AccessLog> accessLog;
  std::unique_ptr<admin::Metrics> metrics;
  std::unique_ptr<admin::AdminServer> adminServer;
  std::unique_ptr<admin::RequestLedger> ledger;
};

// Reads the variables, opens the access log and the admin listener (a fatal line when one cannot
// be opened or a variable is invalid) and sets the server's observer. Starts no thread; with the
// access log on it blocks SIGUSR1 in the calling thread, so that every thread made after it
// leaves the signal to the one startOperations makes. Call before any other thread is made.
Operations prepareOperations(const http::Url& backend, server::HttpServer& server);

// Starts the threads (after the caller has blocked the signals it takes itself): the access
// log's writer, its reopening on SIGUSR1, the admin endpoints; and writes the admin line.
void startOperations(Operations& ops);

// Writes the access-log lines of the requests answered so far (before the process ends).
void flushOperations(Operations& ops);

}  // namespace screenproxy::app
