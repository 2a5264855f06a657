/*
 * Implements the daemon client over raw non-blocking TCP sockets. Connect turns the address into a
 * socket held in conn_, trying IPv4 and IPv6 literals before getaddrinfo. Exchange sends a
 * request, and ExchangeOnce feeds the received bytes to a ResponseReader and passes each decoded
 * body piece to a callback. Get and Post gather the pieces into a Reply; the Text and Json forms
 * add status checks and parsing on top, and Stream hands pieces to its caller until it stops. The
 * connection is kept for the next request unless the answer ends it or an exchange fails or is cut
 * short.
 */
#include "ctl/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "ctl/response.h"

namespace vantor::ctl {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{2000};
constexpr milliseconds kPortProbeTimeout{500};
// The daemon answers from memory; a request this slow means it is stuck.
constexpr milliseconds kRequestTimeout{30000};
// Event streams send a ping every half second; this much silence means the daemon is gone.
constexpr milliseconds kStreamSilence{15000};

// Every connection failure carries connection_refused, so callers can tell an absent daemon apart
// from other errors.
base::Error Unreachable(const std::string& addr, const std::string& why) {
  return base::Error::New(addr + ": " + why, std::errc::connection_refused);
}

// Host and port of "host:port", "[v6]:port" or ":port" (the loopback address then).
bool SplitAddr(const std::string& addr, std::string& host, std::string& port) {
  // The last colon is used, so colons inside an IPv6 literal stay in the host: "[::1]:8080" gives
  // host "::1" and port "8080", and ":9000" gives 127.0.0.1. With no colon, or an empty port as in
  // "host:", the result is false.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  return !port.empty();
}

// Waits until fd is ready for `events` or the time is up; false on timeout.
base::Result<bool> WaitReady(int fd, short events, milliseconds wait) {
  pollfd p{fd, events, 0};
  for (;;) {
    // A negative remaining time is clamped to zero, so poll only checks readiness; poll returns 0
    // on timeout.
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (n >= 0) return n > 0;
    // An interrupted poll is retried with the same wait; any other error is returned.
    if (errno != EINTR) return base::Fail(base::Error::Errno("poll", errno));
  }
}

base::Result<base::Fd> ConnectTo(const sockaddr* sa, socklen_t len,
                                 milliseconds timeout = kConnectTimeout) {
  // A non-blocking socket lets the connect be bounded by poll rather than the kernel's own
  // timeout.
  base::Fd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::Error::Errno("socket", errno));
  if (::connect(fd.Get(), sa, len) != 0) {
    // EINPROGRESS is the normal outcome of a non-blocking connect: writability marks completion,
    // and SO_ERROR then gives the result.
    if (errno != EINPROGRESS) return base::Fail(base::Error::Errno("connect", errno));
    auto ready = WaitReady(fd.Get(), POLLOUT, timeout);
    if (!ready) return base::Fail(ready.error());
    // A connect that does not finish within the timeout is reported as an ETIMEDOUT errno error.
    if (!*ready) return base::Fail(base::Error::Errno("connect", ETIMEDOUT));
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return base::Fail(base::Error::Errno("connect", err));
  }
  // TCP_NODELAY sends the small requests at once instead of holding them back; a failure to set it
  // is ignored.
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

base::Status SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Fail(base::Error::Errno("send", errno));
    // On EAGAIN, or when nothing was sent, the loop waits for writability until the shared
    // deadline.
    auto ready =
        WaitReady(fd, POLLOUT, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(base::Error::New("timed out", std::errc::timed_out));
  }
  return base::Ok();
}

// Transport errors pass through unchanged; any status other than 200 becomes an error built from
// the reply.
base::Result<std::string> BodyOf(base::Result<Reply> r) {
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail(ReplyError(*r));
  return std::move(r->body);
}

base::Result<nlohmann::json> JsonOf(base::Result<std::string> body) {
  if (!body) return base::Fail(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  // The parse runs with exceptions off, so malformed input is seen as a discarded value.
  if (j.is_discarded()) return base::Fail("daemon answered malformed json");
  return j;
}

}  // namespace

Http::Http(std::string addr, std::string token)
    : addr_(std::move(addr)), token_(std::move(token)) {}

std::string Http::BaseURL() const { return "http://" + addr_; }

