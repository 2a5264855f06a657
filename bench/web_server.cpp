// A daemon-shaped web server for load tests: a real manager and catalog holding N tasks (never
// started), served on 127.0.0.1 until SIGINT/SIGTERM. Prints the port on its first line.
// Usage: bench_web_server [tasks=100]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/heap.h"
#include "bench_tasks.h"
#include "catalog/catalog.h"
#include "runner/manager.h"
#include "web/http_server.h"
#include "web/server.h"

int main(int argc, char** argv) {
  using namespace vantor;
  // Any thread created after this inherits the blocked mask, so SIGINT and SIGTERM stay pending
  // until the sigwait below takes them in this thread instead of ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // A non-numeric argument reads as 0 through atoi.
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  runner::Manager mgr;
  catalog::Catalog cat;
  const std::string ws = "0123456789ab";
  bench::AddBenchTasks(mgr, cat, ws, n);
  auto server = web::Server::New({.manager = mgr,
                                  .catalog = cat,
                                  .runner_info = {.BaseVersion = "0",
                                                  .BuildTime = "",
                                                  .Commit = "",
                                                  .Hostname = "bench",
                                                  .Name = "bench",
                                                  .Pid = getpid(),
                                                  .StartedAt = {},
                                                  .Variant = "",
                                                  .Version = "0"}});
  web::RaiseOpenFileLimit();
  base::KeepFreedHeapForReuse();
  web::HttpServer http;
  // Port 0 lets the system pick a free port; the port printed below is how a load test finds it.
  auto bound = http.Listen("127.0.0.1:0");
  if (!bound) {
    std::fprintf(stderr, "listen: %s\n", bound.error().Message().c_str());
    return 1;
  }
  http.Serve(server->Handler(), server->stopSignal());
  // Printed only once Serve has started, and flushed because stdout piped to a test is not
  // line-buffered.
  std::printf("%d\n", http.Port());
  std::fflush(stdout);
  int sig = 0;
  // Blocks here until SIGINT or SIGTERM arrives; sig is not used further.
  sigwait(&set, &sig);
  // The server gets two seconds to finish; the exit code is 0 even when shutdown reports an error.
  auto st = http.Shutdown(std::chrono::seconds(2));
  std::fprintf(stderr, "shutdown: %s\n", st ? "ok" : st.error().Message().c_str());
  return 0;
}
