#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/testutil.h"
#include "e2e_util.h"

namespace vantor::e2e {
namespace {

using namespace std::chrono_literals;

const char kTask[] =
    "name: %s\n"
    "version: 1\n"
    "processes:\n"
    "  - name: main\n"
    "    cmd: sleep 30\n";

std::string TaskYaml(const std::string& name) {
  std::string s = kTask;
  s.replace(s.find("%s"), 2, name);
  return s;
}

using testutil::Eventually;

TEST(Daemon, StartsServesAndStopsOnSignal) {
  testutil::TempDir dir;
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a"));
  Daemon d({"--project", dir.Path("p"), "--web", "127.0.0.1:0"});
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();
  auto [status, body] = Http("GET", url + "/vantor/api/runner");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_EQ(d.Stderr(), "");
}

// Task files added, removed or moved while the daemon runs show up without a request: the
// project's definition directories are watched and a change rescans that workspace.
TEST(Daemon, TaskFilesAddedAndRemovedShowUpByThemselves) {
  testutil::TempDir dir;
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a"));
  Daemon d({"--project", dir.Path("p"), "--web", "127.0.0.1:0"});
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();
  auto names = [&] {
    auto [status, body] = Http("GET", url + "/vantor/api/tasks");
    std::string out;
    for (const char* n : {"a", "b", "web"}) {
      if (body.find("\"name\":\"" + std::string(n) + "\"") != std::string::npos)
        out += n + std::string(" ");
    }
    return out;
  };
  dir.Write("p/.vantor/tasks/b.yaml", TaskYaml("b"));
  EXPECT_TRUE(Eventually([&] { return names() == "a b "; })) << names() << d.Stderr();
  ASSERT_TRUE(base::fs::Remove(dir.Path("p/.vantor/tasks/a.yaml")));
  EXPECT_TRUE(Eventually([&] { return names() == "b "; })) << names();
  // A directory of its own, made first and filled afterwards.
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("p/.vantor/tasks/web")));
  std::this_thread::sleep_for(1s);
  dir.Write("p/.vantor/tasks/web/task.yaml", TaskYaml("web"));
  EXPECT_TRUE(Eventually([&] { return names() == "b web "; })) << names();
  // Moved away into a directory the tasks are not searched in.
  ASSERT_EQ(::rename(dir.Path("p/.vantor/tasks/b.yaml").c_str(), dir.Path("p/b.yaml").c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return names() == "web "; })) << names();
  EXPECT_EQ(d.Stop(), 0);
}

