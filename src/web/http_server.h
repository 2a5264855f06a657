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

// A refusal: the status and the plain-text message to answer with.
struct Refusal {
  int status = 0;
  std::string message;
};
// Limits every request head must meet, whatever it asks for: 431 above 100 header lines or
// 64 KiB of request line and headers; 400 when Host is missing, empty or given more than once
// (a loopback check that a missing header skips would be no check).
std::optional<Refusal> CheckRequestHead(const httplib::Request& req);

// The name of the cookie that carries the access token.
inline constexpr const char* kTokenCookie = "vantor_token";
// Whether the request carries `token` as "Authorization: Bearer <token>" or in the token
// cookie. The comparison takes the same time wherever the texts differ.
bool CarriesToken(const httplib::Request& req, std::string_view token);
// Equality of two secrets in time that depends only on their lengths.
bool SecretEquals(std::string_view a, std::string_view b);
// A fresh access token: 32 random bytes as 64 lower-case hex digits.
base::Result<std::string> GenerateToken();
// Reads a token file: a regular file of the current user, not readable or writable by group or
// others (mode 0600 or stricter), holding one non-blank line.
base::Result<std::string> ReadTokenFile(const std::string& path);
// Raises the soft limit on open files to the hard limit, so that thousands of connections fit.
void RaiseOpenFileLimit();

// The TCP listener and HTTP engine: thread per connection, keep-alive of 1 s, bodies up to 1 MiB,
// no ranges or compression; head limits, the access token and browser-safety checks before
// routing.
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
  // Whether Listen bound a loopback address (127.0.0.0/8 or ::1).
  bool Loopback() const;
  // From now on every request must carry `token` (see CarriesToken); a GET or HEAD whose query
  // has token=<token> gets the token cookie (HttpOnly, SameSite=Strict) and a redirect to the
  // same URL without it. Anything else is answered 401 with a hint. Call before Serve.
  void RequireToken(std::string token);
  // Connection threads alive right now (for tests and benchmarks).
  int ActiveConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vantor::web