base::Status Http::Connect() {
  std::string host, port;
  if (!SplitAddr(addr_, host, port)) return base::Fail(Unreachable(addr_, "not a HOST:PORT"));
  // Address literals need no resolver (and no resolver libraries loaded).
  int port_num = std::atoi(port.c_str());
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  // fd starts as a failure so that the single check after the branches covers every path.
  base::Result<base::Fd> fd = base::Fail("no address");
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port_num));
    fd = ConnectTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port_num));
    fd = ConnectTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return base::Fail(Unreachable(addr_, base::ToLower(gai_strerror(rc))));
    // Each resolved address is tried in order; the first that connects is kept, and otherwise fd
    // keeps the last failure.
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      fd = ConnectTo(ai->ai_addr, ai->ai_addrlen);
      if (fd) break;
    }
    ::freeaddrinfo(list);
  }
  if (!fd) {
    const std::string& msg = fd.error().Message();
    // Only the text after the first ": " is kept, so the error reads as the address followed by
    // the reason.
    return base::Fail(Unreachable(addr_, msg.substr(msg.find(": ") + 2)));
  }
  // Kept for later exchanges until an answer asks to close or an exchange fails.
  conn_ = std::move(*fd);
  return base::Ok();
}

base::Result<int> Http::ExchangeOnce(const char* method, std::string_view path,
                                     Clock::time_point deadline,
                                     const std::function<bool(int, std::string&)>& on_body,
                                     bool& nothing_read) {
  // Set before sending, so a failed send also counts as nothing read, which lets Exchange retry on
  // a fresh connection.
  nothing_read = true;
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + addr_ +
                    "\r\nUser-Agent: vantorctl\r\nAccept: */*\r\n";
  if (!token_.empty()) req += "Authorization: Bearer " + token_ + "\r\n";
  // A POST carries no body, and Content-Length 0 tells the server so.
  if (std::string_view(method) == "POST") req += "Content-Length: 0\r\n";
  req += "\r\n";
  VANTOR_TRY(SendAll(conn_.Get(), req, deadline));

  ResponseReader reader;
  std::string body;
  // Small enough to stay in the few stack pages already touched; the body is reserved whole.
  char buf[16 * 1024];
  while (!reader.Done()) {
    auto now = Clock::now();
    if (now >= deadline) return base::Fail(base::Error::New("timed out", std::errc::timed_out));
    // Each wait lasts at most kStreamSilence, so a connection silent for 15 s ends before a longer
    // or unbounded deadline.
    auto wait = std::min(std::chrono::duration_cast<milliseconds>(deadline - now), kStreamSilence);
    auto ready = WaitReady(conn_.Get(), POLLIN, wait);
    if (!ready) return base::Fail(ready.error());
    if (!*ready) {
      // If the deadline has not passed, the wait ended because of silence; that is reported
      // differently from the overall timeout.
      if (Clock::now() < deadline) return base::Fail("the daemon went silent");
      return base::Fail(base::Error::New("timed out", std::errc::timed_out));
    }
    ssize_t n = ::recv(conn_.Get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::Error::Errno("recv", errno));
    // On end of stream, End decides whether the answer so far is complete, and its error is
    // returned if not.
    if (n == 0) {
      VANTOR_TRY(reader.End());
      break;
    }
    nothing_read = false;
    VANTOR_TRY(reader.Feed(std::string_view(buf, static_cast<size_t>(n)), body));
    // Pieces are delivered only once the head is parsed, so the status passed along is known. body
    // is cleared after each call because the callback may have taken its bytes.
    if (!body.empty() && reader.HeadDone()) {
      bool go_on = on_body(reader.StatusCode(), body);
      body.clear();
      if (!go_on) {
        // Unread bytes of this answer would be mistaken for the next answer, so the connection is
        // dropped.
        conn_.Reset();  // the rest of the answer is not wanted
        return reader.StatusCode();
      }
    }
  }
  // The connection is kept only when the reader found the answer allows keep-alive.
  if (!reader.KeepAlive()) conn_.Reset();
  return reader.StatusCode();
}

