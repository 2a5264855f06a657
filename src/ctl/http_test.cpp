#include "ctl/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ctl/commands.h"

namespace vantor::ctl {
namespace {

// A loopback listener that answers each connection's requests with the next canned answers and
// then closes that connection. Every wait is bounded, so a client that never comes ends it.
class ScriptedServer {
 public:
  // answers[i] are the answers sent on the i-th connection, one per request read.
  explicit ScriptedServer(std::vector<std::vector<std::string>> answers) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this, answers = std::move(answers)] { Serve(answers); });
  }
  ~ScriptedServer() {
    Join();
    close(fd_);
  }
  const std::string& Addr() const { return addr_; }
  // Waits until every scripted connection was served.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The request lines received, in order ("GET /x HTTP/1.1"); read after Join().
  std::vector<std::string> requests;

 private:
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  }
  void Serve(const std::vector<std::vector<std::string>>& answers) {
    for (const auto& conn_answers : answers) {
      if (!Readable(fd_)) return;
      int c = accept(fd_, nullptr, nullptr);
      std::string in;
      for (const std::string& answer : conn_answers) {
        while (in.find("\r\n\r\n") == std::string::npos && Readable(c)) {
          char buf[4096];
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        requests.push_back(in.substr(0, in.find("\r\n")));
        in.erase(0, end + 4);
        (void)!write(c, answer.data(), answer.size());
      }
      close(c);
    }
  }

  int fd_ = -1;
  std::string addr_;
  std::thread thread_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";

TEST(Http, ReconnectsWhenTheKeptConnectionWasClosed) {
  ScriptedServer server({{kOk}, {kOk}});
  Http http(server.Addr(), "");
  ASSERT_TRUE(http.GetJson("/a").has_value());
  // The server closed the first connection after one answer: the client must not fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = http.GetJson("/b");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  server.Join();
  EXPECT_EQ(server.requests.size(), 2u);
}

TEST(Http, KeepsOneConnectionForSeveralRequests) {
  ScriptedServer server({{kOk, kOk}});
  Http http(server.Addr(), "tok");
  ASSERT_TRUE(http.Get("/a").has_value());
  ASSERT_TRUE(http.Post("/b").has_value());
  server.Join();
  EXPECT_EQ(server.requests, (std::vector<std::string>{"GET /a HTTP/1.1", "POST /b HTTP/1.1"}));
}

TEST(Http, StreamStopsWhenTheReaderHasEnough) {
  // The answer never ends properly (no last chunk): only a reader that stops early succeeds.
  ScriptedServer server(
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "6\r\nevent:\r\n4\r\n x\n\n\r\n"}});
  Http http(server.Addr(), "");
  std::string got;
  auto st = http.Stream("/s", 5000, [&](std::string_view piece) {
    got.append(piece);
    return got.find("\n\n") == std::string::npos;
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(got, "event: x\n\n");
}

TEST(Http, StreamAnsweredWithAnErrorGivesItsText) {
  ScriptedServer server({{"HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nnot found\n"}});
  Http http(server.Addr(), "");
  auto st = http.Stream("/s", 5000, [](std::string_view) { return true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "not found");
}

TEST(Http, RefusedConnectionIsUnreachable) {
  std::string addr;
  {
    ScriptedServer closed({});
    addr = closed.Addr();
  }
  Http http(addr, "");
  auto r = http.Get("/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(std::errc::connection_refused)) << r.error().Message();
  EXPECT_FALSE(PortAccepts(addr, std::stoi(addr.substr(addr.rfind(':') + 1))));
}

TEST(Http, EscapeKeepsKeysReadable) {
  EXPECT_EQ(Escape("ab12:shop:web"), "ab12:shop:web");
  EXPECT_EQ(Escape("a b/c%?&"), "a%20b%2Fc%25%3F%26");
  EXPECT_EQ(UIURL("http://h:1", "ab12:shop:web"), "http://h:1/vantor/web/tasks/ab12%3Ashop%3Aweb");
}

}  // namespace
}  // namespace vantor::ctl
