// screenproxy: a screening reverse proxy for HTTP. Start-up in its fixed order: patterns, command
// line, backend URL, forwarder, gate, server, start-up line, listener, serving.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/gate_handler.h"
#include "app/options.h"
#include "app/proxy_wiring.h"
#include "base/log.h"
#include "http/url.h"
#include "screening/patterns.h"
#include "server/http_server.h"

namespace {

void writeStderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace screenproxy;
  namespace asio = boost::asio;

  screening::compilePatterns();

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "screenproxy";
  app::CommandLine cl = app::parseCommandLine(args);
  if (cl.kind == app::CommandLine::Kind::kHelp) {
    writeStderr(app::usageText(program));
    return 0;
  }
  if (cl.kind == app::CommandLine::Kind::kError) {
    writeStderr(cl.error + "\n" + app::usageText(program));
    return 2;
  }

  auto backend = http::parseUrl(cl.options.backend);
  if (!backend) base::log::fatal("Error parsing backend URL: " + backend.error().message);

  app::ForwardFn forward = app::makeForwarder(*backend);
  server::Handler handler = [forward](http::ResponseWriter& w, http::Request& r) {
    return app::gateHandler(forward, w, r);
  };

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  server::HttpServer httpServer(ioc, handler);

  base::log::printf("Listening on :%s and proxying to %s", {cl.options.port, cl.options.backend});
  if (auto r = httpServer.listen(cl.options.port); !r) base::log::fatal(r.error().message);

  asio::co_spawn(ioc, httpServer.serve(), [](std::exception_ptr e, base::Error err) {
    if (e) base::log::fatal("http: server failed");
    base::log::fatal(err.message);
  });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 1;
}
