#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testutil.h"

namespace vantor::base {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, CapturesOutputEnvAndDir) {
  testutil::TempDir dir;
  Spawn s;
  s.argv = {"bash", "-c", "echo out:$FOO; pwd; echo err >&2; exit 3"};
  s.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  s.dir = dir.path();
  auto r = RunCapture(Context::Background(), std::move(s));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "out:bar\n" + dir.path() + "\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit.String(), "exit status 3");
}

TEST(Subprocess, OwnGroupAndOutputFiles) {
  testutil::TempDir dir;
  auto out = OpenFile(dir.Path("out.log"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(out);
  Spawn s;
  s.argv = {"bash", "-c", "ps -o pgid= -p $$ | tr -d ' '; echo $$"};
  s.out = std::move(*out);
  auto c = Start(std::move(s));
  ASSERT_TRUE(c) << c.error().Message();
  auto ex = c->Wait(Context::Background());
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->Success());
  auto text = fs::ReadFile(dir.Path("out.log"));
  ASSERT_TRUE(text);
  auto nl = text->find('\n');
  EXPECT_EQ(text->substr(0, nl), text->substr(nl + 1, text->size() - nl - 2));
}

TEST(Subprocess, ContextEndKillsChild) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  Spawn s;
  s.argv = {"sleep", "30"};
  auto c = Start(std::move(s));
  ASSERT_TRUE(c);
  auto ex = c->Wait(ctx);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->String(), "signal: killed");

  Spawn s2;
  s2.argv = {"sleep", "30"};
  auto r = RunCapture(ctx, std::move(s2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
}

TEST(Subprocess, MissingProgramFailsAtStart) {
  Spawn s;
  s.argv = {"vantor-no-such-program"};
  auto c = Start(std::move(s));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "exec: \"vantor-no-such-program\": executable file not found in $PATH");
}

TEST(Subprocess, DestructorKillsUnwaitedChild) {
  pid_t pid;
  {
    Spawn s;
    s.argv = {"sleep", "30"};
    auto c = Start(std::move(s));
    ASSERT_TRUE(c);
    pid = c->Pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

}  // namespace
}  // namespace vantor::base