base::Result<int> Http::Exchange(const char* method, std::string_view path,
                                 Clock::time_point deadline,
                                 const std::function<bool(int, std::string&)>& on_body) {
  // reused records whether a kept connection existed before this call; only then is a retry
  // considered.
  bool reused = static_cast<bool>(conn_);
  if (!reused) VANTOR_TRY(Connect());
  bool nothing_read = true;
  auto r = ExchangeOnce(method, path, deadline, on_body, nothing_read);
  // A retry happens only when a reused connection failed before any byte arrived. Otherwise the
  // result stands, and a failure drops the connection.
  if (r || !reused || !nothing_read) {
    if (!r) conn_.Reset();
    return r;
  }
  // The daemon closed the kept-alive connection before this request: once more on a new one.
  conn_.Reset();
  VANTOR_TRY(Connect());
  r = ExchangeOnce(method, path, deadline, on_body, nothing_read);
  if (!r) conn_.Reset();
  return r;
}

namespace {

// Gathers an answer's body; the first piece, most often the whole body, is taken, not copied.
void Gather(std::string& body, std::string& piece) {
  // Swapping moves the piece's buffer into body without a copy and leaves the piece empty.
  if (body.empty()) {
    body.swap(piece);
  } else {
    body.append(piece);
  }
}

}  // namespace

base::Result<Reply> Http::Get(std::string_view path) {
  Reply reply;
  // The 30 s bound is set once for the whole request, including the connect and a possible retry.
  auto status = Exchange("GET", path, Clock::now() + kRequestTimeout, [&](int, std::string& piece) {
    Gather(reply.body, piece);
    return true;
  });
  if (!status) return base::Fail(status.error());
  reply.status = *status;
  return reply;
}

base::Result<Reply> Http::Post(std::string_view path) {
  Reply reply;
  auto status =
      Exchange("POST", path, Clock::now() + kRequestTimeout, [&](int, std::string& piece) {
        Gather(reply.body, piece);
        return true;
      });
  if (!status) return base::Fail(status.error());
  reply.status = *status;
  return reply;
}

base::Result<std::string> Http::GetText(std::string_view path) { return BodyOf(Get(path)); }
base::Result<std::string> Http::PostText(std::string_view path) { return BodyOf(Post(path)); }
base::Result<nlohmann::json> Http::GetJson(std::string_view path) { return JsonOf(GetText(path)); }
base::Result<nlohmann::json> Http::PostJson(std::string_view path) {
  return JsonOf(PostText(path));
}

base::Status Http::Stream(std::string_view path, long timeout_ms,
                          const std::function<bool(std::string_view)>& on_data) {
  // A timeout of zero or less gives a deadline that never comes, but the 15 s silence limit still
  // applies.
  auto deadline =
      timeout_ms > 0 ? Clock::now() + milliseconds(timeout_ms) : Clock::time_point::max();
  std::string error_body;
  bool stopped = false;
  auto status = Exchange("GET", path, deadline, [&](int code, std::string& piece) {
    // The body of an answer other than 200 is collected as error text and never reaches on_data.
    if (code != 200) {
      error_body.append(piece);
      return true;
    }
    stopped = !on_data(piece);
    return !stopped;
  });
  // This is checked before the status: when on_data stops, the exchange returns normally, and that
  // counts as success.
  if (stopped) return base::Ok();
  if (!status) return base::Fail(status.error());
  if (*status != 200) return base::Fail(ReplyError(Reply{*status, error_body}));
  // A 200 stream that the server ends is an error, because a stream is expected to run until the
  // reader stops it.
  return base::Fail("the daemon ended the stream");
}

// Resolves the host the same way Connect does, but connects to the given port with a 500 ms bound;
// any failure gives false.
bool PortAccepts(const std::string& addr, int port) {
  std::string host, ignored;
  if (!SplitAddr(addr, host, ignored)) return false;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    return ConnectTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4, kPortProbeTimeout).has_value();
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    return ConnectTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6, kPortProbeTimeout).has_value();
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = list; ai && !ok; ai = ai->ai_next) {
    ok = ConnectTo(ai->ai_addr, ai->ai_addrlen, kPortProbeTimeout).has_value();
  }
  ::freeaddrinfo(list);
  return ok;
}

base::Error ReplyError(const Reply& r) {
  std::string text(base::TrimSpace(r.body));
  if (text.empty()) text = "HTTP " + std::to_string(r.status);
  // For example, a 403 with an empty body becomes "access refused: HTTP 403" carrying
  // permission_denied.
  if (r.status == 401 || r.status == 403) {
    return base::Error::New("access refused: " + text, std::errc::permission_denied);
  }
  return base::Error::New(text);
}

}  // namespace vantor::ctl
