#include "web/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/testutil.h"
#include "web/http_message.h"
#include "web/respond.h"
#include "web/web_testutil.h"

namespace vantor::web {
namespace {

using testing::Fetch;
using testing::RawExchange;

// Counts the entries of /proc/self/fd, including "." and ".." and the descriptor opendir itself
// holds. Callers only compare two counts taken the same way, so these extras cancel out. Gives 0
// where /proc is missing.
int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

using testutil::Eventually;

// Fixture that has a server listening and serving before each test. Listen must come before Serve,
// and port is read from Port() once Listen has bound.
class HttpServerTest : public ::testing::Test {
 protected:
  // An ASSERT failing here ends SetUp early, leaving the server unserved and the ticker unstarted.
  void SetUp() override {
    // Port 0 lets the kernel pick a free port; the bound text must echo the real one.
    auto bound = http.Listen("127.0.0.1:0");
    ASSERT_TRUE(bound.has_value()) << bound.error().Message();
    port = http.Port();
    ASSERT_EQ(*bound, "127.0.0.1:" + std::to_string(port));
    // Routes by path. The stream route hands its connection to `streams`, and every other request
    // is answered at once.
    http.Serve(
        [this](const Request& req, Response& res) {
          if (req.path == "/stream") {
            res.status = 200;
            res.set_header("Content-Type", "text/event-stream");
            // The callback runs only after the handler has returned (Response::stream_start), on a
            // server thread. It therefore takes mu, since the ticker iterates `streams`
            // concurrently.
            StartStream(res, [this](std::shared_ptr<StreamConn> conn) {
              std::lock_guard lock(mu);
              streams.push_back(std::move(conn));
            });
            return;
          }
          // Echoes the name after "/n/" plus "+body" when a body came, e.g. "/n/b" with body "xyz"
          // answers "b+xyz". This lets pipelined answers be matched to their requests.
          if (req.path.starts_with("/n/")) {
            // Names itself, so answers can be matched to requests.
            res.set_content(req.path.substr(3) + (req.body.empty() ? "" : "+" + req.body),
                            "text/plain");
            return;
          }
          // Every other path, including /x, gets an empty JSON object; the tests expect it as
          // "{}\n" (kOk).
          writeJSON(res, 200, base::OJson::object());
        },
        stop);
    // One thread feeds every open stream, as the server's own stream hub does.
    ticker = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested() && !stop->WaitFor(std::chrono::milliseconds(20))) {
        std::lock_guard lock(mu);
        std::erase_if(streams, [](const auto& c) { return !c->Send("data: tick\n\n"); });
      }
      std::lock_guard lock(mu);
      for (auto& c : streams) c->Finish();
    });
  }
  // Stops and joins the ticker before any fixture member is destroyed, so its loop no longer locks
  // mu or touches `streams`.
  void TearDown() override {
    ticker.request_stop();
    if (ticker.joinable()) ticker.join();
  }

  // Shared with the server through Serve; HttpServer::Shutdown stops it, which wakes the ticker's
  // WaitFor early.
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::mutex mu;
  // Streams handed over by StartStream and not yet found closed.
  std::vector<std::shared_ptr<StreamConn>> streams;  // guarded by mu
  HttpServer http;
  int port = 0;
  // Declared last, so it is destroyed before the other members it uses.
  std::jthread ticker;
};

