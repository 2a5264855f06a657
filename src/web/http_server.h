#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "web/http_message.h"
#include "web/http_wire.h"

namespace vantor::web {

// Tells long-lived answers (event streams) that the server is shutting down. Shared by the
// HTTP listener and every stream it serves, so it outlives both.
class StopSignal {
 public:
  void Stop();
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
std::optional<std::string> CheckRequestSafety(const Request& req, int loopback_port);

// A refusal: the status and the plain-text message to answer with.
struct Refusal {
  int status = 0;
  std::string message;
};
// Limits every request head must meet, whatever it asks for: 431 above 100 header lines or
// 64 KiB of request line and headers; 400 when Host is missing, empty or given more than once
// (a loopback check that a missing header skips would be no check).
std::optional<Refusal> CheckRequestHead(const Request& req);

// The name of the cookie that once carried the access token; it is only ever cleared now, since
// a cookie reaches every port of the host.
inline constexpr const char* kTokenCookie = "vantor_token";
// Whether the request carries `token` as "Authorization: Bearer <token>". The comparison takes
// the same time wherever the texts differ.
bool CarriesToken(const Request& req, std::string_view token);

// Where a client holding the token asks for a ticket (POST, answered by the engine itself).
inline constexpr const char* kTicketPath = "/vantor/api/ticket";
// How long a ticket may be used.
inline constexpr std::chrono::seconds kTicketLifetime{60};
// Short-lived read credentials for what a browser cannot add a header to: an event stream or a
// download link takes one as "?ticket=<ticket>" in a GET or HEAD. Thread-safe.
class TicketBook {
 public:
  // A fresh ticket, valid for kTicketLifetime.
  std::string Issue();
  // Whether `ticket` was issued and has not expired.
  bool Valid(std::string_view ticket);

 private:
  static constexpr size_t kMaxTickets = 1024;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> tickets_;
};
// Equality of two secrets in time that depends only on their lengths.
bool SecretEquals(std::string_view a, std::string_view b);
// A fresh access token: 32 random bytes as 64 lower-case hex digits.
base::Result<std::string> GenerateToken();
// Reads a token file: a regular file of the current user, not readable or writable by group or
// others (mode 0600 or stricter), holding one non-blank line.
base::Result<std::string> ReadTokenFile(const std::string& path);
// Raises the soft limit on open files to the hard limit, so that thousands of connections fit.
void RaiseOpenFileLimit();

// Whether the request may reach a handler: the access token when one is required (as a bearer
// header, or a ticket for a GET; else 401 with a hint, or a redirect that moves a token in the
// query into the URL fragment, which the UI keeps) and CheckRequestSafety (403). A ticket
// request with the token is answered here. Returns true with `res` filled when the request
// does not go on to a handler.
// `public_page`: the request may pass without the token (see Site::is_public).
bool CheckAccess(const Request& req, Response& res, const std::string& token, int loopback_port,
                 TicketBook* tickets = nullptr, bool public_page = false);
// Gives an error answer without a body the server's own text for its status.
void FillEmptyError(Response& res);

// An open event stream's connection. Any thread may send; the server's loop writes what the
// socket takes and closes the stream when the client goes away or the server stops.
class StreamConn {
 public:
  struct State;
  explicit StreamConn(std::shared_ptr<State> state);
  // Queues bytes as one chunk of the answer; false once the stream is closed.
  bool Send(std::string_view bytes);
  // Ends the answer; the connection closes once everything queued is sent.
  void Finish();
  bool Open() const;

