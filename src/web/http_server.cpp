#include "web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <thread>
#include <unordered_map>

#include "base/fd.h"
#include "base/log.h"
#include "base/strings.h"
#include "web/http_message.h"
#include "web/http_wire.h"
#include "web/respond.h"

// One thread owns every connection: it accepts, reads heads and bodies against their deadlines,
// writes answers and holds open streams. A small fixed pool of workers runs the handlers. So a
// slow or idle connection costs a descriptor and a buffer, never a thread.
namespace vantor::web {

void StopSignal::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return stopped_; });
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSweepEvery = std::chrono::milliseconds(100);
constexpr int kKeepAliveMax = 100;
constexpr int kWorkers = 8;
constexpr size_t kPullBytes = 64 * 1024;
constexpr size_t kReadBytes = 16 * 1024;
// A client that lets this much pile up unread (a stalled event stream) is dropped.
constexpr size_t kMaxQueuedBytes = 4 << 20;
// How long a worker that just answered waits on the same connection for its next request
// before handing it back to the loop; a busy keep-alive client then costs no hand-over.
constexpr auto kLinger = std::chrono::milliseconds(20);
// How long a refused client may go on sending before the connection is cut.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kLingerSlice = std::chrono::milliseconds(1);
constexpr size_t kMaxConnections = 4096;
// Chunked bodies are decoded as they come, so their buffer never holds more than a read or two.
constexpr size_t kChunkedBuffer = 4 * kReadBytes + wire::kMaxChunkLine;
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;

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

// A bound, listening, non-blocking socket for host and port.
base::Result<base::Fd> BindListener(const std::string& addr, const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s4;
  } else if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s6;
  } else if (host == "localhost") {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *s4;
  } else {
    return base::Fail("listen tcp " + addr + ": cannot bind");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::Errno("listen tcp " + addr, errno));
  base::Fd sock(fd);
  // No SO_REUSEPORT: a second daemon on a busy port must fail, not share its connections.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4096) != 0) {
    return base::Fail(base::Error::Errno("listen tcp " + addr, errno));
  }
  return sock;
}

}  // namespace

// What other threads hand to the loop.
struct Posted {
  enum Kind { kAnswer, kChunk, kFinish } kind = kAnswer;
  uint64_t conn = 0;
  std::string bytes;
  bool close = false;
  bool stream = false;  // kAnswer: the connection stays open for chunks
  std::shared_ptr<StreamConn::State> stream_state;
  // kAnswer with a body pulled piece by piece as the socket takes it (raw log files).
  std::shared_ptr<Response> pull;
  size_t pull_length = 0;
  // kAnswer: the connection's unread bytes, which the worker owned while it had the connection
  // (what the loop had read beyond the request, and what the worker read itself), and how many
  // requests the connection has had.
  std::string in;
  int served = 0;
};

// Shared by the server, its workers and every stream handle, so a handle kept after shutdown
// only finds a closed door.
struct Core {
  std::mutex mu;
  std::vector<Posted> posted;  // guarded by mu
  bool stopped = false;        // guarded by mu
  base::Fd wake;               // eventfd the loop waits on

  // False once the loop has stopped.
  bool Post(Posted p) {
    bool wake;
    {
      std::lock_guard lock(mu);
      if (stopped) return false;
      // The loop takes the whole list at once, so only the first post since then wakes it.
      wake = posted.empty();
      posted.push_back(std::move(p));
    }
    if (wake) Wake();
    return true;
  }
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake.Get(), &one, sizeof one);
  }
};

struct StreamConn::State {
  std::shared_ptr<Core> core;
  uint64_t conn = 0;
  std::atomic<bool> open{true};
};

