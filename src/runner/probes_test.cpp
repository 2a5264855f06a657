/*
 * Tests the readiness probes against a local httplib server on a port the kernel chooses, and
 * against raw listening sockets. They cover status mapping, time limits, cancellation, refused
 * connections, retries before a late bind, and dialing over IPv4 and IPv6.
 */
#include "runner/probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/fd.h"
#include "fetch/transfer.h"
#include "runner/test_helpers.h"

namespace vantor::runner {
namespace {

using namespace std::chrono_literals;
using testing::UnusedPort;

class HttpProbe : public ::testing::Test {
 protected:
  // GlobalInit is asserted once for the whole suite, before any test makes a transfer.
  static void SetUpTestSuite() { ASSERT_TRUE(fetch::GlobalInit()); }
  void SetUp() override {
    svr_.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
    });
    svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Answers after about 3 s unless the fixture is stopping, so a probe cut short does not hold
      // up TearDown.
      for (int i = 0; i < 300 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
      res.status = 200;
    });
    svr_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/status/204");
    });
    // Binding before listening makes the port known to Url before the server thread starts; the
    // wait below ensures that requests find the server accepting.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
    ASSERT_TRUE(testing::WaitFor([&] { return svr_.is_running(); }));
  }
  void TearDown() override {
    // stopping_ is set before stop() so that a /slow handler still running leaves its loop and the
    // server thread can finish.
    stopping_ = true;
    svr_.stop();
  }
  std::string Url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }

  httplib::Server svr_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  // Declared last, the thread is destroyed, and so joined, before svr_ is.
  std::jthread thread_;
};

TEST_F(HttpProbe, StatusDecidesTheOutcome) {
  auto bg = base::Context::Background();
  EXPECT_TRUE(httpProbe(bg, Url("/status/204"), 2s));
  // The redirect leads to /status/204, so success here shows that the redirect was followed.
  EXPECT_TRUE(httpProbe(bg, Url("/redirect"), 2s));
  auto st = httpProbe(bg, Url("/status/404"), 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "404 Not Found");
  EXPECT_EQ(httpProbe(bg, Url("/status/500"), 2s).error().Message(), "500 Internal Server Error");
  EXPECT_EQ(httpProbe(bg, "", 2s).error().Message(), "probe url missing");
}

TEST_F(HttpProbe, RequestLimitAndCancellationEndASlowAnswer) {
  // A 200 ms limit against a 3 s answer must fail on the limit.
  EXPECT_FALSE(httpProbe(base::Context::Background(), Url("/slow"), 200ms));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // The 10 s limit is far away, so the failure can only come from the cancel after 100 ms.
  auto st = httpProbe(ctx, Url("/slow"), 10s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
}

TEST_F(HttpProbe, RefusedConnectionIsATransportError) {
  auto st = httpProbe(base::Context::Background(),
                      "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/", 2s);
  ASSERT_FALSE(st);
  // Only the word "connect" is checked, since the rest of the message comes from the transport.
  EXPECT_NE(st.error().Message().find("connect"), std::string::npos) << st.error().Message();
}

// A server that binds a moment after its process started is ready, not failed; one that answers
// with an error is not asked again.
TEST_F(HttpProbe, AwaitsAServerThatHasNotBoundYet) {
  int port = UnusedPort();
  httplib::Server late;
  late.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // The server binds 300 ms late, so the first probes are refused and must be retried.
  std::jthread binder([&] {
    std::this_thread::sleep_for(300ms);
    late.listen("127.0.0.1", port);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto st = awaitHttpReady(base::Context::Background(), url, 10s);
  late.stop();
  EXPECT_TRUE(st) << st.error().Message();

  // With nothing ever listening, the wait ends at 300 ms and returns the refused error itself.
  auto refused = awaitHttpReady(base::Context::Background(),
                                "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/", 300ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(std::errc::connection_refused));
  // A 503 is an answer, so the wait ends at once and the 10 s limit is never used.
  EXPECT_EQ(awaitHttpReady(base::Context::Background(), Url("/status/503"), 10s).error().Message(),
            "503 Service Unavailable");
}

// Binds to addr with port 0 so the kernel picks the port, listens, and writes the chosen port to
// *port. An empty Fd means bind failed, as on a host without an IPv6 loopback.
base::Fd Listen(int family, const char* addr, int* port) {
  base::Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::Fd();
  ::listen(s.Get(), 4);
  ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return s;
}

TEST(WaitPort, SucceedsOnAListeningPortIPv4AndIPv6) {
  int port = 0;
  auto l4 = Listen(AF_INET, "127.0.0.1", &port);
  ASSERT_TRUE(l4);
  // A zero timeout means one connect attempt, which must succeed at once.
  EXPECT_TRUE(waitPort(base::Context::Background(), "127.0.0.1", port, 0ms));
  auto l6 = Listen(AF_INET6, "::1", &port);
  if (!l6) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_TRUE(waitPort(base::Context::Background(), "::1", port, 0ms));
}

TEST(WaitPort, ZeroTimeoutMakesOneAttemptAndReportsItsError) {
  int port = UnusedPort();
  auto st = waitPort(base::Context::Background(), "::1", port, 0ms);
  ASSERT_FALSE(st);
  // rfind at position 0 tests for a prefix: the error must start with the bracketed address,
  // whatever the errno text that follows.
  EXPECT_EQ(st.error().Message().rfind("dial tcp [::1]:" + std::to_string(port) + ": ", 0), 0u)
      << st.error().Message();
}

TEST(WaitPort, ContextEndsTheWait) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 400ms);
  // No accept check is given, so no refusal is ever kept and the context's deadline error is what
  // the wait returns.
  auto st = waitPort(ctx, "127.0.0.1", UnusedPort(), 30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace vantor::runner
