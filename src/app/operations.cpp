/*
 * Sets up the optional operations side in two phases. prepareOperations turns environment
 * variables into objects held by an Operations and links them by raw pointers and references: the
 * ledger gets the metrics and the access log, the admin server the metrics, the HTTP server the
 * ledger. startOperations then sets the threads going, so the signal mask, log file and listener
 * are in place first. The Operations must stay alive while the server and those threads use it.
 */
#include "app/operations.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "forwarding/transport/transport.h"
#include "screening/body_sources.h"
#include "screening/temp_file.h"
#include "screening/value_check.h"
#include "server/refusal.h"

namespace screenproxy::app {
namespace {

// A variable set to the empty text counts as unset. The result points into the environment, so it
// holds until that variable is changed.
const char* variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// A name's index is its Refusal value, counted from 0 to kTruncatedBody. An enumerator added after
// that one is left out until the bound here moves.
std::vector<std::string_view> refusalNames() {
  std::vector<std::string_view> names;
  for (int i = 0; i <= static_cast<int>(server::Refusal::kTruncatedBody); ++i) {
    names.push_back(server::refusalName(static_cast<server::Refusal>(i)));
  }
  return names;
}

// What the other layers keep: read without their locks.
void addLayerFamilies(admin::Metrics& m, server::HttpServer& server,
                      const admin::AccessLog* accessLog) {
  using Sample = admin::Metrics::Sample;
  // The closures below hold references to the server and this transport, not figures, so both must
  // outlive the metrics.
  auto& transport = forwarding::transport::Transport::shared();
  m.addFamily("screenproxy_client_connections", "gauge", "Client connections open now.",
              {Sample{"", [&server] { return uint64_t{server.openClients()}; }}});
  m.addFamily("screenproxy_tunnels", "gauge", "Upgraded connections (tunnels) open now.",
              {Sample{"", [&server] { return uint64_t{server.openTunnels()}; }}});
  // Each of the two samples calls live() for itself, so busy and idle may come from slightly
  // different moments.
  m.addFamily("screenproxy_backend_connections", "gauge",
              "HTTP/1.1 backend connections carrying an exchange (busy) or pooled (idle).",
              {Sample{"state=\"busy\"", [&transport] { return uint64_t{transport.live().busy}; }},
               Sample{"state=\"idle\"", [&transport] { return uint64_t{transport.live().idle}; }}});
  m.addFamily(
      "screenproxy_backend_dials_total", "counter", "Connections to the backend opened, by result.",
      {Sample{"result=\"connected\"", [&transport] { return transport.live().connectionsOpened; }},
       Sample{"result=\"failed\"", [&transport] { return transport.live().dialFailures; }}});
  m.addFamily("screenproxy_spill_files_total", "counter",
              "Temporary files made for large request bodies.",
              {Sample{"", [] { return screening::spillCounts().files; }}});
  m.addFamily("screenproxy_spilled_bytes_total", "counter",
              "Bytes written to temporary files of large request bodies.",
              {Sample{"", [] { return screening::spillCounts().bytes; }}});
  m.addFamily("screenproxy_trace_bytes_total", "counter",
              "Bytes of the diagnostic log written to standard error.",
              {Sample{"", [] { return base::log::bytesWritten(); }}});
  m.addFamily("screenproxy_trace_waiting_bytes", "gauge",
              "Bytes of the diagnostic log handed to its writer and not yet written.",
              {Sample{"", [] { return uint64_t{base::log::bytesWaiting()}; }}});
  if (accessLog != nullptr) {
    m.addFamily("screenproxy_access_log_bytes_total", "counter", "Bytes of the access log written.",
                {Sample{"", [accessLog] { return accessLog->bytesWritten(); }}});
    m.addFamily("screenproxy_access_log_waiting_lines", "gauge",
                "Access-log lines made and not yet written.",
                {Sample{"", [accessLog] { return accessLog->linesWaiting(); }}});
    m.addFamily("screenproxy_access_log_dropped_lines_total", "counter",
                "Access-log lines dropped because the writer did not keep up.",
                {Sample{"", [accessLog] { return accessLog->linesDropped(); }}});
  }
}

}  // namespace

Operations prepareOperations(const http::Url& backend, server::HttpServer& server) {
  Operations ops;
  if (const char* path = variable("SCREENPROXY_ACCESS_LOG")) {
    auto opened = admin::AccessLog::open(path);
    if (!opened) base::log::fatal(opened.error().message);
    ops.accessLog = std::move(*opened);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Left unblocked, SIGUSR1 would by default end the process; sigwait also needs it blocked.
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  }
  if (const char* text = variable("SCREENPROXY_ADMIN")) {
    auto at = admin::parseAdminAddress(text);
    if (!at) base::log::fatal(at.error().message);
    ops.metrics = std::make_unique<admin::Metrics>(
        std::vector<std::string_view>{
            screening::kQueryTag, screening::kJsonTag, screening::kFormTag,
            screening::kMultiformTag, screening::kFileUploadTag, screening::kTooLargeSource,
            screening::kJsonRefusedSource, screening::kFormRefusedSource,
            screening::kMultiformRefusedSource, screening::kBodyRefusedSource},
        refusalNames());
    // Comes after the access log is opened: a null pointer here leaves the log's families out
    // altogether, rather than at zero.
    addLayerFamilies(*ops.metrics, server, ops.accessLog.get());
    std::string port(backend.port());
    // A backend URL without a port takes its scheme's default: 443 for https, 80 for anything
    // else.
    if (port.empty()) port = backend.scheme == "https" ? "443" : "80";
    ops.adminServer = std::make_unique<admin::AdminServer>(
        *ops.metrics, admin::AdminServer::Backend{std::string(backend.hostname()), port});
    if (auto r = ops.adminServer->listen(*at); !r) base::log::fatal(r.error().message);
  }
  // Either one is enough for a ledger, which gets null for the one that is off.
  if (ops.accessLog || ops.metrics) {
    ops.ledger = std::make_unique<admin::RequestLedger>(ops.metrics.get(), ops.accessLog.get());
    server.observeRequests(ops.ledger.get());
  }
  // Returning moves the unique_ptrs, not the objects they own, so the pointers handed out above
  // stay valid.
  return ops;
}

void startOperations(Operations& ops) {
  if (ops.accessLog) {
    ops.accessLog->start();
    // Log rotation: the file is renamed, then SIGUSR1 makes the writer open the path anew.
    std::thread([log = ops.accessLog.get()] {
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      for (;;) {
        int sig = 0;
        // The loop has no end and the thread is detached, so the access log must live as long as
        // the process. A failed sigwait is tried again.
        if (sigwait(&usr1, &sig) == 0) log->reopen();
      }
    }).detach();
  }
  if (ops.adminServer) {
    ops.adminServer->start();
    // An IPv6 address has colons of its own, so it goes in brackets before the port is added.
    auto ep = ops.adminServer->localEndpoint();
    std::string where =
        ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    where += ":" + std::to_string(ep.port());
    base::log::printf("admin: serving /metrics, /healthz and /readyz on %s", {where});
  }
}

void flushOperations(Operations& ops) {
  if (ops.accessLog) ops.accessLog->flush();
}

}  // namespace screenproxy::app