StreamConn::StreamConn(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool StreamConn::Send(std::string_view bytes) {
  if (!state_->open.load()) return false;
  if (bytes.empty()) return true;
  Posted p;
  p.kind = Posted::kChunk;
  p.conn = state_->conn;
  p.bytes = wire::Chunk(bytes);
  if (!state_->core->Post(std::move(p))) state_->open = false;
  return state_->open.load();
}

void StreamConn::Finish() {
  if (!state_->open.exchange(false)) return;
  Posted p;
  p.kind = Posted::kFinish;
  p.conn = state_->conn;
  (void)state_->core->Post(std::move(p));
}

bool StreamConn::Open() const { return state_->open.load(); }

void StartStream(Response& res, StreamStart start) { res.stream_start = std::move(start); }

struct HttpServer::Conn {
  enum Phase { kHead, kBody, kHandling, kWriting, kStreaming, kDraining };
  base::Fd fd;
  uint64_t id = 0;
  Phase phase = kHead;
  Clock::time_point deadline;
  Clock::time_point waiting_since;  // since when the loop waits for this client (kHead, kBody)
  std::string in;
  std::string out;
  size_t sent = 0;
  uint32_t events = 0;  // what epoll watches now
  bool watched = true;  // in the epoll set; not while a worker owns the connection
  std::string remote_addr;
  int remote_port = -1;
  bool close_after = false;  // close once `out` is sent
  bool drain_first =
      false;  // with close_after: half-close and read off what the client still sends
  bool peer_closed = false;  // the client sent everything it will send
  int served = 0;
  Request req;
  wire::HeadReader head_reader;  // where the head in progress was left
  wire::ChunkedReader chunked_reader;
  size_t body_need = 0;
  bool chunked = false;
  std::shared_ptr<Response> pull;
  size_t pull_off = 0, pull_length = 0;
  std::shared_ptr<StreamConn::State> stream;
};

struct HttpServer::Job {
  uint64_t conn = 0;
  int fd = -1;  // the connection's socket, owned by the worker until it posts back
  Request req;
  // The connection's bytes after this request, owned by the job until it posts back: pipelined
  // requests are served from here before anything newer is read.
  std::string in;
  int served = 0;     // requests on the connection, this one included
  bool last = false;  // the connection closes after this answer
};

struct HttpServer::Impl {
  base::Fd listen_fd;
  base::Fd epoll_fd;
  std::shared_ptr<Core> core = std::make_shared<Core>();
  Site site;
  std::shared_ptr<StopSignal> streams_stop;
  int loopback_port = 0;
  bool loopback = false;
  std::string token;  // set before serving, read-only afterwards
  TicketBook tickets;
  Clock::duration head_time = std::chrono::seconds(5);
  Clock::duration body_time = std::chrono::seconds(30);
  size_t max_conns = kMaxConnections;

  // Owned by the loop thread.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t next_id = 2;
  Clock::time_point next_sweep;
  bool accept_paused = false;  // the listener is out of the epoll set until the next sweep
  std::atomic<int> open_conns{0};

  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<Job> jobs;      // guarded by jobs_mu
  bool jobs_closed = false;  // guarded by jobs_mu

  std::atomic<bool> stop{false};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool loop_done = false;  // guarded by done_mu
  std::vector<std::jthread> workers;
  std::vector<base::Fd> worker_owned;  // sockets of workers still busy at shutdown
  std::jthread loop;
  bool serving = false;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  if (impl_->serving) (void)Shutdown(std::chrono::seconds(2));
}

base::Result<std::string> HttpServer::Listen(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  auto sock = BindListener(addr, host, hp->second);
  if (!sock) return base::Fail(sock.error());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(sock->Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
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
  impl_->listen_fd = std::move(*sock);
  impl_->loopback_port = loopback ? port_ : 0;
  impl_->loopback = loopback;
  return bound;
}

bool HttpServer::Loopback() const { return impl_->loopback; }

void HttpServer::RequireToken(std::string token) { impl_->token = std::move(token); }

int HttpServer::ActiveConnections() const { return impl_->open_conns.load(); }

void HttpServer::SetTimeLimits(std::chrono::milliseconds head, std::chrono::milliseconds body) {
  impl_->head_time = head;
  impl_->body_time = body;
}

void HttpServer::SetConnectionLimit(size_t n) { impl_->max_conns = std::max<size_t>(n, 1); }

void HttpServer::Serve(Handler handler, std::shared_ptr<StopSignal> streams) {
  Serve(Site{std::move(handler), nullptr, nullptr}, std::move(streams));
}

void HttpServer::Serve(Site site, std::shared_ptr<StopSignal> streams) {
  auto& m = *impl_;
  m.streams_stop = std::move(streams);
  m.site = std::move(site);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto wake = base::MakeEventFd();
  if (ep < 0 || !wake || !m.listen_fd) {
    if (ep >= 0) ::close(ep);
    return;
  }
  m.epoll_fd = base::Fd(ep);
  m.core->wake = std::move(*wake);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, m.listen_fd.Get(), &ev);
  ev.data.u64 = kWakeId;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, m.core->wake.Get(), &ev);
  m.serving = true;
  for (int i = 0; i < kWorkers; ++i) {
    m.workers.emplace_back(
        [this] { base::RunUntilReturns("http worker", [this] { WorkerLoop(); }); });
  }
  m.loop = std::jthread([this] {
    base::RunUntilReturns("http event loop", [this] { EventLoop(); });
    {
      std::lock_guard lock(impl_->done_mu);
      impl_->loop_done = true;
    }
    impl_->done_cv.notify_all();
  });
}

