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
constexpr auto kLingerSlice = std::chrono::milliseconds(1);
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
  // kAnswer: what a worker that served the connection itself read after its last answer, and
  // how many requests the connection has had.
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

namespace {

// The response a worker is running a handler for, and where StartStream leaves its callback.
thread_local Response* tl_response = nullptr;
thread_local StreamStart* tl_stream_start = nullptr;

}  // namespace

void StartStream(Response& res, StreamStart start) {
  if (tl_response == &res && tl_stream_start != nullptr) *tl_stream_start = std::move(start);
}

struct HttpServer::Conn {
  enum Phase { kHead, kBody, kHandling, kWriting, kStreaming };
  base::Fd fd;
  uint64_t id = 0;
  Phase phase = kHead;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  size_t sent = 0;
  uint32_t events = 0;  // what epoll watches now
  bool watched = true;  // in the epoll set; not while a worker owns the connection
  std::string remote_addr;
  int remote_port = -1;
  bool close_after = false;  // close once `out` is sent
  bool peer_closed = false;  // the client sent everything it will send
  int served = 0;
  Request req;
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
  int served = 0;     // requests on the connection, this one included
  bool last = false;  // the connection closes after this answer
};

struct HttpServer::Impl {
  base::Fd listen_fd;
  base::Fd epoll_fd;
  std::shared_ptr<Core> core = std::make_shared<Core>();
  Handler handler;
  std::shared_ptr<StopSignal> streams_stop;
  int loopback_port = 0;
  bool loopback = false;
  std::string token;  // set before serving, read-only afterwards
  Clock::duration head_time = std::chrono::seconds(5);
  Clock::duration body_time = std::chrono::seconds(30);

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

void HttpServer::Serve(Handler handler, std::shared_ptr<StopSignal> streams) {
  auto& m = *impl_;
  m.streams_stop = std::move(streams);
  m.handler = std::move(handler);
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
    RunJob(job);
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

std::optional<HttpServer::Job> HttpServer::TakeSimpleRequest(std::string& in) {
  // Only a whole, plain request is taken here: anything that needs a refusal, an interim
  // answer or more reading is left in `in` for the loop.
  Job job;
  auto head = wire::ParseHead(in, job.req);
  if (head.kind != wire::HeadResult::kDone || CheckRequestHead(job.req)) return std::nullopt;
  if (job.req.has_header("Expect") || job.req.has_header("Transfer-Encoding")) return std::nullopt;
  size_t need = 0;
  if (job.req.has_header("Content-Length")) {
    std::string text = job.req.get_header_value("Content-Length");
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), need);
    if (ec != std::errc() || p != text.data() + text.size() || need > wire::kMaxBodyBytes) {
      return std::nullopt;
    }
  }
  if (in.size() < head.consumed + need) return std::nullopt;
  job.req.body = in.substr(head.consumed, need);
  in.erase(0, head.consumed + need);
  return job;
}

void HttpServer::RunJob(Job& job) {
  auto& m = *impl_;
  auto res = std::make_shared<Response>();
  StreamStart start;
  if (!CheckAccess(job.req, *res, m.token, m.loopback_port)) {
    tl_response = res.get();
    tl_stream_start = &start;
    // The boundary to handler code and the libraries it uses, which may throw.
    try {
      m.handler(job.req, *res);
    } catch (...) {
      *res = Response();
      writeError(*res, 500, "internal server error");
      start = nullptr;
    }
    tl_response = nullptr;
    tl_stream_start = nullptr;
  }
  if (res->status < 0) res->status = 200;
  if (res->status >= 400 && !res->content_provider && !start) FillEmptyError(*res);
  Posted p;
  p.conn = job.conn;
  p.close = ClosesAfter(job.req, job.last);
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
  // A connection that stays open is answered from here; if its next request follows soon, it
  // is served on this thread too, without a trip through the loop.
  if (!p.close && !p.pull && !m.stop.load()) {
    p.bytes.erase(0, SendNow(job.fd, p.bytes));
    if (p.bytes.empty()) {
      p.served = job.served;
      if (auto next = Linger(job, p.in)) {
        // At most kKeepAliveMax deep: the last request of a connection closes it.
        res.reset();
        job = std::move(*next);
        return RunJob(job);
      }
    }
  }
  (void)m.core->Post(std::move(p));
}