 private:
  std::shared_ptr<State> state_;
};

// Turns `res` (status and headers set by the handler) into an open chunked stream whose
// connection `start` gets once the handler has returned (Response::stream_start).
void StartStream(Response& res, StreamStart start);

// What the server serves: the handler, which requests may send a body (bodies of others are
// refused beyond a few bytes before they are read; without `accepts_body` any request may send
// one), and which GETs need no token (the UI's own files, which hold no secret and which a
// browser loads without headers).
struct Site {
  std::function<void(const Request&, Response&)> handler;
  std::function<bool(const Request&)> accepts_body;
  std::function<bool(const Request&)> is_public;
  void operator()(const Request& req, Response& res) const { handler(req, res); }
};
// The most body a request gets without its route taking one (clients that send "{}" anyway).
inline constexpr size_t kUnwantedBodyBytes = 4096;

// The TCP listener and HTTP engine. One event loop thread holds every connection: it reads
// request heads (within 5 s, at most 100 header lines and 64 KiB) and bodies (within 30 s, at
// most 1 MiB), writes answers as sockets take them and keeps open streams; a fixed pool of
// workers runs the handler. Keep-alive up to 100 requests; no ranges or compression.
class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  HttpServer();
  ~HttpServer();  // shuts down and waits for the loop and workers
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" ("[::1]:0", "127.0.0.1:0", ":8080"); port 0 picks a free port. Returns the
  // bound address with the real port, e.g. "127.0.0.1:43017".
  base::Result<std::string> Listen(const std::string& addr);
  // Serves `handler` until Shutdown; `streams` is stopped first at shutdown so that whoever
  // feeds open streams stops.
  void Serve(Handler handler, std::shared_ptr<StopSignal> streams);
  void Serve(Site site, std::shared_ptr<StopSignal> streams);
  // Ends open streams, stops accepting, closes every connection and waits up to `deadline` for
  // the loop to finish; fails with "shutdown deadline exceeded" past it.
  base::Status Shutdown(std::chrono::milliseconds deadline);
  // The port Listen bound, 0 before.
  int Port() const { return port_; }
  // Whether Listen bound a loopback address (127.0.0.0/8 or ::1).
  bool Loopback() const;
  // From now on every request must carry `token` (see CarriesToken) or, for a GET or HEAD, a
  // ticket (see TicketBook); a GET or HEAD whose query has token=<token> is redirected to the
  // same URL without it and with "#token=<token>" instead, for the UI to take. Anything else is
  // answered 401 with a hint. Call before Serve.
  void RequireToken(std::string token);
  // Open connections right now (for tests and benchmarks).
  int ActiveConnections() const;
  // At most this many connections (4096 unless a test lowers it): a new one beyond it first
  // pushes out the connection that has waited longest for its client, or is closed itself.
  void SetConnectionLimit(size_t n);
  // How long a request head (from the connection's start or the previous answer's end) and a
  // body may take before the connection is closed; 5 s and 30 s unless a test shortens them.
  void SetTimeLimits(std::chrono::milliseconds head, std::chrono::milliseconds body);

 private:
  struct Impl;
  struct Conn;
  struct Job;
  void WorkerLoop();
  void RunJob(Job job);
  // Waits a moment on the connection `prev` was answered on for its next request.
  std::optional<Job> Linger(Job& prev);
  // A whole request from the front of prev.in that needs nothing from the loop (no refusal, no
  // interim answer, its body whole and allowed), taken out of it.
  std::optional<Job> TakeSimpleRequest(Job& prev);
  void EventLoop();
  void Accept();
  void OnEvent(uint64_t id, uint32_t events);
  enum class ReadResult { kOk, kEof, kError };
  ReadResult ReadIn(Conn& c);
  bool Advance(Conn& c);
  void Dispatch(Conn& c);
  bool Refuse(Conn& c, int status, const std::string& message);
  bool RefuseWith(Conn& c, Response& res);
  // A refusal for a framed body the request may not send, filled into `res`.
  bool BodyRefused(const Request& req, const wire::Framing& framing, Response& res) const;
  size_t ReadCap(const Conn& c) const;
  bool MakeRoom();
  void TakePosted();
  bool Pull(Conn& c);
  bool Flush(Conn& c);
  void Watch(Conn& c);
  void Close(uint64_t id);
  void Sweep();
  void Drain();

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vantor::web
