/*
 * Checks whether a service is ready over the network. DialOnce makes one TCP connect with a time
 * bound. waitPort repeats that connect at a fixed pause and can run a PortCheck on top of it.
 * httpProbe makes one GET and turns the reply's status into a Status, and awaitHttpReady repeats
 * httpProbe while the connection is refused. Each loop stops when the caller's context ends,
 * either through its wake descriptor in poll or through ctx.SleepFor.
 */
#include "runner/probes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/strings.h"
#include "fetch/transfer.h"

namespace vantor::runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAttemptLimit = std::chrono::milliseconds(500);
constexpr auto kAttemptPause = std::chrono::milliseconds(300);
// A server that has not bound yet is asked again soon, then less often.
constexpr auto kFirstProbePause = std::chrono::milliseconds(10);
constexpr auto kLastProbePause = std::chrono::milliseconds(200);

std::string DialAddress(const std::string& host, int port) {
  // A host that holds a colon is an IPv6 literal and is bracketed, so "::1" and 8080 give
  // "[::1]:8080"; DialOnce uses the result only in its error messages.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// One non-blocking connect bounded by kAttemptLimit and ctx.
base::Status DialOnce(const base::Context& ctx, const std::string& host, int port) {
  std::string addr = DialAddress(host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Only the first address returned is tried; AI_NUMERICSERV keeps the port from being looked up
  // as a service name.
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return base::Fail("dial tcp " + addr + ": " + base::ToLower(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  base::Fd sock(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return base::Fail(base::Error::Errno("dial tcp " + addr, errno));
  // A loopback connect can complete at once; otherwise EINPROGRESS means the result arrives later,
  // when the socket becomes writable.
  if (::connect(sock.Get(), res->ai_addr, res->ai_addrlen) == 0) return base::Ok();
  if (errno != EINPROGRESS) return base::Fail(base::Error::Errno("dial tcp " + addr, errno));

  auto deadline = Clock::now() + kAttemptLimit;
  while (true) {
    // Rounding up turns a remainder under a millisecond, say 0.4 ms, into a 1 ms wait instead of
    // an early timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail("dial tcp " + addr + ": i/o timeout");
    pollfd fds[2] = {{sock.Get(), POLLOUT, 0}, {ctx.WakeFd(), POLLIN, 0}};
    // The context's wake descriptor is polled only when it exists, so cancellation can interrupt
    // the wait; EINTR simply loops again.
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, ctx.PollTimeoutMs(static_cast<int>(left)));
    if (n < 0 && errno != EINTR) return base::Fail(base::Error::Errno("poll", errno));
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (n > 0 && fds[0].revents) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(sock.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return base::Fail(base::Error::Errno("dial tcp " + addr, err));
  return base::Ok();
}

}  // namespace

base::Status waitPort(const base::Context& ctx, const std::string& host, int port,
                      std::chrono::milliseconds timeout, const PortCheck& accept) {
  auto deadline = Clock::now() + timeout;
  // A port that answers for someone else says more than a deadline that then passes.
  base::Error refused;
  // When the wait ends early, a refusal from the PortCheck is reported in preference to the
  // context's error.
  auto ended = [&] { return base::Fail(refused.Empty() ? ctx.Err() : refused); };
  while (true) {
    auto st = DialOnce(ctx, host, port);
    // accept runs only after a connection succeeded; its error replaces the dial's error and is
    // kept for ended().
    if (st && accept) {
      st = accept();
      refused = st ? base::Error() : st.error();
    }
    if (st) return base::Ok();
    if (ctx.Done()) return ended();
    // Past the deadline the last attempt's own error is returned, so a zero timeout gives exactly
    // one attempt.
    if (Clock::now() >= deadline) return st;
    if (!ctx.SleepFor(kAttemptPause)) return ended();
  }
}

base::Status httpProbe(const base::Context& ctx, const std::string& url,
                       std::chrono::milliseconds timeout) {
  if (url.empty()) return base::Fail("probe url missing");
  if (auto st = fetch::GlobalInit(); !st) return st;
  fetch::Transfer t(url, timeout);
  if (!t.Valid()) return base::Fail("probe: curl init failed");
  // The body is never read: the answer is complete once its status is known.
  bool body_started = false;
  // Returning false from the body callback aborts the transfer at the first body bytes; that abort
  // surfaces as CURLE_WRITE_ERROR, which is turned back into success below.
  t.OnBody([&body_started](std::string_view) {
    body_started = true;
    return false;
  });
  fetch::Outcome out = t.Run(ctx);
  if (out.cancelled) return base::Fail(ctx.Err());
  if (out.multi_error != CURLM_OK) {
    return base::Fail("get " + base::Quote(url) + ": " + fetch::ErrorText(out.multi_error));
  }
  CURLcode rc = out.rc;
  if (rc == CURLE_WRITE_ERROR && body_started) rc = CURLE_OK;
  // A refused connection carries std::errc::connection_refused so that awaitHttpReady can tell it
  // apart from every other failure.
  if (rc == CURLE_COULDNT_CONNECT) {
    return base::Fail(base::Error::New("get " + base::Quote(url) + ": " + t.Detail(rc),
                                       std::errc::connection_refused));
  }
  if (rc != CURLE_OK) return base::Fail("get " + base::Quote(url) + ": " + t.Detail(rc));
  long code = t.Code();
  if (code >= 200 && code <= 299) return base::Ok();
  // The status line without its protocol word: "503 Service Unavailable".
  std::string_view line = t.StatusLine();
  auto sp = line.find(' ');
  // From "HTTP/1.1 503 Service Unavailable" the text after the first space is kept; with no space,
  // or nothing after it, only the numeric code is reported.
  std::string_view rest = sp == std::string_view::npos ? "" : base::TrimSpace(line.substr(sp + 1));
  return base::Fail(rest.empty() ? std::to_string(code) : std::string(rest));
}

base::Status awaitHttpReady(const base::Context& ctx, const std::string& url,
                            std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto pause = kFirstProbePause;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Each probe gets what is left of the overall limit, at least 1 ms, so its own limit is never
    // zero or negative.
    auto st = httpProbe(ctx, url, std::max(left, std::chrono::milliseconds(1)));
    // Any answer is the server's word; only a port nobody listens on yet is worth asking again.
    if (st || !st.error().Is(std::errc::connection_refused) || ctx.Done()) return st;
    // A retry that could not start before the deadline is skipped, and the refused error is
    // returned.
    if (Clock::now() + pause >= deadline) return st;
    if (!ctx.SleepFor(pause)) return base::Fail(ctx.Err());
    // Pauses run 10, 20, 40, 80 and 160 ms, then 200 ms for each later retry.
    pause = std::min(pause * 2, kLastProbePause);
  }
}

}  // namespace vantor::runner
