/*
 * Tests Client against an in-process TestHost that records each request and serves canned answers.
 * The cases cover request shape, query encoding, config switches under concurrency, how status
 * codes and bad envelopes map to error messages, the answer size cap, and connection, timeout and
 * cancellation failures. The fixture counts wake-up callbacks, so each case also checks whether
 * the registration loop would be woken.
 */
#include "velmorahost/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fd.h"
#include "fetch/transfer.h"
#include "velmorahost/testhost.h"

namespace vantor::velmorahost {
namespace {

using namespace std::chrono_literals;

class ClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(fetch::GlobalInit()); }

  void SetUp() override {
    ASSERT_TRUE(host_.Ok());
    // Fixture clients count wake-ups in signals_; a client built inside a test counts them only if
    // it installs the same callback.
    client_.SetRuntimeRegistrationSignal([this] { ++signals_; });
  }

  base::Context bg_ = base::Context::Background();
  TestHost host_;
  // The doubled trailing slash checks that the constructor trims it.
  Client client_{host_.BaseURL() + "//", "tok"};
  // Atomic because the callback may run on worker threads.
  std::atomic<int> signals_{0};
};

TEST_F(ClientTest, RegisterRuntimeSendsBodyAndBearer) {
  auto reg = NewRuntimeRegistration("127.0.0.1:8080", 42, base::SysTime(1709993100s));
  ASSERT_TRUE(client_.RegisterRuntime(bg_, reg));
  auto reqs = host_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/runtime");
  // The body is compared byte for byte, so field order and timestamp format are part of what is
  // checked.
  EXPECT_EQ(reqs[0].body,
            R"({"listenAddr":"127.0.0.1:8080","apiPrefix":"/vantor/api",)"
            R"("uiPrefix":"/vantor/velmora","pid":42,"startedAt":"2024-03-09T14:05:00Z"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST_F(ClientTest, CatalogDecodesDataWithoutBodyHeaders) {
  // The unknown top-level key must not make decoding fail.
  host_.SetCatalog(R"({"version":2,"generation":9,"unknown":true,
      "projects":[{"velmoraProjectId":"p1","name":"api","repoRoot":"/src/api"}],
      "workspaces":[{"velmoraProjectId":"p1","velmoraTaskId":"t1","rootDir":"/wt/t1",
                     "branch":"b","archived":true}]})");
  auto cat = client_.Catalog(bg_);
  ASSERT_TRUE(cat) << cat.error().Message();
  EXPECT_EQ(cat->Version, 2);
  EXPECT_EQ(cat->Generation, 9u);
  ASSERT_EQ(cat->Projects.size(), 1u);
  EXPECT_EQ(cat->Projects[0].RepoRoot, "/src/api");
  ASSERT_EQ(cat->Workspaces.size(), 1u);
  EXPECT_EQ(cat->Workspaces[0].VelmoraTaskID, "t1");
  EXPECT_TRUE(cat->Workspaces[0].Archived);

  auto reqs = host_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/catalog");  // trailing slashes of the base are dropped
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  // A GET has no payload, so no Content-Type is sent.
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
  // A successful call never wakes.
  EXPECT_EQ(signals_, 0);
}

TEST_F(ClientTest, EmptyTokenSendsNoAuthorization) {
  Client anon(host_.BaseURL(), "");
  ASSERT_TRUE(anon.Catalog(bg_));
  ASSERT_EQ(host_.Requests().size(), 1u);
  EXPECT_EQ(host_.Requests()[0].Header("Authorization"), std::nullopt);
}

TEST_F(ClientTest, DataNullLeavesResultEmpty) {
  // Null `data` still succeeds, with a default result: version 0 and no projects.
  host_.SetCatalog("null");
  auto cat = client_.Catalog(bg_);
  ASSERT_TRUE(cat) << cat.error().Message();
  EXPECT_EQ(cat->Version, 0);
  EXPECT_TRUE(cat->Projects.empty());
}