// One Host or cross-site case: the headers to add to a request for /x and the status and body it
// must get.
struct SafetyCase {
  const char* name;
  const char* method;
  std::vector<std::string> headers;  // "{port}" is replaced by the listening port
  int status;
  const char* body;
};
class Safety : public HttpServerTest, public ::testing::WithParamInterface<SafetyCase> {};
// Fills in the real port and checks the status and body one request gets.
TEST_P(Safety, HostAndCrossSiteChecks) {
  std::vector<std::string> headers;
  for (std::string h : GetParam().headers) {
    // Replaces only the first "{port}" in each header; 6 is the length of "{port}".
    if (auto at = h.find("{port}"); at != std::string::npos) h.replace(at, 6, std::to_string(port));
    headers.push_back(h);
  }
  auto r = Fetch(port, GetParam().method, "/x", headers);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.body, GetParam().body);
}
// The body the default route answers with (an empty JSON object and a newline).
const char* kOk = "{}\n";
// GETs pass even with cross-site headers, since only other methods are checked for cross-site
// origin. A Host must name a loopback literal or localhost together with this exact port, so
// "localhost" alone and port 1 are both refused. A POST with Sec-Fetch-Site "none" passes, while
// "same-site" on a DELETE is refused like "cross-site".
INSTANTIATE_TEST_SUITE_P(
    HttpServer, Safety,
    ::testing::Values(
        SafetyCase{"plain_get", "GET", {}, 200, kOk},
        SafetyCase{"localhost_host", "GET", {"Host: localhost:{port}"}, 200, kOk},
        SafetyCase{"v6_loopback_host", "GET", {"Host: [::1]:{port}"}, 200, kOk},
        SafetyCase{
            "rebinding_name", "GET", {"Host: evil.example:{port}"}, 403, "host not allowed\n"},
        SafetyCase{"other_port", "GET", {"Host: 127.0.0.1:1"}, 403, "host not allowed\n"},
        SafetyCase{"no_port", "GET", {"Host: localhost"}, 403, "host not allowed\n"},
        SafetyCase{"post_without_browser_headers", "POST", {}, 200, kOk},
        SafetyCase{"post_same_origin",
                   "POST",
                   {"Origin: http://127.0.0.1:{port}", "Sec-Fetch-Site: same-origin"},
                   200,
                   kOk},
        SafetyCase{"post_foreign_origin",
                   "POST",
                   {"Origin: http://evil.example"},
                   403,
                   "cross-site request refused\n"},
        SafetyCase{"post_origin_other_port",
                   "POST",
                   {"Origin: http://127.0.0.1:1"},
                   403,
                   "cross-site request refused\n"},
        SafetyCase{
            "post_null_origin", "POST", {"Origin: null"}, 403, "cross-site request refused\n"},
        SafetyCase{"post_cross_site",
                   "POST",
                   {"Sec-Fetch-Site: cross-site"},
                   403,
                   "cross-site request refused\n"},
        SafetyCase{"delete_same_site",
                   "DELETE",
                   {"Sec-Fetch-Site: same-site"},
                   403,
                   "cross-site request refused\n"},
        SafetyCase{"post_user_typed", "POST", {"Sec-Fetch-Site: none"}, 200, kOk},
        SafetyCase{"get_cross_site_is_read_only",
                   "GET",
                   {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"},
                   200,
                   kOk}),
    [](const auto& i) { return std::string(i.param.name); });

// The server refuses bodies over 1 MiB, garbage request lines and oversized heads, and then still
// answers a normal request.
TEST_F(HttpServerTest, RefusesLargeBodiesAndMalformedRequestsButKeepsServing) {
  const std::vector<std::string> json = {"Content-Type: application/json"};
  // One byte over the 1 MiB cap gets 413; exactly 1 MiB on the next line is accepted.
  auto big = Fetch(port, "POST", "/x", json, std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large\n");
  EXPECT_EQ(Fetch(port, "POST", "/x", json, std::string(1 << 20, 'a')).status, 200);

  // A POST without Content-Length has an empty body (curl -X POST sends it so).
  std::string bodiless =
      RawExchange(port, "POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(bodiless.find("200 OK"), std::string::npos) << bodiless;

  // "GARBAGE" is no request line, so the answer must carry a 400.
  EXPECT_NE(RawExchange(port, "GARBAGE\r\n\r\n").find("400"), std::string::npos);
  std::string huge =
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n";
  std::string answer = RawExchange(port, huge);
  // A single 200000-byte header line is far beyond the 64 KiB head limit; the test only requires
  // that the request is not answered 200.
  EXPECT_EQ(answer.find("200 OK"), std::string::npos);
  std::string many = "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 0; i < 2000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  // 2000 header lines exceed the 100-line limit. Its answer is ignored; what matters is the Fetch
  // after it.
  RawExchange(port, many + "Connection: close\r\n\r\n");
  EXPECT_EQ(Fetch(port, "GET", "/x").status, 200);
}

// Stream clients that leave after one event and a client that stops mid request line must not
// leave connections or descriptors behind.
TEST_F(HttpServerTest, VanishingAndSlowClientsDoNotLeakThreadsOrDescriptors) {
  ASSERT_EQ(Fetch(port, "GET", "/x").status, 200);
  // Waits until the first Fetch's connection has closed on the server side, so the baseline does
  // not include it.
  ASSERT_TRUE(Eventually([&] { return http.ActiveConnections() == 0; }));
  const int fds_before = OpenFds();
  // Streams whose clients read one event and vanish.
  for (int i = 0; i < 20; ++i) {
    std::string got = RawExchange(
        port, "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 200);
    // Each stream must have delivered at least one tick from the ticker before its client went
    // away.
    EXPECT_NE(got.find("data: tick"), std::string::npos);
  }
  // A client that sends half a request line and goes away.
  RawExchange(port, "GET /x HT", 50);
  EXPECT_EQ(Fetch(port, "GET", "/x").status, 200);
  EXPECT_TRUE(Eventually([&] { return http.ActiveConnections() == 0; }));
  // Descriptors only need to fall back to the baseline; the server may close them a little after
  // the clients leave.
  EXPECT_TRUE(Eventually([&] { return OpenFds() <= fds_before; }));
}

// Thirty clients hold streams open, each on its own thread since RawExchange blocks. Shutdown must
// end them all within its 5 s deadline.
TEST_F(HttpServerTest, ShutdownEndsOpenStreamsWithinDeadline) {
  std::vector<std::jthread> clients;
  for (int i = 0; i < 30; ++i) {
    clients.emplace_back([this] {
      RawExchange(port,
                  "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
                  20000);
    });
  }
  // Shutdown starts only once all 30 streams are connected, so each of them is really ended by it.
  ASSERT_TRUE(Eventually([&] { return http.ActiveConnections() == 30; }));
  auto st = http.Shutdown(std::chrono::seconds(5));
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  // No connection may outlive a successful Shutdown.
  EXPECT_EQ(http.ActiveConnections(), 0);
}

// One head-limit or Host case: the request head, and the start of the status line and the end of
// the body expected.
struct HeadCase {
  const char* name;
  std::string head;  // request line and headers without the blank line; "{host}" is replaced
  const char* status_line;
  const char* body;
};
// `lines` header lines "X-H<i>: " followed by `value_size` 'v's and CRLF; the name grows by a
// digit at i = 10 and i = 100.
std::string ManyHeaders(int lines, size_t value_size) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "X-H" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  }
  return out;
}
class Head : public HttpServerTest, public ::testing::WithParamInterface<HeadCase> {};
// Sends the head with Connection: close, so the server closes after its one answer, and then
// checks that one refusal does not stop the server.
TEST_P(Head, LimitsAndHost) {
  std::string head = GetParam().head;
  // Replaces the first "{host}" with a whole Host line for this port; 6 is the length of "{host}".
  if (auto at = head.find("{host}"); at != std::string::npos) {
    head.replace(at, 6, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
  }
  std::string got = RawExchange(port, head + "Connection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with(GetParam().status_line)) << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with(GetParam().body)) << got.substr(0, 400);
  // The server is still there for everyone else.
  EXPECT_EQ(Fetch(port, "GET", "/x").status, 200);
}
// Host, 98 extra lines and the Connection: close the test adds make exactly 100 header lines,
// which pass; with 100 extra lines there are 102, which get 431. In the 64 KiB case, 20 lines of
// 3300 value bytes come to about 66 KB, which passes the byte limit well below the line limit. A
// missing Host is refused before any route, even on HTTP/1.0 and on a POST.
INSTANTIATE_TEST_SUITE_P(
    HttpServer, Head,
    ::testing::Values(
        HeadCase{"with_host", "GET /x HTTP/1.1\r\n{host}", "HTTP/1.1 200", "{}\n"},
        HeadCase{"no_host", "GET /x HTTP/1.1\r\n", "HTTP/1.1 400", "host header missing\n"},
        HeadCase{"no_host_http10", "GET /x HTTP/1.0\r\n", "HTTP/1.1 400", "host header missing\n"},
        HeadCase{"no_host_post", "POST /vantor/api/tasks/a:b:c/restart HTTP/1.1\r\n",
                 "HTTP/1.1 400", "host header missing\n"},
        HeadCase{"empty_host", "GET /x HTTP/1.1\r\nHost: \r\n", "HTTP/1.1 400",
                 "host header empty\n"},
        HeadCase{"repeated_host", "GET /x HTTP/1.1\r\n{host}Host: 127.0.0.1\r\n", "HTTP/1.1 400",
                 "host header repeated\n"},
        HeadCase{"hundred_lines", "GET /x HTTP/1.1\r\n{host}" + ManyHeaders(98, 10), "HTTP/1.1 200",
                 "{}\n"},
        HeadCase{"hundred_and_one_lines", "GET /x HTTP/1.1\r\n{host}" + ManyHeaders(100, 10),
                 "HTTP/1.1 431", "request header fields too large\n"},
        HeadCase{"two_thousand_lines", "GET /x HTTP/1.1\r\n{host}" + ManyHeaders(2000, 1),
                 "HTTP/1.1 431", "request header fields too large\n"},
        HeadCase{"over_64k_in_few_lines", "GET /x HTTP/1.1\r\n{host}" + ManyHeaders(20, 3300),
                 "HTTP/1.1 431", "request header fields too large\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// A server that requires a token, as it does when bound beyond loopback.
class TokenTest : public HttpServerTest {
 protected:
  // RequireToken must come before Serve, so it runs before the base SetUp.
  void SetUp() override {
    http.RequireToken(kToken);
    HttpServerTest::SetUp();
  }
  // The token every request in these tests must carry.
  static constexpr const char* kToken = "0123abcd";
};

// One token case: the target of a GET, its extra headers and the status expected.
struct TokenCase {
  const char* name;
  const char* target;
  std::vector<std::string> headers;
  int status;
};
class Token : public TokenTest, public ::testing::WithParamInterface<TokenCase> {};
// A 401 must name the Bearer scheme, give a plain-text hint on how to send the token and never
// echo the token itself.
TEST_P(Token, Required) {
  auto r = Fetch(port, "GET", GetParam().target, GetParam().headers);
  EXPECT_EQ(r.status, GetParam().status);
  if (GetParam().status == 401) {
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("www-authenticate"), "Bearer");
    EXPECT_NE(r.body.find("Authorization: Bearer <token>"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(kToken), std::string::npos);
  }
}
// The prefix and longer cases show that the whole token is compared, not a prefix of it. The
// scheme name matches in any case. A cookie carrying the right token is refused. Of two
// Authorization headers, the Bearer one is accepted. A token-shaped value given as a ticket was
// never issued, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    HttpServer, Token,
    ::testing::Values(TokenCase{"missing", "/x", {}, 401},
                      TokenCase{"wrong_bearer", "/x", {"Authorization: Bearer 0123abce"}, 401},
                      TokenCase{"prefix_bearer", "/x", {"Authorization: Bearer 0123abc"}, 401},
                      TokenCase{"longer_bearer", "/x", {"Authorization: Bearer 0123abcdd"}, 401},
                      TokenCase{"basic_auth", "/x", {"Authorization: Basic 0123abcd"}, 401},
                      TokenCase{"right_bearer", "/x", {"Authorization: Bearer 0123abcd"}, 200},
                      TokenCase{"bearer_any_case", "/x", {"Authorization: bearer 0123abcd"}, 200},
                      // A cookie reaches every port of the host, so it is no credential.
                      TokenCase{"cookie", "/x", {"Cookie: a=1; vantor_token=0123abcd"}, 401},
                      TokenCase{"wrong_cookie", "/x", {"Cookie: vantor_token=nope"}, 401},
                      TokenCase{"second_authorization",
                                "/x",
                                {"Authorization: Basic x", "Authorization: Bearer 0123abcd"},
                                200},
                      TokenCase{"wrong_query", "/x?token=nope", {}, 401},
                      TokenCase{"made_up_ticket", "/x?ticket=0123abcd", {}, 401}),
    [](const auto& i) { return std::string(i.param.name); });

// A GET with the token in the query is redirected to the same URL without it. The other parameters
// keep their order and the token moves to the fragment.
TEST_F(TokenTest, TokenInTheQueryMovesToTheFragment) {
  auto r = Fetch(port, "GET", "/vantor/web/?a=1&token=0123abcd&b=2");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location"), "/vantor/web/?a=1&b=2#token=0123abcd");
  // No cookie carries it any more; one an older daemon set is cleared.
  EXPECT_EQ(r.Header("set-cookie"), "vantor_token=; Path=/; Max-Age=0");
  // no-store keeps the redirect, which still names the token in its Location, out of caches.
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  // A POST cannot trade the query for a cookie.
  EXPECT_EQ(Fetch(port, "POST", "/x?token=0123abcd").status, 401);
  EXPECT_EQ(Fetch(port, "POST", "/x", {"Authorization: Bearer 0123abcd"}).status, 200);
}

// The first value of "ticket" in a JSON answer.
std::string TicketOf(const testing::Reply& r) {
  // Parses without exceptions (no callback, allow_exceptions false), so a non-JSON body gives a
  // discarded value that is not an object and leads to "".
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j["ticket"].is_string() ? j["ticket"].get<std::string>() : "";
}

// Tickets are issued only to a POST with the bearer token. They open GET and HEAD requests,
// streams included, and may be used more than once while they last. They never authorize a POST,
// including a request for another ticket.
TEST_F(TokenTest, TicketsOpenGetsForWhatCannotSendAHeader) {
  const std::vector<std::string> bearer = {"Authorization: Bearer 0123abcd"};
  EXPECT_EQ(Fetch(port, "POST", "/vantor/api/ticket").status, 401);
  // The ticket path answers 405 to a GET even when the token is right, since only POST issues
  // tickets.
  EXPECT_EQ(Fetch(port, "GET", "/vantor/api/ticket", bearer).status, 405);
  auto issued = Fetch(port, "POST", "/vantor/api/ticket", bearer);
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(issued.Header("cache-control"), "no-store");
  std::string ticket = TicketOf(issued);
  // A ticket is 32 characters, and two issued one after the other differ.
  ASSERT_EQ(ticket.size(), 32u) << issued.body;
  EXPECT_NE(ticket, TicketOf(Fetch(port, "POST", "/vantor/api/ticket", bearer)));
  // A stream opens with it, and may reopen with it while it lasts.
  std::string stream = "GET /stream?ticket=" + ticket +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // The same ticket opens the stream twice, so using it does not spend it.
  for (int i = 0; i < 2; ++i) {
    testing::RawStream s(port, stream);
    EXPECT_TRUE(s.ReadUntil(
        [](const std::string& t) { return t.find("data: tick") != std::string::npos; }));
  }
  EXPECT_EQ(Fetch(port, "GET", "/x?ticket=" + ticket).status, 200);
  EXPECT_EQ(Fetch(port, "HEAD", "/x?ticket=" + ticket).status, 200);
  // It reads; it never changes anything, nor gets more tickets.
  EXPECT_EQ(Fetch(port, "POST", "/x?ticket=" + ticket).status, 401);
  EXPECT_EQ(Fetch(port, "POST", "/vantor/api/ticket?ticket=" + ticket).status, 401);
}

// A loopback bind without RequireToken serves requests with no credential.
TEST_F(HttpServerTest, LoopbackBindNeedsNoToken) {
  EXPECT_TRUE(http.Loopback());
  EXPECT_EQ(Fetch(port, "GET", "/x").status, 200);
}

// Equal only when lengths and every byte match; two empty texts are equal. Tokens are 64
// characters and two in a row differ.
TEST(HttpServer, SecretEqualsComparesWholeTexts) {
  EXPECT_TRUE(SecretEquals("abc", "abc"));
  EXPECT_FALSE(SecretEquals("abc", "abd"));
  EXPECT_FALSE(SecretEquals("abc", "ab"));
  EXPECT_FALSE(SecretEquals("", "a"));
  EXPECT_TRUE(SecretEquals("", ""));
  auto a = GenerateToken(), b = GenerateToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
}

// One token-file case: the content and mode the file gets, and the result ReadTokenFile must give.
struct TokenFileCase {
  const char* name;
  const char* content;  // nullptr: made with testutil::MakeSpecial as "fifo"
  int mode;
  const char* want;  // the token, or the error text after the path when it starts with ":"
};
class TokenFile : public ::testing::TestWithParam<TokenFileCase> {};
// Writes the file (or makes a fifo), then sets the exact mode with chmod, so the mode tested does
// not depend on how the file was created.
TEST_P(TokenFile, Read) {
  testutil::TempDir dir;
  std::string path = dir.Path("token");
  if (GetParam().content == nullptr) {
    ASSERT_TRUE(testutil::MakeSpecial(path, "fifo"));
  } else {
    dir.Write("token", GetParam().content);
  }
  ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(GetParam().mode)), 0);
  auto got = ReadTokenFile(path);
  std::string want = GetParam().want;
  // An error is matched on its end, "<path>" followed by the case's text, e.g. "<path>: mode 0640
  // lets others read it; want 0600".
  if (want.starts_with(":")) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().ends_with(path + want)) << got.error().Message();
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}
// Blanks around the token are trimmed ("  s3cret  " gives "s3cret"), and 0400 counts as strict
// enough. Group or world read bits, a blank file or two words are refused, and so is anything that
// is not a regular file.
INSTANTIATE_TEST_SUITE_P(
    HttpServer, TokenFile,
    ::testing::Values(
        TokenFileCase{"private", "s3cret\n", 0600, "s3cret"},
        TokenFileCase{"read_only", "  s3cret  ", 0400, "s3cret"},
        TokenFileCase{"group_readable", "s3cret", 0640,
                      ": mode 0640 lets others read it; want 0600"},
        TokenFileCase{"world_readable", "s3cret", 0644,
                      ": mode 0644 lets others read it; want 0600"},
        TokenFileCase{"empty", "\n", 0600, ": want one token without blanks or \";\""},
        TokenFileCase{"two_words", "a b", 0600, ": want one token without blanks or \";\""},
        TokenFileCase{"fifo", nullptr, 0600, ": not a regular file"}),
    [](const auto& i) { return std::string(i.param.name); });

// The number of entries in /proc/self/task less 2 for "." and "..", i.e. this process's threads;
// tests only compare two readings.
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 2;
}

// A raw connection that sends what it is given, when it is told to.
class Trickler {
 public:
  explicit Trickler(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Trickler() { ::close(fd_); }
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  // MSG_NOSIGNAL makes a send on a connection the server has closed return an error instead of
  // raising SIGPIPE. The result is dropped on purpose, and `(void)!` silences the unused-result
  // warning.
  void Send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Whether the server closed the connection within `ms`.
  bool ClosedWithin(int ms) {
    // Times out (or fails) as false. When readable, a recv of 0 is an orderly close; any data read
    // instead is thrown away and also counts as false.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[256];
    return ::recv(fd_, buf, sizeof buf, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// 400 clients each send part of a header and then a byte per round without ever finishing it.
// Requests from others must still be answered, and no thread may be added for the slow clients.
TEST_F(HttpServerTest, SlowClientsNeitherBlockOthersNorHoldThreads) {
  ASSERT_EQ(Fetch(port, "GET", "/x").status, 200);
  const int threads_before = Threads();
  std::vector<std::unique_ptr<Trickler>> slow;
  for (int i = 0; i < 400; ++i) {
    slow.push_back(std::make_unique<Trickler>(port));
    ASSERT_TRUE(slow.back()->Connected());
    slow.back()->Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a");
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& t : slow) t->Send("a");
    // Each round's Fetch must be answered while all 400 heads are still incomplete.
    EXPECT_EQ(Fetch(port, "GET", "/x").status, 200);
  }
  // At least 400, since the server may still count the last Fetch's connection.
  EXPECT_TRUE(Eventually([&] { return http.ActiveConnections() >= 400; }));
  EXPECT_EQ(Threads(), threads_before);
}

// 200 open streams each get a tick while the thread count stays the same, so streams live in the
// event loop rather than on a thread of their own.
TEST_F(HttpServerTest, StreamsHoldNoThreadEach) {
  const int threads_before = Threads();
  std::vector<std::unique_ptr<testing::RawStream>> open;
  for (int i = 0; i < 200; ++i) {
    open.push_back(std::make_unique<testing::RawStream>(
        port, "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  }
  for (auto& s : open) {
    EXPECT_TRUE(s->ReadUntil(
        [](const std::string& t) { return t.find("data: tick") != std::string::npos; }));
  }
  EXPECT_EQ(Threads(), threads_before);
  EXPECT_EQ(Fetch(port, "GET", "/x").status, 200);
}

// Reads one answer with a Content-Length body from a connection (bounded by the poll limit).
std::string ReadAnswer(int fd) {
  // Reads until the head is complete and then until the number of body bytes given by
  // Content-Length has arrived. It returns what it has so far after 5 s without data or when the
  // connection closes.
  std::string got;
  char buf[4096];
  while (true) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". With no such header before the blank line (cl is
      // npos, which never compares below end), the body length is 0.
      size_t len = cl < end ? std::stoul(got.substr(cl + 16)) : 0;
      if (got.size() >= end + 4 + len) return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// One connection carries 100 POSTs answered one by one. Only the 100th answer says Connection:
// close, and the server then closes the connection.
TEST_F(HttpServerTest, KeepAliveConnectionAnswersInOrderAndEndsAtItsLimit) {
  Trickler t(port);
  ASSERT_TRUE(t.Connected());
  const int fd = t.Fd();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 1; i <= 100; ++i) {
    std::string req = "POST /x HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}";
    // Every tenth request is split after 10 bytes with a 5 ms pause, so its rest arrives after the
    // server has started waiting on a partial request.
    if (i % 10 == 0) {
      // In two pieces, the second after the server may have started waiting for it.
      t.Send(req.substr(0, 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      t.Send(req.substr(10));
    } else {
      t.Send(req);
    }
    std::string got = ReadAnswer(fd);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << got;
    EXPECT_TRUE(got.ends_with("{}\n")) << got;
    EXPECT_EQ(got.find("Connection: close") != std::string::npos, i == 100) << i;
  }
  EXPECT_TRUE(t.ClosedWithin(5000));
}

// The third of four pipelined requests lacks Host. The two before it are answered 200, and the 400
// ends the connection, so the fourth gets no answer and the reply ends with the refusal's text.
TEST_F(HttpServerTest, PipelinedRequestsAndARefusalOnOneConnection) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string got =
      RawExchange(port, "GET /x HTTP/1.1\r\n" + host + "\r\nGET /x HTTP/1.1\r\n" + host +
                            "\r\nGET /x HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n" + host + "\r\n");
  size_t oks = 0;
  for (size_t at = got.find("200 OK"); at != std::string::npos; at = got.find("200 OK", at + 1)) {
    ++oks;
  }
  EXPECT_EQ(oks, 2u) << got;
  EXPECT_TRUE(got.ends_with("host header missing\n")) << got;
}

// What a client sends before it goes slow: nothing, part of a head, or a head announcing a
// 100000-byte body.
struct DeadlineCase {
  const char* name;
  std::string sent;  // what the client sends before it stalls
};
class Deadline : public ::testing::TestWithParam<DeadlineCase> {};
// Limits of 300 ms for a head and 600 ms for a body. The client keeps sending a byte every 50 ms
// (up to 5 s in all), yet is closed anyway, since the limit runs from the start of the request and
// not from the last byte.
TEST_P(Deadline, StalledRequestsAreClosed) {
  HttpServer http;
  ASSERT_TRUE(http.Listen("127.0.0.1:0").has_value());
  http.SetTimeLimits(std::chrono::milliseconds(300), std::chrono::milliseconds(600));
  http.Serve([](const Request&, Response& res) { writeJSON(res, 200, base::OJson::object()); },
             std::make_shared<StopSignal>());
  Trickler t(http.Port());
  ASSERT_TRUE(t.Connected());
  t.Send(GetParam().sent);
  // Kept alive by a byte now and then, yet closed once its limit passed (bounded wait).
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = t.ClosedWithin(50);
    // An idle client sends "G", which starts a request line; the others send a space that lands in
    // a header value or the body.
    if (!closed) t.Send(GetParam().sent.empty() ? "G" : " ");
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Eventually([&] { return http.ActiveConnections() == 0; }));
}
INSTANTIATE_TEST_SUITE_P(
    HttpServer, Deadline,
    ::testing::Values(DeadlineCase{"idle", ""},
                      DeadlineCase{"trickled_head", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX: "},
                      DeadlineCase{"trickled_body",
                                   "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                   "100000\r\n\r\n"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(HttpServer, ListenFailureIsReported) {
  HttpServer a;
  ASSERT_TRUE(a.Listen("127.0.0.1:0").has_value());
  HttpServer b;
  auto err = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_FALSE(err.has_value());
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(err.error().Message().rfind("listen tcp 127.0.0.1:", 0), 0u) << err.error().Message();
  EXPECT_EQ(HttpServer().Listen("127.0.0.1").error().Message(), "address 127.0.0.1: missing port");
}

// Reads answers off one connection, keeping what belongs to the next one.
class AnswerReader {
 public:
  // Keeps buf_ across calls, so bytes of the next pipelined answer that arrive with this one are
  // kept for the following Next.
  explicit AnswerReader(int fd) : fd_(fd) {}
  // The next answer's status line and body; "" status when none came within the poll limit.
  std::pair<std::string, std::string> Next() {
    // Like ReadAnswer: the head must end, then Content-Length body bytes (0 without the header)
    // must be present before the answer is taken.
    while (true) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = buf_.find("Content-Length: ");
        size_t len = cl < end ? std::stoul(buf_.substr(cl + 16)) : 0;
        if (buf_.size() >= end + 4 + len) {
          std::string status = buf_.substr(0, buf_.find("\r\n"));
          std::string body = buf_.substr(end + 4, len);
          // Drops only this answer's bytes; whatever follows stays for the next call.
          buf_.erase(0, end + 4 + len);
          return {status, body};
        }
      }
      pollfd p{fd_, POLLIN, 0};
      // A 5 s stall or a closed connection gives an empty pair, i.e. "" status and body.
      if (::poll(&p, 1, 5000) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The bodies of the next n answers.
  std::vector<std::string> Bodies(int n) {
    // An answer that never came contributes an empty body, so a missing answer shows up as "" in
    // the list compared.
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(Next().second);
    return out;
  }

 private:
  int fd_;
  std::string buf_;
};

// A keep-alive GET of "/n/<name>", whose answer body is the name itself.
std::string Get(int port, const std::string& name) {
  return "GET /n/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// A pipelining case: the writes to make with the number of answers to read after each, and every
// body expected in order.
struct PipelineCase {
  const char* name;
  // Each write is sent after the answers the previous ones asked for have come (`wait`), or
  // right away so that it reaches a worker that is still waiting on the connection.
  std::vector<std::pair<std::vector<std::string>, int>> writes;  // names, answers to wait for
  std::vector<std::string> want;
};
class Pipeline : public HttpServerTest, public ::testing::WithParamInterface<PipelineCase> {};
// Whatever the timing of the writes, every answer comes back in the order its request was sent.
TEST_P(Pipeline, EveryRequestAnsweredInOrder) {
  Trickler t(port);
  ASSERT_TRUE(t.Connected());
  AnswerReader answers(t.Fd());
  std::vector<std::string> got;
  for (const auto& [names, wait] : GetParam().writes) {
    std::string bytes;
    for (const auto& n : names) bytes += Get(port, n);
    t.Send(bytes);
    for (auto& b : answers.Bodies(wait)) got.push_back(b);
    // With no answers to wait for, a 3 ms pause lets the server take up the requests already sent
    // before the next write arrives.
    if (wait == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // Reads the answers still owed after the last write, so the total read matches `want`.
  for (auto& b : answers.Bodies(static_cast<int>(GetParam().want.size() - got.size()))) {
    got.push_back(b);
  }
  EXPECT_EQ(got, GetParam().want);
}
// Four requests arrive in one write after the first answer; later requests arrive while the
// earlier ones are still being served; eight come in one write.
INSTANTIATE_TEST_SUITE_P(
    HttpServer, Pipeline,
    ::testing::Values(PipelineCase{"four_in_one_write_after_an_answer",
                                   {{{"1"}, 1}, {{"2", "3", "4", "5"}, 0}},
                                   {"1", "2", "3", "4", "5"}},
                      PipelineCase{"two_then_one_while_the_worker_waits",
                                   {{{"runner", "missing"}, 0}, {{"tasks"}, 0}},
                                   {"runner", "missing", "tasks"}},
                      PipelineCase{"many_in_one_write",
                                   {{{"a", "b", "c", "d", "e", "f", "g", "h"}, 0}},
                                   {"a", "b", "c", "d", "e", "f", "g", "h"}}),
    [](const auto& i) { return std::string(i.param.name); });

// The same three requests (GET, POST with body "xyz", GET) are split at every third byte offset,
// with 2 ms between the halves. The bodies must always be "a", "b+xyz" and "c".
TEST_F(HttpServerTest, PipelinedRequestsAnsweredInOrderForEverySplit) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string bytes = "GET /n/a HTTP/1.1\r\n" + host + "\r\nPOST /n/b HTTP/1.1\r\n" + host +
                            "Content-Length: 3\r\n\r\nxyzGET /n/c HTTP/1.1\r\n" + host + "\r\n";
  for (size_t cut = 1; cut < bytes.size(); cut += 3) {
    Trickler t(port);
    ASSERT_TRUE(t.Connected());
    AnswerReader answers(t.Fd());
    t.Send(bytes.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t.Send(bytes.substr(cut));
    EXPECT_EQ(answers.Bodies(3), (std::vector<std::string>{"a", "b+xyz", "c"})) << cut;
  }
}

// A client that shuts down its writing side right after three requests still gets all three
// answers, and the connection then closes.
TEST_F(HttpServerTest, HalfClosedClientGetsEveryPipelinedAnswer) {
  Trickler t(port);
  ASSERT_TRUE(t.Connected());
  t.Send(Get(port, "1") + Get(port, "2") + Get(port, "3"));
  ::shutdown(t.Fd(), SHUT_WR);
  AnswerReader answers(t.Fd());
  EXPECT_EQ(answers.Bodies(3), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(t.ClosedWithin(5000));
}

// The status line a raw request gets, sent in one write or a byte at a time.
std::string StatusLine(int port, const std::string& bytes, bool bytewise) {
  // A failed connect yields a text that can never equal a status line, so the comparison fails and
  // shows it.
  Trickler t(port);
  if (!t.Connected()) return "no connection";
  if (bytewise) {
    // One send per byte, so the server sees the request in the smallest pieces.
    for (char c : bytes) t.Send(std::string_view(&c, 1));
  } else {
    t.Send(bytes);
  }
  return AnswerReader(t.Fd()).Next().first;
}

// One framing case: header lines after Host, the body, and the status line expected.
struct WireCase {
  const char* name;
  std::string headers;  // after the request line and Host
  std::string body;
  const char* status_line;
};
class Framing : public HttpServerTest, public ::testing::WithParamInterface<WireCase> {};
// The same bytes must get the same status line whether they arrive in one write or byte by byte.
TEST_P(Framing, SameAnswerHoweverSplit) {
  std::string bytes = "POST /n/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                      GetParam().headers + "\r\n" + GetParam().body;
  EXPECT_EQ(StatusLine(port, bytes, false), GetParam().status_line);
  EXPECT_EQ(StatusLine(port, bytes, true), GetParam().status_line);
}
// Content-Length together with Transfer-Encoding is refused, and so are two Content-Lengths even
// when equal. Any coding other than exactly "chunked" gets 501. The NUL case uses the length
// constructor (8 bytes) so the NUL stays in the value. A length followed by a non-breaking space
// is refused, while a 1500-byte chunk extension is accepted.
INSTANTIATE_TEST_SUITE_P(
    HttpServer, Framing,
    ::testing::Values(
        WireCase{"length", "Content-Length: 2\r\n", "{}", "HTTP/1.1 200 OK"},
        WireCase{"chunked", "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n",
                 "HTTP/1.1 200 OK"},
        WireCase{"length_and_coding", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n",
                 "2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        WireCase{"two_lengths", "Content-Length: 2\r\nContent-Length: 2\r\n", "{}",
                 "HTTP/1.1 400 Bad Request"},
        WireCase{"unknown_coding", "Transfer-Encoding: gzip\r\n", "",
                 "HTTP/1.1 501 Not Implemented"},
        WireCase{"chunked_substring", "Transfer-Encoding: xchunkedx\r\n", "",
                 "HTTP/1.1 501 Not Implemented"},
        WireCase{"nul_in_value", std::string("X: a\0b\r\n", 8), "", "HTTP/1.1 400 Bad Request"},
        WireCase{"nbsp_length", "Content-Length: 2\xc2\xa0\r\n", "{}", "HTTP/1.1 400 Bad Request"},
        WireCase{"chunk_extension_1500", "Transfer-Encoding: chunked\r\n",
                 "2;" + std::string(1500, 'e') + "\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 200 OK"}),
    [](const auto& i) { return std::string(i.param.name); });

// 64 KiB counted through the last header's CRLF, plus the 2-byte empty line, for 65538 bytes in
// all. All but the last byte come first, so the server has a full-size head without its end and
// must wait rather than refuse.
TEST_F(HttpServerTest, HeadOfExactlyTheLimitIsAcceptedWhenItsLastByteComesLater) {
  std::string start = "GET /n/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX: ";
  std::string head = start + std::string(64 * 1024 - start.size() - 2, 'a') + "\r\n\r\n";
  Trickler t(port);
  ASSERT_TRUE(t.Connected());
  t.Send(head.substr(0, head.size() - 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.Send(head.substr(head.size() - 1));
  EXPECT_EQ(AnswerReader(t.Fd()).Next().first, "HTTP/1.1 200 OK");
}

// Each round sends 10000 chunks of "1\r\na\r\n" (60000 bytes), until the server's answer makes the
// socket readable or 100 rounds have passed.
TEST_F(HttpServerTest, EndlessChunkedBodyIsRefusedAndClosedAtOnce) {
  // 1-byte chunks never fill the body cap; the encoded length does, and the client that keeps
  // sending is told so and cut off rather than left stalled until its deadline.
  Trickler t(port);
  ASSERT_TRUE(t.Connected());
  t.Send("POST /n/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunks;
  for (int i = 0; i < 10000; ++i) chunks += "1\r\na\r\n";
  std::string answer;
  for (int i = 0; i < 100; ++i) {
    pollfd p{t.Fd(), POLLIN, 0};
    // poll with timeout 0 only checks whether an answer is already there.
    if (::poll(&p, 1, 0) > 0) break;
    t.Send(chunks);
  }
  auto [status, body] = AnswerReader(t.Fd()).Next();
  EXPECT_EQ(status, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(body, "request body too large\n");
  // The refused connection must also be closed, not kept until its body deadline.
  EXPECT_TRUE(Eventually([&] { return http.ActiveConnections() == 0; }));
}

// The last chunk is followed by a trailer line that never ends. 10 × 8000 bytes is over the 64 KiB
// head limit, so the answer is 431.
TEST_F(HttpServerTest, EndlessTrailerIsRefused) {
  Trickler t(port);
  ASSERT_TRUE(t.Connected());
  t.Send("POST /n/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: ");
  for (int i = 0; i < 10; ++i) t.Send(std::string(8000, 'a'));
  EXPECT_EQ(AnswerReader(t.Fd()).Next().first, "HTTP/1.1 431 Request Header Fields Too Large");
}

// With the token required, a POST head announcing 1000000 bytes is answered 401 and closed without
// the body being awaited. The server then still takes an authorized POST.
TEST_F(TokenTest, BodyWithoutTheTokenIsRefusedBeforeItIsRead) {
  Trickler t(port);
  ASSERT_TRUE(t.Connected());
  // Only the head is sent: the answer must not wait for the megabyte it announces.
  t.Send("POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: 1000000\r\n\r\n");
  auto [status, body] = AnswerReader(t.Fd()).Next();
  EXPECT_EQ(status, "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(t.ClosedWithin(5000));
  EXPECT_EQ(Fetch(port, "POST", "/x", {"Authorization: Bearer 0123abcd"}, "{}").status, 200);
}

// accepts_body lets only /takes send a body, and with is_public null no GET is public. The answers
// give the body size the handler received.
TEST(HttpServer, BodyForARouteThatTakesNoneIsRefusedBeforeItIsRead) {
  HttpServer http;
  ASSERT_TRUE(http.Listen("127.0.0.1:0").has_value());
  http.Serve(Site{[](const Request& req, Response& res) {
                    res.set_content(std::to_string(req.body.size()), "text/plain");
                  },
                  [](const Request& req) { return req.path == "/takes"; }, nullptr},
             std::make_shared<StopSignal>());
  const int port = http.Port();
  const std::string big(100000, 'a');
  // The route that takes a body receives all 100000 bytes.
  EXPECT_EQ(Fetch(port, "POST", "/takes", {}, big).body, "100000");
  // A few bytes are still read, for clients that send "{}" with every POST.
  EXPECT_EQ(Fetch(port, "POST", "/other", {}, "{}").body, "2");
  Trickler t(port);
  ASSERT_TRUE(t.Connected());
  t.Send("POST /other HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: 100000\r\n\r\n");
  // Only the head is sent. Announcing 100000 bytes to a route without a body is over
  // kUnwantedBodyBytes, so the request is refused at once.
  EXPECT_EQ(AnswerReader(t.Fd()).Next().first, "HTTP/1.1 413 Payload Too Large");
}

// With a limit of 3 and three idle connections, a fourth connection is still served. The
// connection that has waited longest for its client, idle[0], is closed to make room.
TEST(HttpServer, ConnectionLimitPushesOutTheLongestWaitingClient) {
  HttpServer http;
  ASSERT_TRUE(http.Listen("127.0.0.1:0").has_value());
  http.SetConnectionLimit(3);
  http.Serve([](const Request&, Response& res) { writeJSON(res, 200, base::OJson::object()); },
             std::make_shared<StopSignal>());
  std::vector<std::unique_ptr<Trickler>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Trickler>(http.Port()));
    // Waits for each connection to be counted before opening the next, so idle[0] is surely the
    // oldest.
    ASSERT_TRUE(Eventually([&] { return http.ActiveConnections() == i + 1; }));
  }
  EXPECT_EQ(Fetch(http.Port(), "GET", "/x").status, 200);
  EXPECT_TRUE(idle[0]->ClosedWithin(5000));
  // At most 3, since the Fetch connection may already be gone.
  EXPECT_LE(http.ActiveConnections(), 3);
}

}  // namespace
}  // namespace vantor::web