std::optional<HttpServer::Job> HttpServer::Linger(const Job& prev, std::string& in) {
  auto& m = *impl_;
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
    in.append(buf, static_cast<size_t>(n));
    if (auto next = TakeSimpleRequest(in)) {
      next->conn = prev.conn;
      next->fd = prev.fd;
      next->served = prev.served + 1;
      next->last = next->served >= kKeepAliveMax || m.stop.load();
      next->req.remote_addr = prev.req.remote_addr;
      next->req.remote_port = prev.req.remote_port;
      return next;
    }
    if (in.size() > wire::kMaxHeaderBytes) return std::nullopt;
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
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Conn>();
    c->fd = base::Fd(fd);
    c->id = m.next_id++;
    c->deadline = Clock::now() + impl_->head_time;
    epoll_event ev{};
    c->events = EPOLLIN | EPOLLRDHUP;
    ev.events = c->events;
    ev.data.u64 = c->id;
    if (::epoll_ctl(m.epoll_fd.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    m.conns.emplace(c->id, std::move(c));
    ++m.open_conns;
  }
}

void HttpServer::Watch(Conn& c) {
  uint32_t want = 0;
  if (!c.peer_closed) want |= EPOLLRDHUP;
  if (!c.peer_closed && (c.phase == Conn::kHead || c.phase == Conn::kBody)) want |= EPOLLIN;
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
  if (events & (EPOLLIN | EPOLLRDHUP)) {
    ReadResult r = ReadIn(c);
    if (r == ReadResult::kError) return Close(id);
    bool reading = c.phase == Conn::kHead || c.phase == Conn::kBody;
    if (reading && !Advance(c)) return Close(id);
    if (r == ReadResult::kEof || (events & EPOLLRDHUP)) {
      // A client that stopped sending before its request was whole, or that hung up on a
      // stream, is gone; one that only finished sending still gets its answer.
      if (c.phase == Conn::kHead || c.phase == Conn::kBody || c.phase == Conn::kStreaming) {
        return Close(id);
      }
      c.peer_closed = true;
      c.close_after = true;
      Watch(c);
    }
  }
  if (events & EPOLLOUT) {
    if (!Flush(c)) return Close(id);
  }
}

HttpServer::ReadResult HttpServer::ReadIn(Conn& c) {
  char buf[kReadBytes];
  // Never hold more than a head's worth, or a head and a body's; the parser refuses beyond.
  const size_t cap = c.phase == Conn::kHead ? wire::kMaxHeaderBytes + kReadBytes
                                            : wire::kMaxBodyBytes + wire::kMaxHeaderBytes;
  while (c.in.size() <= cap) {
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
    c.req = Request();
    auto head = wire::ParseHead(c.in, c.req);
    if (head.kind == wire::HeadResult::kIncomplete) return true;
    if (head.kind == wire::HeadResult::kRefused) return Refuse(c, head.status, head.message);
    c.in.erase(0, head.consumed);
    if (auto refused = CheckRequestHead(c.req)) {
      return Refuse(c, refused->status, refused->message);
    }
    c.chunked = base::ToLower(c.req.get_header_value("Transfer-Encoding")).find("chunked") !=
                std::string::npos;
    c.body_need = 0;
    if (!c.chunked && c.req.has_header("Content-Length")) {
      std::string text = c.req.get_header_value("Content-Length");
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), c.body_need);
      if (ec != std::errc() || p != text.data() + text.size()) {
        return Refuse(c, 400, "bad request");
      }
      if (c.body_need > wire::kMaxBodyBytes) return Refuse(c, 413, "request body too large");
    }
    if (base::ToLower(c.req.get_header_value("Expect")) == "100-continue") {
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    c.phase = Conn::kBody;
    c.deadline = Clock::now() + impl_->body_time;
  }
  if (c.phase == Conn::kBody) {
    if (c.chunked) {
      auto body = wire::DecodeChunked(c.in, c.req.body);
      if (body.kind == wire::ChunkResult::kIncomplete) return Flush(c);
      if (body.kind == wire::ChunkResult::kRefused) return Refuse(c, body.status, body.message);
      c.in.erase(0, body.consumed);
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
  c.out += wire::ResponseHead(c.req, res, true, res.body.size()) + res.body;
  c.in.clear();
  c.phase = Conn::kWriting;
  c.close_after = true;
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
      c.in += p.in;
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
    if (c.close_after) return false;
    // The answer is out: wait for the next request, which may already be here.
    c.phase = Conn::kHead;
    c.deadline = Clock::now() + impl_->head_time;
    Watch(c);
    if (!c.in.empty()) return Advance(c);
    return true;
  }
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
