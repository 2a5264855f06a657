#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"
#include "web/respond.h"

namespace vantor::web {

void StopSignal::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool StopSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return stopped_; });
}

namespace {

constexpr size_t kMaxConnections = 1024;
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr size_t kMaxHeaderLines = 100;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr const char* kTokenHint =
    "unauthorized: this daemon listens beyond loopback and needs its access token; open the URL "
    "it printed at start-up (it carries ?token=...) or send \"Authorization: Bearer <token>\"";

// Thread per connection, capped. httplib's own pool has a fixed worker count, and every open
// event stream pins a worker for its whole life, so a fixed pool starves ordinary requests.
// Each thread is detached but only touches `State`, which it co-owns, so no thread can outlive
// what it uses; shutdown() waits until every thread has finished.
class ConnThreads : public httplib::TaskQueue {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t active = 0;  // guarded by mu
  };

  explicit ConnThreads(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(state_->mu);
      state_->cv.wait(lock, [&] { return state_->active < kMaxConnections; });
      ++state_->active;
    }
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      {
        std::lock_guard lock(state->mu);
        --state->active;
      }
      state->cv.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->active == 0; });
  }

 private:
  std::shared_ptr<State> state_;
};

// httplib keeps the listening socket protected; the backlog it uses is too short for bursts.
class Engine : public httplib::Server {
 public:
  void SetBacklog(int n) { ::listen(svr_sock_, n); }
  int ListenFd() const { return svr_sock_; }
};

const char* LibraryErrorText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "404 page not found";
    case 413:
      return "request body too large";
    case 414:
      return "uri too long";
    case 416:
      return "range not satisfiable";
    default:
      return "internal server error";
  }
}

// Splits "host:port", "[v6]:port" or ":port".
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return base::Fail("address " + std::string(addr) + ": missing port");
  std::string_view host = addr.substr(0, colon), port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return base::Fail("address " + std::string(addr) + ": invalid port");
  }
  return std::make_pair(std::string(host), port);
}

bool IsLoopbackHostName(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// Host and port of a Host header value or an origin's authority; port defaults to `def`.
std::pair<std::string, int> ParseAuthority(std::string_view a, int def) {
  std::string_view host = a, port_text;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return {std::string(a), -1};
    host = a.substr(0, close + 1);
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return {std::string(a), -1};
      port_text = a.substr(close + 2);
    }
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port_text = a.substr(colon + 1);
  }
  int port = def;
  if (!port_text.empty()) {
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size()) port = -1;
  }
  return {base::ToLower(host), port};
}