// The daemon-wide event stream read over a raw connection, so that the test sees each event as
// the daemon sends it.
class EventStream {
 public:
  explicit EventStream(const std::string& url) {
    // url is http://127.0.0.1:<port>/...
    auto colon = url.find(':', url.find("//"));
    int port = std::stoi(url.substr(colon + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req =
        "GET /vantor/api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ok_ = ::write(fd_, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  }
  ~EventStream() { ::close(fd_); }
  // Reads until text holds `want` (up to 20 s).
  bool ReadUntil(const std::string& want) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (ok_ && text_.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) return false;
      if (n > 0) text_.append(buf, static_cast<size_t>(n));
    }
    return ok_;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string text_;
};

// A broken task file written while the daemon runs: the watched project file asks for a rescan,
// which lists the file as a problem and tells open event streams, without a request.
TEST(Daemon, RescanAfterAnEditReportsTheCatalogOnTheEventStream) {
  testutil::TempDir dir;
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a"));
  Daemon d({"--project", dir.Path("p"), "--web", "127.0.0.1:0"});
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();
  EventStream events(url);
  ASSERT_TRUE(events.ReadUntil("event: hello")) << events.text();

  const std::string bad = dir.Write("p/.vantor/tasks/bad.yaml", "name: bad\nprocesses: [\n");
  dir.Write("p/.vantor/project.yaml", "name: p\n# edited\n");
  EXPECT_TRUE(events.ReadUntil("event: catalog")) << events.text();
  EXPECT_TRUE(events.ReadUntil(bad)) << events.text();
  EXPECT_EQ(d.Stop(), 0);
}

// The key of the task named name in the task list, "" when it is not listed.
std::string TaskKey(const std::string& url, const std::string& name) {
  auto [status, body] = Http("GET", url + "/vantor/api/tasks");
  if (status != 200) return "";
  auto list = nlohmann::json::parse(body, nullptr, false);
  if (!list.is_array()) return "";
  for (const auto& t : list) {
    if (t.value("name", "") == name) return t.value("key", "");
  }
  return "";
}

// A task file larger than the source view shows still loads: the task is listed and the source
// endpoint answers "not found" for it alone.
TEST(Daemon, TaskFileOverOneMebibyteLoadsButItsSourceIsNotServed) {
  testutil::TempDir dir;
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a"));
  dir.Write("p/.vantor/tasks/big.yaml", TaskYaml("big") + "#" + std::string(2 << 20, 'x') + "\n");
  Daemon d({"--project", dir.Path("p"), "--web", "127.0.0.1:0"});
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();

  std::string big = TaskKey(url, "big");
  ASSERT_FALSE(big.empty()) << d.Stderr();
  EXPECT_EQ(Http("GET", url + "/vantor/api/tasks/" + big + "/source"),
            std::make_pair(404, std::string("not found\n")));
  EXPECT_EQ(Http("GET", url + "/vantor/api/tasks/" + TaskKey(url, "a") + "/source"),
            std::make_pair(200, TaskYaml("a")));
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_EQ(d.Stderr(), "");
}

// Control files in a directory that appears only after start-up: the state file starts the task,
// a later command token restarts it, the stop file stops it and is emptied.
TEST(Daemon, ControlFilesInADirectoryMadeLaterSteerTheTask) {
  testutil::TempDir dir;
  dir.Write("home/.keep", "");
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a") +
                                          "watch:\n"
                                          "  stopFile: .vantor/control/a.stop\n"
                                          "  stateFile: .vantor/control/a.state\n");
  dir.Write("p/.vantor/tasks/b.yaml", TaskYaml("b") +
                                          "watch:\n"
                                          "  restartFiles: [.vantor/restart/b]\n");
  Daemon d({"--project", dir.Path("p"), "--web", "127.0.0.1:0"}, "", {"HOME=" + dir.Path("home")});
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();
  auto task = [&] {
    auto [status, body] = Http("GET", url + "/vantor/api/tasks");
    return status == 200 ? body : std::string();
  };
  auto run_id = [&] {
    std::string body = task();
    auto at = body.find("\"runId\":\"");
    return at == std::string::npos ? std::string()
                                   : body.substr(at + 9, body.find('"', at + 9) - at - 9);
  };
  std::this_thread::sleep_for(1s);  // a few ticks see the directory missing

  dir.Write("p/.vantor/control/a.state", "RESTART one\n");
  ASSERT_TRUE(Eventually([&] {
    return task().find("\"status\":\"running\"") != std::string::npos;
  })) << task()
      << d.Stderr();
  std::string first = run_id();
  ASSERT_FALSE(first.empty());

  // Same size, new token: only the contents change, not the directory.
  std::this_thread::sleep_for(1100ms);  // a distinct run ID
  dir.Write("p/.vantor/control/a.state", "RESTART two\n");
  EXPECT_TRUE(Eventually([&] {
    std::string id = run_id();
    return !id.empty() && id != first && task().find("\"status\":\"running\"") != std::string::npos;
  })) << task();

  dir.Write("p/.vantor/control/a.stop", "STOP\n");
  EXPECT_TRUE(Eventually([&] {
    std::string body = task();
    return body.find("\"status\":\"running\"") == std::string::npos;
  })) << task();

  // The first restart file, written at once into a directory that did not exist: no event can
  // tell of it, yet it counts.
  dir.Write("p/.vantor/restart/b", "1\n");
  EXPECT_TRUE(Eventually([&] {
    return task().find("\"status\":\"running\"") != std::string::npos;
  })) << task();
  EXPECT_TRUE(Eventually([&] {
    return base::fs::ReadFile(dir.Path("p/.vantor/control/a.stop")).value_or("x").empty();
  }));
  EXPECT_EQ(d.Stop(), 0);
}

// The loopback address written as an IPv4-mapped IPv6 address: the daemon does not count it as
// loopback, so it asks for the token, yet nothing leaves the machine. False where IPv6 is off.
constexpr const char* kMappedLoopback = "[::ffff:127.0.0.1]:0";
bool CanBindMappedLoopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// {status, body} of a GET sent by the curl program with extra arguments.
std::pair<std::string, std::string> Curl(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-s", "-m", "10", "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = RunProgram("curl", args);
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {"", r.out};
  return {r.out.substr(nl + 1), r.out.substr(0, nl)};
}

TEST(Daemon, BeyondLoopbackEveryRequestNeedsTheToken) {
  if (!CanBindMappedLoopback()) GTEST_SKIP() << "no IPv6 here";
  testutil::TempDir dir;
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a"));
  std::string token_file = dir.Write("token", "0123abcd\n");
  ASSERT_EQ(::chmod(token_file.c_str(), 0600), 0);
  Daemon d({"--project", dir.Path("p"), "--web", kMappedLoopback}, "",
           {"VANTOR_TOKEN_FILE=" + token_file});
  std::string url = d.WaitForURL();
  ASSERT_TRUE(url.ends_with("/vantor/web/#token=0123abcd")) << url << d.Stderr();
  std::string base = url.substr(0, url.find("/vantor/web/"));
  auto [none_status, none_body] = Curl({base + "/vantor/api/runner"});
  EXPECT_EQ(none_status, "401");
  EXPECT_NE(none_body.find("Authorization: Bearer <token>"), std::string::npos) << none_body;
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer 0123abcd", base + "/vantor/api/runner"}).first,
            "200");
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer 0123abce", base + "/vantor/api/runner"}).first,
            "401");
  // A link of the older form moves the token into the fragment, which the browser keeps to
  // itself.
  auto moved = RunProgram("curl", {"-s", "-m", "10", "-o", "/dev/null", "-w", "%{redirect_url}",
                                   base + "/vantor/web/?token=0123abcd"});
  EXPECT_TRUE(moved.out.ends_with("/vantor/web/#token=0123abcd")) << moved.out;
  // A cookie is sent to every port of the host, so it opens nothing.
  EXPECT_EQ(Curl({"-H", "Cookie: vantor_token=0123abcd", base + "/vantor/api/runner"}).first,
            "401");
  // What cannot send a header (an event stream, a download link) reads with a ticket.
  auto [ticket_status, ticket_body] =
      Curl({"-X", "POST", "-H", "Authorization: Bearer 0123abcd", base + "/vantor/api/ticket"});
  ASSERT_EQ(ticket_status, "200") << ticket_body;
  auto ticket = nlohmann::json::parse(ticket_body, nullptr, false).value("ticket", "");
  EXPECT_EQ(Curl({base + "/vantor/api/runner?ticket=" + ticket}).first, "200");
  EXPECT_EQ(d.Stop(), 0);
}

TEST(Daemon, TokenFileOthersCanReadIsAStartupError) {
  if (!CanBindMappedLoopback()) GTEST_SKIP() << "no IPv6 here";
  testutil::TempDir dir;
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a"));
  std::string token_file = dir.Write("token", "0123abcd\n");
  ASSERT_EQ(::chmod(token_file.c_str(), 0644), 0);
  auto r =
      RunVantor({"--project", dir.Path("p"), "--web", kMappedLoopback, "--token-file", token_file});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vantor: web token: token file " + token_file +
                       ": mode 0644 lets others read it; want 0600\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vantor::e2e
