#include "runner/probes.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/strings.h"

namespace vantor::runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAttemptLimit = std::chrono::milliseconds(500);
constexpr auto kAttemptPause = std::chrono::milliseconds(300);

std::string DialAddress(const std::string& host, int port) {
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
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return base::Fail("dial tcp " + addr + ": " + base::ToLower(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  base::Fd sock(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return base::Fail(base::Error::Errno("dial tcp " + addr, errno));
  if (::connect(sock.Get(), res->ai_addr, res->ai_addrlen) == 0) return base::Ok();
  if (errno != EINPROGRESS) return base::Fail(base::Error::Errno("dial tcp " + addr, errno));

  auto deadline = Clock::now() + kAttemptLimit;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail("dial tcp " + addr + ": i/o timeout");
    pollfd fds[2] = {{sock.Get(), POLLOUT, 0}, {ctx.WakeFd(), POLLIN, 0}};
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

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// What one probe request learns through libcurl's callbacks.
struct Exchange {
  std::string status_line;    // of the last response seen (redirects included)
  bool body_started = false;  // the body is never read: the transfer stops at its first byte
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    ex->status_line = std::string(base::TrimSpace(rest));
  }
  return size * n;
}

size_t OnBody(char*, size_t, size_t, void* user) {
  static_cast<Exchange*>(user)->body_started = true;
  return 0;  // abort: the answer is complete once its status is known
}

std::string CurlText(CURLcode rc, const char* buf) {
  std::string msg = buf && *buf ? buf : curl_easy_strerror(rc);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

}  // namespace

base::Status GlobalInit() {
  // Once, on the first probe: initialising libcurl and its TLS library costs the daemon about
  // 2 MiB of resident memory, which a daemon without HTTP probes never needs.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return base::Fail("curl init: " + CurlText(rc, nullptr));
  return base::Ok();
}

base::Status waitPort(const base::Context& ctx, const std::string& host, int port,
                      std::chrono::milliseconds timeout, const PortCheck& accept) {
  auto deadline = Clock::now() + timeout;
  // A port that answers for someone else says more than a deadline that then passes.
  base::Error refused;
  auto ended = [&] { return base::Fail(refused.Empty() ? ctx.Err() : refused); };
  while (true) {
    auto st = DialOnce(ctx, host, port);
    if (st && accept) {
      st = accept();
      refused = st ? base::Error() : st.error();
    }
    if (st) return base::Ok();
    if (ctx.Done()) return ended();
    if (Clock::now() >= deadline) return st;
    if (!ctx.SleepFor(kAttemptPause)) return ended();
  }
}

base::Status httpProbe(const base::Context& ctx, const std::string& url,
                       std::chrono::milliseconds timeout) {
  if (url.empty()) return base::Fail("probe url missing");
  if (auto st = GlobalInit(); !st) return st;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::Fail("probe: curl init failed");
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_multi_add_handle(multi.get(), e);

  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      curl_multi_remove_handle(multi.get(), e);
      return base::Fail(ctx.Err());
    }
    // The context's wake fd lets a cancellation end the wait at once.
    curl_waitfd wake{ctx.WakeFd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi.get(), wake.fd >= 0 ? &wake : nullptr, wake.fd >= 0 ? 1 : 0,
                    ctx.PollTimeoutMs(1000), nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);
  if (rc == CURLE_WRITE_ERROR && ex.body_started) rc = CURLE_OK;
  if (rc != CURLE_OK) return base::Fail("get " + base::Quote(url) + ": " + CurlText(rc, errbuf));
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code <= 299) return base::Ok();
  return base::Fail(ex.status_line.empty() ? std::to_string(code) : ex.status_line);
}

}  // namespace vantor::runner
