#include "runner/test_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vantor::runner::testing {

int UnusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace vantor::runner::testing

namespace vantor::runner::testing {
namespace {

// Task processes run under a login shell; an empty HOME keeps the developer's profile (and
// whatever it starts) out of the tests.
struct CleanHome {
  CleanHome() {
    auto d = base::fs::MakeTempDir("vantor-runner-home-");
    if (d) {
      dir = *d;
      ::setenv("HOME", dir.c_str(), 1);
    }
  }
  ~CleanHome() {
    if (!dir.empty()) (void)base::fs::RemoveAll(dir);
  }
  std::string dir;
};
const CleanHome kCleanHome;

}  // namespace
}  // namespace vantor::runner::testing