base::Status HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  auto& m = *impl_;
  if (!m.serving) return base::Ok();
  if (m.streams_stop) m.streams_stop->Stop();
  m.stop = true;
  m.core->Wake();
  {
    std::unique_lock lock(m.done_mu);
    if (!m.done_cv.wait_for(lock, deadline, [&] { return m.loop_done; })) {
      return base::Fail("shutdown deadline exceeded");
    }
  }
  if (m.loop.joinable()) m.loop.join();
  {
    std::lock_guard lock(m.jobs_mu);
    m.jobs_closed = true;
  }
  m.jobs_cv.notify_all();
  for (auto& w : m.workers) {
    if (w.joinable()) w.join();
  }
  m.workers.clear();
  m.worker_owned.clear();
  m.serving = false;
  return base::Ok();
}

// ---- Workers ----

void HttpServer::WorkerLoop() {
  auto& m = *impl_;
  while (true) {
    Job job;
    {
      std::unique_lock lock(m.jobs_mu);
      m.jobs_cv.wait(lock, [&] { return m.jobs_closed || !m.jobs.empty(); });
      if (m.jobs.empty()) return;
      job = std::move(m.jobs.front());
      m.jobs.pop_front();
    }
    RunJob(std::move(job));
  }
}

namespace {

// Whether the connection ends after answering `req`.
bool ClosesAfter(const Request& req, bool last) {
  std::string conn = base::ToLower(req.get_header_value("Connection"));
  if (last || conn == "close") return true;
  return req.version == "HTTP/1.0" && conn != "keep-alive";
}

// Sends what the socket takes right now; returns the bytes sent.
size_t SendNow(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

}  // namespace

bool HttpServer::BodyRefused(const Request& req, const wire::Framing& framing,
                             Response& res) const {
  const auto& m = *impl_;
  bool body = framing.kind == wire::Framing::kChunked ||
              (framing.kind == wire::Framing::kLength && framing.length > 0);
  if (!body) return false;
  // Nobody without the token gets to make the server hold a body.
  if (!m.token.empty() && !CarriesToken(req, m.token)) {
    return CheckAccess(req, res, m.token, m.loopback_port, &impl_->tickets);
  }
  bool small = framing.kind == wire::Framing::kLength && framing.length <= kUnwantedBodyBytes;
  if (!small && m.site.accepts_body && !m.site.accepts_body(req)) {
    writeError(res, 413, "request body too large");
    return true;
  }
  return false;
}

std::optional<HttpServer::Job> HttpServer::TakeSimpleRequest(Job& prev) {
  // Anything that needs a refusal, an interim answer or more reading is left for the loop.
  Job job;
  auto head = wire::ParseHead(prev.in, job.req);
  if (head.kind != wire::HeadResult::kDone || CheckRequestHead(job.req)) return std::nullopt;
  if (job.req.has_header("Expect")) return std::nullopt;
  auto framing = wire::BodyFraming(job.req);
  if (framing.kind != wire::Framing::kNone && framing.kind != wire::Framing::kLength) {
    return std::nullopt;
  }
  Response refused;
  if (BodyRefused(job.req, framing, refused)) return std::nullopt;
  if (prev.in.size() < head.consumed + framing.length) return std::nullopt;
  job.req.body = prev.in.substr(head.consumed, framing.length);
  prev.in.erase(0, head.consumed + framing.length);
  job.in = std::move(prev.in);
  job.conn = prev.conn;
  job.fd = prev.fd;
  job.served = prev.served + 1;
  job.last = job.served >= kKeepAliveMax || impl_->stop.load();
  job.req.remote_addr = prev.req.remote_addr;
  job.req.remote_port = prev.req.remote_port;
  return job;
}

void HttpServer::RunJob(Job job) {
  auto& m = *impl_;
  // One request after the other of the same connection, for as long as they come quickly.
  while (true) {
    auto res = std::make_shared<Response>();
    bool public_page = m.site.is_public && m.site.is_public(job.req);
    if (!CheckAccess(job.req, *res, m.token, m.loopback_port, &m.tickets, public_page)) {
      // The boundary to handler code and the libraries it uses, which may throw.
      try {
        m.site.handler(job.req, *res);
      } catch (...) {
        *res = Response();
        writeError(*res, 500, "internal server error");
      }
    }
    StreamStart start = std::move(res->stream_start);
    if (res->status < 0) res->status = 200;
    if (res->status >= 400 && !res->content_provider && !start) FillEmptyError(*res);
    Posted p;
    p.conn = job.conn;
    p.close = ClosesAfter(job.req, job.last);
    p.served = job.served;
    if (start) {
      auto state = std::make_shared<StreamConn::State>();
      state->core = m.core;
      state->conn = job.conn;
      p.stream = true;
      p.close = true;  // the connection ends with the stream
      p.stream_state = state;
      p.bytes = wire::ResponseHead(job.req, *res, false, std::nullopt);
      if (!m.core->Post(std::move(p))) return;
      start(std::make_shared<StreamConn>(state));
      return;
    }
    const bool head = job.req.method == "HEAD";
    if (res->content_provider) {
      p.bytes = wire::ResponseHead(job.req, *res, p.close, res->content_length);
      if (!head && res->content_length > 0) {
        p.pull_length = res->content_length;
        p.pull = res;
      }
    } else {
      p.bytes = wire::ResponseHead(job.req, *res, p.close, res->body.size());
      if (!head) {
        p.bytes.reserve(p.bytes.size() + res->body.size());
        p.bytes += res->body;
      }
    }
    // A connection that stays open is answered from here; if its next request is already here
    // or follows soon, it is served on this thread too, without a trip through the loop.
    if (!p.close && !p.pull && !m.stop.load()) {
      p.bytes.erase(0, SendNow(job.fd, p.bytes));
      if (p.bytes.empty()) {
        if (auto next = Linger(job)) {
          job = std::move(*next);
          continue;
        }
      }
    }
    p.in = std::move(job.in);
    (void)m.core->Post(std::move(p));
    return;
  }
}

std::optional<HttpServer::Job> HttpServer::Linger(Job& prev) {
  auto& m = *impl_;
  // Requests that came with the last one go first, in the order they were sent.
  if (auto next = TakeSimpleRequest(prev)) return next;
  if (!prev.in.empty()) return std::nullopt;  // a request the loop must read or refuse
  const auto until = Clock::now() + kLinger;
  while (Clock::now() < until && !m.stop.load()) {
    {
      // Another connection's request is waiting: this thread is needed there.
      std::lock_guard lock(m.jobs_mu);
      if (!m.jobs.empty() || m.jobs_closed) return std::nullopt;
    }
    pollfd pfd{prev.fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(kLingerSlice.count()));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0) continue;
    char buf[kReadBytes];
    ssize_t n = ::recv(prev.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;  // the loop sees the end or the error itself
    prev.in.append(buf, static_cast<size_t>(n));
    if (auto next = TakeSimpleRequest(prev)) return next;
    // Anything but the start of a plain request goes back to the loop with its bytes.
    if (prev.in.size() > kReadBytes) return std::nullopt;
  }
  return std::nullopt;
}

// ---- Event loop ----

void HttpServer::EventLoop() {
  auto& m = *impl_;
  epoll_event evs[256];
  m.next_sweep = Clock::now() + kSweepEvery;
  while (!m.stop.load()) {
    // With no connection and the listener watched there is nothing to sweep: an idle daemon
    // sleeps until a client or a wake-up comes.
    bool idle = m.conns.empty() && !m.accept_paused;
    int timeout = idle ? -1 : static_cast<int>(kSweepEvery.count());
    int n = ::epoll_wait(m.epoll_fd.Get(), evs, 256, timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == kListenId) {
        Accept();
      } else if (id == kWakeId) {
        uint64_t v;
        (void)!::read(m.core->wake.Get(), &v, sizeof v);
      } else {
        OnEvent(id, evs[i].events);
      }
    }
    TakePosted();
    if (Clock::now() >= m.next_sweep) {
      Sweep();
      m.next_sweep = Clock::now() + kSweepEvery;
    }
  }
  Drain();
}