// The value of `name` in a Cookie header ("a=1; b=2"), or nullopt.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  for (const auto& part : base::Split(header, ";")) {
    std::string_view p = base::TrimSpace(part);
    auto eq = p.find('=');
    if (eq != std::string_view::npos && base::TrimSpace(p.substr(0, eq)) == name) {
      return std::string(base::TrimSpace(p.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

// The request target with every "token=..." query parameter removed.
std::string TargetWithoutToken(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  char sep = '?';
  for (const auto& part : base::Split(target.substr(q + 1), "&")) {
    if (part.empty() || part == "token" || part.starts_with("token=")) continue;
    out += sep;
    out += part;
    sep = '&';
  }
  return out;
}

// Answers a request that shows the token in its query: the cookie, then the same URL without it,
// so the secret leaves the address bar and the history.
bool AdoptTokenFromQuery(const httplib::Request& req, httplib::Response& res,
                         const std::string& token) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (!req.has_param("token") || !SecretEquals(req.get_param_value("token"), token)) return false;
  res.set_header("Set-Cookie",
                 std::string(kTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  res.set_redirect(TargetWithoutToken(req.target), 302);
  return true;
}

}  // namespace

std::optional<Refusal> CheckRequestHead(const httplib::Request& req) {
  size_t bytes = req.method.size() + req.target.size() + req.version.size() + 4;
  size_t lines = 0;
  for (const auto& [k, v] : req.headers) {
    // The library files the peer's and our own address among the headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    bytes += k.size() + v.size() + 4;
    ++lines;
  }
  if (lines > kMaxHeaderLines || bytes > kMaxHeaderBytes) {
    return Refusal{431, "request header fields too large"};
  }
  size_t hosts = req.get_header_value_count("Host");
  if (hosts == 0) return Refusal{400, "host header missing"};
  if (hosts > 1) return Refusal{400, "host header repeated"};
  if (base::TrimSpace(req.get_header_value("Host")).empty()) {
    return Refusal{400, "host header empty"};
  }
  return std::nullopt;
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // Runs over the longer text whatever the contents, folding the length difference in.
  size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool CarriesToken(const httplib::Request& req, std::string_view token) {
  if (token.empty()) return false;
  bool ok = false;
  std::string auth(base::TrimSpace(req.get_header_value("Authorization")));
  if (auth.size() > 7 && base::ToLower(auth.substr(0, 7)) == "bearer ") {
    ok |= SecretEquals(base::TrimSpace(std::string_view(auth).substr(7)), token);
  }
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    if (auto v = CookieValue(req.get_header_value("Cookie", i), kTokenCookie)) {
      ok |= SecretEquals(*v, token);
    }
  }
  return ok;
}

base::Result<std::string> GenerateToken() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("token: getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

base::Result<std::string> ReadTokenFile(const std::string& path) {
  auto file = base::fs::OpenRegular(path);
  if (!file) return base::Fail(file.error());
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) return base::Fail(base::Error::Errno("stat " + path, errno));
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Fail("token file " + path + ": mode " + mode + " lets others read it; want 0600");
  }
  if (st.st_uid != ::geteuid()) {
    return base::Fail("token file " + path + ": not owned by the current user");
  }
  auto text = base::fs::ReadAll(file->Get(), path, 4096);
  if (!text) return base::Fail(text.error());
  std::string token(base::TrimSpace(*text));
  if (token.empty() || token.find_first_of(" \t\r\n;") != std::string::npos) {
    return base::Fail("token file " + path + ": want one token without blanks or \";\"");
  }
  return token;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<std::string> CheckRequestSafety(const httplib::Request& req, int loopback_port) {
  std::string host_header(base::TrimSpace(req.get_header_value("Host")));
  if (loopback_port > 0 && !host_header.empty()) {
    auto [host, port] = ParseAuthority(host_header, 80);
    if (!IsLoopbackHostName(host) || port != loopback_port) return "host not allowed";
  }
  if (req.method == "GET" || req.method == "HEAD") return std::nullopt;
  std::string site = base::ToLower(base::TrimSpace(req.get_header_value("Sec-Fetch-Site")));
  if (site == "cross-site" || site == "same-site") return "cross-site request refused";
  if (req.has_header("Origin")) {
    std::string origin(base::TrimSpace(req.get_header_value("Origin")));
    auto scheme_end = origin.find("://");
    if (scheme_end == std::string::npos || host_header.empty()) return "cross-site request refused";
    std::string scheme = base::ToLower(origin.substr(0, scheme_end));
    std::string authority = origin.substr(scheme_end + 3);
    if (auto slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
    auto from = ParseAuthority(authority, scheme == "https" ? 443 : 80);
    auto to = ParseAuthority(host_header, 80);
    if (from != to || from.second < 0) return "cross-site request refused";
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  Engine engine;
  std::shared_ptr<ConnThreads::State> conns = std::make_shared<ConnThreads::State>();
  std::shared_ptr<StopSignal> streams_stop;
  int loopback_port = 0;
  bool loopback = false;
  std::string token;  // set before serving, read-only afterwards
  std::mutex mu;
  std::condition_variable cv;
  bool serving_done = false;  // guarded by mu
  bool serving = false;
  std::jthread thread;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  auto& e = impl_->engine;
  e.new_task_queue = [conns = impl_->conns] { return new ConnThreads(conns); };
  e.set_tcp_nodelay(true);
  e.set_keep_alive_max_count(100);
  e.set_keep_alive_timeout(1);
  // Form-encoded bodies have the library's own 8 KiB limit; ours take JSON.
  e.set_payload_max_length(kMaxBodyBytes);
  // The library's default adds SO_REUSEPORT, which lets a second daemon bind the same port and
  // silently share its connections; a busy port must be a listen error.
  e.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  e.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    writeError(res, 500, "internal server error");
  });
  e.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) writeError(res, res.status, LibraryErrorText(res.status));
  });
  e.set_pre_routing_handler(
      [impl = impl_.get()](const httplib::Request& r, httplib::Response& res) {
        if (auto refused = CheckRequestHead(r)) {
          if (r.get_header_value("Connection") != "close") res.set_header("Connection", "close");
          writeError(res, refused->status, refused->message);
          return httplib::Server::HandlerResponse::Handled;
        }
        // The Request object is not const itself; turning these off keeps answers exactly as the
        // handlers wrote them (no 206 slices of JSON, no compressed bodies).
        auto& m = const_cast<httplib::Request&>(r);
        m.ranges.clear();
        m.headers.erase("Accept-Encoding");
        // A request without Content-Length or chunked encoding has an empty body; the library
        // would refuse a bodiless POST (as `curl -X POST` sends it) with 400 otherwise.
        if (!m.has_header("Content-Length") && !m.has_header("Transfer-Encoding")) {
          m.headers.emplace("Content-Length", "0");
        }
        if (!impl->token.empty() && !CarriesToken(r, impl->token)) {
          if (AdoptTokenFromQuery(r, res, impl->token)) {
            return httplib::Server::HandlerResponse::Handled;
          }
          res.set_header("WWW-Authenticate", "Bearer");
          writeError(res, 401, kTokenHint);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (auto refused = CheckRequestSafety(r, impl->loopback_port)) {
          writeError(res, 403, *refused);
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
}

HttpServer::~HttpServer() {
  if (impl_->serving) (void)Shutdown(std::chrono::seconds(2));
}

base::Result<std::string> HttpServer::Listen(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  errno = 0;
  bool ok = hp->second == 0 ? impl_->engine.bind_to_any_port(host) > 0
                            : impl_->engine.bind_to_port(host, hp->second);
  if (!ok) {
    int e = errno;
    if (e != 0) return base::Fail(base::Error::Errno("listen tcp " + addr, e));
    return base::Fail("listen tcp " + addr + ": cannot bind");
  }
  impl_->engine.SetBacklog(1024);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(impl_->engine.ListenFd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::Error::Errno("listen tcp " + addr, errno));
  }
  char ip[INET6_ADDRSTRLEN] = {};
  std::string bound;
  bool loopback = false;
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, ip, sizeof ip);
    port_ = ntohs(s6->sin6_port);
    bound = "[" + std::string(ip) + "]:" + std::to_string(port_);
    loopback = IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, ip, sizeof ip);
    port_ = ntohs(s4->sin_port);
    bound = std::string(ip) + ":" + std::to_string(port_);
    loopback = (ntohl(s4->sin_addr.s_addr) >> 24) == 127;
  }
  impl_->loopback_port = loopback ? port_ : 0;
  impl_->loopback = loopback;
  return bound;
}

