#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vantor::web {

// Tells long-lived answers (event streams) that the server is shutting down. Shared by the
// HTTP listener and every stream it serves, so it outlives both.
class StopSignal {
 public:
  void Stop();
  bool Stopped() const;
  // Waits up to d; returns true when Stop() was called.
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

// The answer to a request that fails the browser-safety checks, or nullopt when it may pass.
// `loopback_port` > 0 means the daemon listens on a loopback address at that port, so the Host
// header must name a loopback literal or "localhost" with that port (DNS rebinding). For methods
// other than GET and HEAD, cross-site requests (Sec-Fetch-Site or a foreign Origin) are refused.
std::optional<std::string> CheckRequestSafety(const httplib::Request& req, int loopback_port);

// The TCP listener and HTTP engine: thread per connection, keep-alive of 1 s, bodies up to 1 MiB,
// no ranges or compression, browser-safety checks before routing.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // shuts down and waits for the serving thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" ("[::1]:0", "127.0.0.1:0", ":8080"); port 0 picks a free port. Returns the
  // bound address with the real port, e.g. "127.0.0.1:43017".
  base::Result<std::string> Listen(const std::string& addr);
  // Serves `handler` on a thread of its own until Shutdown; `streams` is stopped first at
  // shutdown so that open event streams end.
  void Serve(std::function<void(const httplib::Request&, httplib::Response&)> handler,
             std::shared_ptr<StopSignal> streams);
  // Ends open streams, stops accepting and waits up to `deadline` for connections to finish.
  // Fails with "shutdown deadline exceeded" when connections are still busy at the deadline.
  base::Status Shutdown(std::chrono::milliseconds deadline);
  // The port Listen bound, 0 before.
  int Port() const { return port_; }
  // Connection threads alive right now (for tests and benchmarks).
  int ActiveConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vantor::web