void HttpServer::Accept() {
  auto& m = *impl_;
  while (true) {
    int fd = ::accept4(m.listen_fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the pending connection keeps the listener readable, so stop
        // watching it until the next sweep instead of spinning; the backlog holds the rest.
        ::epoll_ctl(m.epoll_fd.Get(), EPOLL_CTL_DEL, m.listen_fd.Get(), nullptr);
        m.accept_paused = true;
      }
      return;
    }
    base::Fd sock(fd);
    if (m.conns.size() >= m.max_conns && !MakeRoom()) continue;  // closes the newcomer
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Conn>();
    c->fd = std::move(sock);
    c->id = m.next_id++;
    c->deadline = Clock::now() + impl_->head_time;
    c->waiting_since = Clock::now();
    epoll_event ev{};
    c->events = EPOLLIN | EPOLLRDHUP;
    ev.events = c->events;
    ev.data.u64 = c->id;
    if (::epoll_ctl(m.epoll_fd.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    m.conns.emplace(c->id, std::move(c));
    ++m.open_conns;
  }
}

bool HttpServer::MakeRoom() {
  auto& m = *impl_;
  // The client the loop has waited on longest: an idle keep-alive connection or a slow sender.
  // Connections being answered or streaming are never pushed out.
  uint64_t oldest = 0;
  Clock::time_point since = Clock::time_point::max();
  for (const auto& [id, c] : m.conns) {
    if ((c->phase == Conn::kHead || c->phase == Conn::kBody) && c->waiting_since < since) {
      oldest = id;
      since = c->waiting_since;
    }
  }
  if (oldest == 0) return false;
  Close(oldest);
  return true;
}

size_t HttpServer::ReadCap(const Conn& c) const {
  if (c.phase == Conn::kBody) {
    return c.chunked ? kChunkedBuffer : c.body_need + wire::kMaxHeaderBytes;
  }
  return wire::kMaxHeaderBytes + kReadBytes;
}

void HttpServer::Watch(Conn& c) {
  uint32_t want = 0;
  if (!c.peer_closed) want |= EPOLLRDHUP;
  // A full buffer is not read until the parser has taken from it: with level-triggered epoll,
  // leaving EPOLLIN on would wake the loop for the same bytes again and again.
  if (!c.peer_closed && (c.phase == Conn::kHead || c.phase == Conn::kBody) &&
      c.in.size() < ReadCap(c)) {
    want |= EPOLLIN;
  }
  if (c.phase == Conn::kDraining) want |= EPOLLIN;
  if (c.sent < c.out.size() || c.pull) want |= EPOLLOUT;
  if (c.phase == Conn::kHandling) {
    // The worker owns the socket: the loop neither reads it nor reacts to its hang-up.
    if (c.watched) ::epoll_ctl(impl_->epoll_fd.Get(), EPOLL_CTL_DEL, c.fd.Get(), nullptr);
    c.watched = false;
    return;
  }
  if (c.watched && want == c.events) return;
  c.events = want;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  ::epoll_ctl(impl_->epoll_fd.Get(), c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd.Get(), &ev);
  c.watched = true;
}

void HttpServer::Close(uint64_t id) {
  auto& m = *impl_;
  auto it = m.conns.find(id);
  if (it == m.conns.end()) return;
  if (it->second->stream) it->second->stream->open = false;
  if (it->second->watched)
    ::epoll_ctl(m.epoll_fd.Get(), EPOLL_CTL_DEL, it->second->fd.Get(), nullptr);
  m.conns.erase(it);
  --m.open_conns;
}

void HttpServer::OnEvent(uint64_t id, uint32_t events) {
  auto it = impl_->conns.find(id);
  if (it == impl_->conns.end()) return;
  Conn& c = *it->second;
  if (events & (EPOLLERR | EPOLLHUP)) return Close(id);
  if (c.phase == Conn::kDraining) {
    // Only waits for the client's end (or the deadline); what it sends is thrown away.
    char buf[kReadBytes];
    while (true) {
      ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return Close(id);
    }
  }
  if (events & (EPOLLIN | EPOLLRDHUP)) {
    ReadResult r = ReadIn(c);
    if (r == ReadResult::kError) return Close(id);
    bool reading = c.phase == Conn::kHead || c.phase == Conn::kBody;
    if (reading && !Advance(c)) return Close(id);
    if (r == ReadResult::kEof || (events & EPOLLRDHUP)) {
      // A client that stopped sending before its request was whole, or that hung up on a
      // stream, is gone; one that only finished sending still gets its answers, every
      // pipelined one included (Flush closes once no whole request is left).
      if (c.phase == Conn::kHead || c.phase == Conn::kBody || c.phase == Conn::kStreaming) {
        return Close(id);
      }
      c.peer_closed = true;
      Watch(c);
    }
  }
  if (events & EPOLLOUT) {
    if (!Flush(c)) return Close(id);
  }
}

HttpServer::ReadResult HttpServer::ReadIn(Conn& c) {
  char buf[kReadBytes];
  // Never hold more than the parser can take: a head's worth, a length body and the next
  // head, or a few reads of a chunked body, which is decoded as it comes.
  const size_t cap = ReadCap(c);
  while (c.in.size() < cap) {
    ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return ReadResult::kEof;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::kOk : ReadResult::kError;
  }
  return ReadResult::kOk;
}

bool HttpServer::Advance(Conn& c) {
  if (c.phase == Conn::kHead) {
    // The reader resumes where the last bytes left it; the request it fills is kept with it.
    auto head = c.head_reader.Feed(c.in, c.req);
    if (head.kind == wire::HeadResult::kIncomplete) return Flush(c);
    if (head.kind == wire::HeadResult::kRefused) return Refuse(c, head.status, head.message);
    c.in.erase(0, head.consumed);
    c.head_reader = wire::HeadReader();
    if (auto refused = CheckRequestHead(c.req)) {
      return Refuse(c, refused->status, refused->message);
    }
    auto framing = wire::BodyFraming(c.req);
    if (framing.kind == wire::Framing::kRefused) {
      return Refuse(c, framing.status, framing.message);
    }
    // Route, method and token are known before a byte of the body is read.
    Response refused;
    if (BodyRefused(c.req, framing, refused)) return RefuseWith(c, refused);
    c.chunked = framing.kind == wire::Framing::kChunked;
    c.chunked_reader = wire::ChunkedReader();
    c.body_need = framing.length;
    if (base::ToLower(c.req.get_header_value("Expect")) == "100-continue") {
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    c.phase = Conn::kBody;
    c.deadline = Clock::now() + impl_->body_time;
  }
  if (c.phase == Conn::kBody) {
    if (c.chunked) {
      auto body = c.chunked_reader.Feed(c.in, c.req.body);
      // Decoded bytes leave the buffer at once, so the next read has room.
      c.in.erase(0, body.consumed);
      if (body.kind == wire::ChunkResult::kRefused) return Refuse(c, body.status, body.message);
      if (body.kind == wire::ChunkResult::kIncomplete) return Flush(c);
    } else {
      if (c.in.size() < c.body_need) return Flush(c);
      c.req.body = c.in.substr(0, c.body_need);
      c.in.erase(0, c.body_need);
    }
    Dispatch(c);
  }
  return Flush(c);
}

void HttpServer::Dispatch(Conn& c) {
  auto& m = *impl_;
  c.phase = Conn::kHandling;
  c.deadline = Clock::time_point::max();
  ++c.served;
  if (c.remote_port < 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(c.fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      char ip[INET6_ADDRSTRLEN] = {};
      if (ss.ss_family == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &s6->sin6_addr, ip, sizeof ip);
        c.remote_port = ntohs(s6->sin6_port);
      } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &s4->sin_addr, ip, sizeof ip);
        c.remote_port = ntohs(s4->sin_port);
      }
      c.remote_addr = ip;
    }
  }
  c.req.remote_addr = c.remote_addr;
  c.req.remote_port = c.remote_port;
  Job job;
  job.conn = c.id;
  job.fd = c.fd.Get();
  job.req = std::move(c.req);
  c.req = Request();
  // The job owns the bytes after the request until it hands the connection back.
  job.in = std::move(c.in);
  c.in.clear();
  job.served = c.served;
  job.last = c.served >= kKeepAliveMax || m.stop.load();
  Watch(c);  // before the worker may touch the socket
  {
    std::lock_guard lock(m.jobs_mu);
    m.jobs.push_back(std::move(job));
  }
  m.jobs_cv.notify_one();
}