void HttpServer::Serve(std::function<void(const httplib::Request&, httplib::Response&)> handler,
                       std::shared_ptr<StopSignal> streams) {
  impl_->streams_stop = std::move(streams);
  httplib::Server::Handler h = std::move(handler);
  impl_->engine.Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*",
                                                                                               h);
  impl_->serving = true;
  impl_->thread = std::jthread([impl = impl_.get()] {
    impl->engine.listen_after_bind();
    {
      std::lock_guard lock(impl->mu);
      impl->serving_done = true;
    }
    impl->cv.notify_all();
  });
}

base::Status HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  if (!impl_->serving) return base::Ok();
  auto until = std::chrono::steady_clock::now() + deadline;
  if (impl_->streams_stop) impl_->streams_stop->Stop();
  // stop() issued before the listen loop has started is lost, so repeat it until serving ends.
  std::unique_lock lock(impl_->mu);
  while (!impl_->serving_done) {
    lock.unlock();
    impl_->engine.stop();
    lock.lock();
    if (impl_->cv.wait_for(lock, std::chrono::milliseconds(10),
                           [&] { return impl_->serving_done; }))
      break;
    if (std::chrono::steady_clock::now() >= until) return base::Fail("shutdown deadline exceeded");
  }
  lock.unlock();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->serving = false;
  return base::Ok();
}

bool HttpServer::Loopback() const { return impl_->loopback; }

void HttpServer::RequireToken(std::string token) { impl_->token = std::move(token); }

int HttpServer::ActiveConnections() const {
  std::lock_guard lock(impl_->conns->mu);
  return static_cast<int>(impl_->conns->active);
}

}  // namespace vantor::web