TEST_F(ClientTest, ContextEscapesQuery) {
  host_.SetContext(R"({"velmoraProjectId":"a b","scope":"task","rootDirs":null,
                       "returnUrl":"http://127.0.0.1/back"})");
  // Space becomes '+', and reserved characters and UTF-8 bytes are percent-encoded, so "a b&c/ü"
  // turns into "a+b%26c%2F%C3%BC".
  auto c = client_.Context(bg_, "a b&c/ü", "t=1?+");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->VelmoraProjectID, "a b");
  EXPECT_EQ(c->Scope, "task");
  EXPECT_FALSE(c->RootDirs.has_value());
  EXPECT_EQ(c->ReturnURL, "http://127.0.0.1/back");

  // Empty ids still send project_id= but leave task_id out.
  ASSERT_TRUE(client_.Context(bg_, "", ""));
  auto reqs = host_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/context?project_id=a+b%26c%2F%C3%BC&task_id=t%3D1%3F%2B");
  EXPECT_EQ(reqs[1].target, "/context?project_id=");
}

TEST_F(ClientTest, UpdateConfigMovesLaterRequests) {
  TestHost other;
  ASSERT_TRUE(other.Ok());
  // The spaces, newline and trailing '/' around the new base and the spaces around the token are
  // all trimmed.
  client_.UpdateConfig("  " + other.BaseURL() + "/ \n", " tok2 ");
  ASSERT_TRUE(client_.Catalog(bg_));
  EXPECT_TRUE(host_.Requests().empty());
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].target, "/catalog");
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), "Bearer tok2");
}

// Requests racing with UpdateConfig use one host's address and token, never a mix.
TEST_F(ClientTest, ConcurrentRequestsSeeWholeSettings) {
  // Three workers make 30 Catalog calls while a fourth switches settings 20 times; each host must
  // see only its own token, proving URL and token are read together.
  TestHost other;
  ASSERT_TRUE(other.Ok());
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block closes, so the counts checked below are final.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (!client_.Catalog(bg_)) ++failures;
        }
      });
    }
    workers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Odd i points back at the fixture host with "tok", even i at the other host with "tok2".
        client_.UpdateConfig(i % 2 ? host_.BaseURL() : other.BaseURL(), i % 2 ? "tok" : "tok2");
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(host_.Requests().size() + other.Requests().size(), 30u);
  for (const auto& r : host_.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  for (const auto& r : other.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer tok2");
}

enum class Call { kCatalog, kContext, kRegister };

// One table row: the call to make, the host's answer, the expected message and the expected
// wake-up count.
struct AnswerCase {
  const char* name;
  Call call;
  HostAnswer answer;
  const char* want_err;  // empty: success
  int want_signals;
};

class ClientAnswerTest : public ClientTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(ClientAnswerTest, ReportsAndWakes) {
  const AnswerCase& c = GetParam();
  // Picks the path whose answer is replaced for this call.
  const char* path = c.call == Call::kCatalog   ? "/catalog"
                     : c.call == Call::kContext ? "/context"
                                                : "/runtime";
  host_.SetAnswer(path, c.answer);
  base::Status st;
  switch (c.call) {
    case Call::kCatalog: {
      auto r = client_.Catalog(bg_);
      if (!r) st = base::Fail(r.error());
      break;
    }
    case Call::kContext: {
      // "p 1" is encoded as p+1, as the expected messages show.
      auto r = client_.Context(bg_, "p 1", "t1");
      if (!r) st = base::Fail(r.error());
      break;
    }
    case Call::kRegister:
      st = client_.RegisterRuntime(bg_, NewRuntimeRegistration("127.0.0.1:1", 1, {}));
      break;
  }
  // An empty want_err means the call must succeed.
  if (*c.want_err == '\0') {
    EXPECT_TRUE(st) << st.error().Message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want_err);
  }
  EXPECT_EQ(signals_, c.want_signals);
}