bool HttpServer::Refuse(Conn& c, int status, const std::string& message) {
  Response res;
  writeError(res, status, message);
  return RefuseWith(c, res);
}

bool HttpServer::RefuseWith(Conn& c, Response& res) {
  // Whatever follows on the connection cannot be told apart from the refused request's body.
  c.out += wire::ResponseHead(c.req, res, true, res.body.size()) + res.body;
  c.in.clear();
  c.phase = Conn::kWriting;
  c.close_after = true;
  // The client may still be sending the refused body: closing with it unread would reset the
  // connection, and the client could lose the answer before reading it.
  c.drain_first = true;
  c.deadline = Clock::now() + impl_->head_time;
  return Flush(c);
}

void HttpServer::TakePosted() {
  auto& m = *impl_;
  std::vector<Posted> posted;
  {
    std::lock_guard lock(m.core->mu);
    posted.swap(m.core->posted);
  }
  for (auto& p : posted) {
    auto it = m.conns.find(p.conn);
    if (it == m.conns.end()) {
      if (p.stream_state) p.stream_state->open = false;
      continue;
    }
    Conn& c = *it->second;
    if (p.kind == Posted::kAnswer) {
      // The worker owned the unread bytes; the loop had none meanwhile.
      c.in = std::move(p.in);
      if (p.served > 0) c.served = p.served;
      if (c.out.empty()) {
        c.out = std::move(p.bytes);
        c.sent = 0;
      } else {
        c.out += p.bytes;
      }
      c.close_after = c.close_after || p.close;
      c.pull = std::move(p.pull);
      c.pull_off = 0;
      c.pull_length = p.pull_length;
      if (p.stream) {
        c.phase = Conn::kStreaming;
        c.stream = std::move(p.stream_state);
      } else {
        c.phase = Conn::kWriting;
        c.deadline = Clock::now() + impl_->body_time;
      }
    } else if (c.phase == Conn::kStreaming) {
      c.out += p.kind == Posted::kChunk ? p.bytes : std::string(wire::kEndChunk);
      if (p.kind == Posted::kFinish) c.phase = Conn::kWriting;
      if (c.out.size() - c.sent > kMaxQueuedBytes) {
        Close(p.conn);
        continue;
      }
    }
    if (!Flush(c)) Close(p.conn);
  }
}