// Only 401, 500 and 503 answers to Catalog or Context wake. 403, 404, every RegisterRuntime
// failure and envelope errors do not, since envelope errors follow a 2xx. "huge" is one byte over
// the 16777216-byte default cap.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClientAnswerTest,
    testing::Values(
        AnswerCase{"catalog_401", Call::kCatalog, HostAnswer::Code(401),
                   "velmora host GET /catalog returned 401 Unauthorized", 1},
        AnswerCase{"catalog_500", Call::kCatalog, HostAnswer::Code(500),
                   "velmora host GET /catalog returned 500 Internal Server Error", 1},
        AnswerCase{"catalog_503", Call::kCatalog, HostAnswer::Code(503),
                   "velmora host GET /catalog returned 503 Service Unavailable", 1},
        AnswerCase{"catalog_403", Call::kCatalog, HostAnswer::Code(403),
                   "velmora host GET /catalog returned 403 Forbidden", 0},
        AnswerCase{"context_404", Call::kContext, HostAnswer::Code(404),
                   "velmora host GET /context?project_id=p+1&task_id=t1 returned 404 Not Found", 0},
        AnswerCase{"context_401", Call::kContext, HostAnswer::Code(401),
                   "velmora host GET /context?project_id=p+1&task_id=t1 returned 401 "
                   "Unauthorized",
                   1},
        AnswerCase{"register_401", Call::kRegister, HostAnswer::Code(401),
                   "velmora host POST /runtime returned 401 Unauthorized", 0},
        AnswerCase{"register_502", Call::kRegister, HostAnswer::Code(502),
                   "velmora host POST /runtime returned 502 Bad Gateway", 0},
        AnswerCase{"not_json", Call::kCatalog, HostAnswer::Raw("<html>"),
                   "velmora host GET /catalog: decode answer: [json.exception.parse_error.101] "
                   "parse error at line 1, column 1: syntax error while parsing value - invalid "
                   "literal; last read: '<'",
                   0},
        AnswerCase{"not_envelope", Call::kCatalog, HostAnswer::Raw("[1]"),
                   "velmora host GET /catalog: decode answer: want object, got array", 0},
        AnswerCase{"success_false", Call::kCatalog, HostAnswer::Failure("nope"),
                   "velmora host error: nope", 0},
        AnswerCase{"success_false_empty_message", Call::kContext, HostAnswer::Failure(""),
                   "velmora host error: ", 0},
        AnswerCase{"success_false_no_message", Call::kRegister, HostAnswer::Failure(std::nullopt),
                   "velmora host error", 0},
        AnswerCase{"success_absent", Call::kCatalog, HostAnswer::Raw(R"({"data":{}})"),
                   "velmora host error", 0},
        AnswerCase{
            "success_wrong_type", Call::kCatalog, HostAnswer::Raw(R"({"success":"yes","data":{}})"),
            "velmora host GET /catalog: decode answer: success: want boolean, got string", 0},
        AnswerCase{"message_wrong_type", Call::kCatalog,
                   HostAnswer::Raw(R"({"success":false,"message":7})"),
                   "velmora host GET /catalog: decode answer: message: want string, got number", 0},
        AnswerCase{"data_wrong_types", Call::kCatalog,
                   HostAnswer::Ok(R"({"projects":[{"name":["api"]}]})"),
                   "velmora host GET /catalog: decode answer: data.projects[0].name: want "
                   "string, got array",
                   0},
        AnswerCase{"data_absent", Call::kContext, HostAnswer::Raw(R"({"success":true})"),
                   "velmora host GET /context?project_id=p+1&task_id=t1: decode answer: data "
                   "missing",
                   0},
        AnswerCase{"register_any_data", Call::kRegister, HostAnswer::Ok(R"([1,"x"])"), "", 0},
        AnswerCase{"register_data_absent", Call::kRegister, HostAnswer::Raw(R"({"success":true})"),
                   "velmora host POST /runtime: decode answer: data missing", 0},
        AnswerCase{"huge", Call::kCatalog, HostAnswer::Huge(kMaxAnswerBytes + 1),
                   "velmora host GET /catalog: answer larger than 16777216 bytes", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With a cap of 100000, exactly 100000 bytes pass and 100001 fail.
TEST_F(ClientTest, AnswerCapIsInclusive) {
  Client small(host_.BaseURL(), "tok", kDefaultTimeout, 100000);
  auto reg = NewRuntimeRegistration("127.0.0.1:1", 1, {});
  host_.SetAnswer("/runtime", HostAnswer::Huge(100000));
  EXPECT_TRUE(small.RegisterRuntime(bg_, reg));
  host_.SetAnswer("/runtime", HostAnswer::Huge(100001));
  auto st = small.RegisterRuntime(bg_, reg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "velmora host POST /runtime: answer larger than 100000 bytes");
}

// A port that refuses connections: bound, never listening.
class RefusedPort {
 public:
  // Binding to port 0 on loopback lets the kernel choose a free port, read back with getsockname.
  // Without listen, connections to it are refused. port_ stays 0 if bind or getsockname fails,
  // which the test asserts against.
  RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  // Closing releases the port.
  ~RefusedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A refused connection is a transport failure: it wakes for Catalog but not for RegisterRuntime,
// so the count stays at 1.
TEST_F(ClientTest, RefusedConnectionWakesForCatalogOnly) {
  RefusedPort refused;
  ASSERT_GT(refused.port(), 0);
  client_.UpdateConfig("http://127.0.0.1:" + std::to_string(refused.port()), "tok");

  auto cat = client_.Catalog(bg_);
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().Message(), "velmora host GET /catalog: couldn't connect to server");
  EXPECT_EQ(signals_, 1);

  auto st = client_.RegisterRuntime(bg_, NewRuntimeRegistration("127.0.0.1:1", 1, {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "velmora host POST /runtime: couldn't connect to server");
  EXPECT_EQ(signals_, 1);
}

TEST_F(ClientTest, TimeoutEndsHangingRequestAndWakes) {
  // A 300ms per-request timeout on a separate client, which installs the same counter callback.
  Client quick(host_.BaseURL(), "tok", 300ms);
  quick.SetRuntimeRegistrationSignal([this] { ++signals_; });
  // Hang keeps the request open, so only the timeout ends it; the timeout is a transport failure
  // and wakes.
  host_.SetAnswer("/catalog", HostAnswer::Hang());
  auto cat = quick.Catalog(bg_);
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().Message(), "velmora host GET /catalog: timeout was reached");
  EXPECT_EQ(signals_, 1);
}

TEST_F(ClientTest, CancelledContextEndsRequestWithoutWaking) {
  host_.SetAnswer("/catalog", HostAnswer::Hang());
  auto [ctx, cancel] = base::Context::WithCancel(bg_);
  // Cancels only after the host has seen the request, so the cancellation ends an in-flight
  // transfer instead of preventing it.
  std::jthread canceller([&, cancel = cancel] {
    host_.WaitForRequests("/catalog", 1, 10s);
    cancel();
  });
  auto cat = client_.Catalog(ctx);
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().Message(), "velmora host GET /catalog: context canceled");
  // Cancellation is not a transport failure, so nothing wakes.
  EXPECT_EQ(signals_, 0);
}

// The context's 200ms deadline ends the request well before the client's default timeout, and its
// error names the deadline.
TEST_F(ClientTest, ContextDeadlineEndsRequest) {
  host_.SetAnswer("/runtime", HostAnswer::Hang());
  auto [ctx, cancel] = base::Context::WithTimeout(bg_, 200ms);
  auto st = client_.RegisterRuntime(ctx, NewRuntimeRegistration("127.0.0.1:1", 1, {}));
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "velmora host POST /runtime: context deadline exceeded");
}

}  // namespace
}  // namespace vantor::velmorahost