bool HttpServer::Pull(Conn& c) {
  if (!c.pull || c.out.size() - c.sent >= kPullBytes) return true;
  if (c.pull_off >= c.pull_length) {
    c.pull.reset();
    return true;
  }
  bool ok = true;
  DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    c.out.append(d, n);
    return true;
  };
  size_t before = c.out.size();
  ok = c.pull->content_provider(c.pull_off, std::min(kPullBytes, c.pull_length - c.pull_off), sink);
  size_t got = c.out.size() - before;
  if (!ok || got == 0) return false;  // the file shrank: the promised length cannot be kept
  c.pull_off += got;
  if (c.pull_off >= c.pull_length) c.pull.reset();
  return true;
}

bool HttpServer::Flush(Conn& c) {
  while (true) {
    if (!Pull(c)) return false;
    if (c.sent >= c.out.size()) break;
    ssize_t n = ::send(c.fd.Get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    c.sent += static_cast<size_t>(n);
    // A reader that takes nothing for as long as a body may take is dropped.
    if (c.phase == Conn::kWriting) c.deadline = Clock::now() + impl_->body_time;
  }
  if (c.sent >= c.out.size()) {
    c.out.clear();
    c.sent = 0;
  } else if (c.sent > (1 << 20)) {
    c.out.erase(0, c.sent);
    c.sent = 0;
  }
  if (c.phase == Conn::kWriting && c.out.empty() && !c.pull) {
    if (c.close_after && c.drain_first && !c.peer_closed) {
      ::shutdown(c.fd.Get(), SHUT_WR);
      c.phase = Conn::kDraining;
      c.deadline = Clock::now() + kDrainTime;
      Watch(c);
      return true;
    }
    if (c.close_after) return false;
    // The answer is out: wait for the next request, which may already be here.
    c.phase = Conn::kHead;
    c.deadline = Clock::now() + impl_->head_time;
    c.waiting_since = Clock::now();
    if (!c.in.empty()) return Advance(c);
    // A client that sent everything it will gets no more answers.
    if (c.peer_closed) return false;
    Watch(c);
    return true;
  }
  if (c.phase == Conn::kHead && c.peer_closed && c.out.empty()) return false;
  Watch(c);
  return true;
}

void HttpServer::Sweep() {
  auto& m = *impl_;
  auto now = Clock::now();
  std::vector<uint64_t> late;
  for (auto& [id, c] : m.conns) {
    if (c->deadline <= now) late.push_back(id);
  }
  for (uint64_t id : late) Close(id);
  if (m.accept_paused) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    if (::epoll_ctl(m.epoll_fd.Get(), EPOLL_CTL_ADD, m.listen_fd.Get(), &ev) == 0) {
      m.accept_paused = false;
    }
  }
}

void HttpServer::Drain() {
  auto& m = *impl_;
  {
    std::lock_guard lock(m.core->mu);
    m.core->stopped = true;
  }
  // Open streams end properly; everything else is cut, except sockets a worker is using,
  // which are closed once the workers are joined.
  for (auto& [id, c] : m.conns) {
    if (c->phase == Conn::kHandling) m.worker_owned.push_back(std::move(c->fd));
    if (c->stream) c->stream->open = false;
    if (c->phase == Conn::kStreaming) {
      c->out += wire::kEndChunk;
      (void)::send(c->fd.Get(), c->out.data() + c->sent, c->out.size() - c->sent,
                   MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  m.conns.clear();
  m.open_conns = 0;
}

}  // namespace vantor::web
