// The env views against what the processes really get: each process copies the environment it
// was started with (its bash's /proc/<pid>/environ, read before any profile script could change
// it) to a file, and the test compares it key by key with the run's view and the next-start view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testutil.h"
#include "fetch/transfer.h"
#include "runner/manager.h"
#include "runner/probes.h"
#include "runner/test_helpers.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
using EnvMapT = std::map<std::string, std::string>;
using testing::WaitFor;

// NUL-separated NAME=value entries as a map.
EnvMapT ParseEnviron(const std::string& text) {
  EnvMapT out;
  for (const auto& entry : base::Split(text, std::string_view("\0", 1))) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

bool IsSecret(const std::string& name) {
  return base::ToUpper(base::TrimSpace(name)).starts_with("SECRET_");
}

// Keys the runner adds that are not part of the injected view.
bool AddedByRunner(const std::string& name) {
  return name == "PWD" || name == "VANTOR_RUN" || name == "BASH_ENV";
}

// A view without the run marker, whose value names the run and so differs between the next-start
// view and the run.
std::optional<EnvMapT> WithoutRunMarker(std::optional<EnvMapT> m) {
  if (m) m->erase("VANTOR_RUN");
  return m;
}

// Every key of the view is what the process got (a secret only shows as masked); every other key
// the process got is the daemon's own.
void ExpectViewMatches(const EnvMapT& view, const EnvMapT& got, const EnvMapT& daemon) {
  for (const auto& [k, v] : view) {
    auto it = got.find(k);
    ASSERT_NE(it, got.end()) << k;
    if (IsSecret(k)) {
      EXPECT_EQ(v, "<redacted>") << k;
      EXPECT_FALSE(it->second.empty()) << k;
    } else {
      EXPECT_EQ(v, it->second) << k;
    }
  }
  for (const auto& [k, v] : got) {
    if (view.contains(k) || AddedByRunner(k)) continue;
    auto it = daemon.find(k);
    EXPECT_TRUE(it != daemon.end() && it->second == v) << "not in the view: " << k;
  }
}

class EnvViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(fetch::GlobalInit()); }

  // Registers the task file under `key` with the project's defaults, as a scan does.
  void Register(const std::string& cfg) {
    defaults_.RootDir = dir_.path();
    defaults_.Builtins = {{"PROJECT_ROOT", dir_.path()},
                          {"PROJECT_VANTOR_DIR", dir_.Path(".vantor")}};
    auto loaded = LoadDefinitionFromDisk(cfg, defaults_);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    ASSERT_TRUE(m_.UpsertTaskWithDefaults(kKey, "proj", &loaded->task, defaults_));
  }
  void TearDown() override { (void)m_.StopAll(base::Context::Background()); }

  static constexpr const char* kKey = "ws:proj:t";
  testutil::TempDir dir_;
  taskconfig::Defaults defaults_;
  Manager m_;
};

TEST_F(EnvViewsTest, EqualTheEnvironmentTheProcessesGet) {
  dir_.Write(".vantor/envs/000-defaults.env",
             "PATH=${PATH}:/opt/tool/bin\n"
             "API=http://${HOST}:${PORT}\nHOST=localhost\n"
             "SECRET_TOKEN=s3\nA=${B}\nB=${A}\nSELF=${SELF}${SELF}\nROOT=${PROJECT_ROOT}/x\n");
  dir_.Write(".vantor/envs/010-local.env", "PORT=8080\nAPI=${API}/v2\n");
  std::string cfg = dir_.Write(".vantor/tasks/t.yaml",
                               "name: t\nversion: '1'\nprocesses:\n"
                               "  - name: one\n    cmd: cat /proc/$$/environ > one.env; sleep 30\n"
                               "  - name: two\n    env: {OWN: mine, PORT: '9090'}\n"
                               "    cmd: cat /proc/$$/environ > two.env; sleep 30\n");
  Register(cfg);
  auto next = SnapshotTaskInjectedEnvsNext(m_, kKey);
  ASSERT_TRUE(next);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), kKey));
  auto written = [&](const char* name) {
    return WaitFor([&] { return !fs::ReadFile(dir_.Path(name)).value_or("").empty(); });
  };
  ASSERT_TRUE(written("one.env"));
  ASSERT_TRUE(written("two.env"));
  auto run = m_.SnapshotTaskInjectedEnvs(kKey);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->Processes.size(), 2u);
  ASSERT_EQ(next->Processes.size(), 2u);

  EnvMapT daemon = ParseEnviron(base::Join(base::Environ(), std::string_view("\0", 1)));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(run->Processes[i].Name);
    EnvMapT got = ParseEnviron(fs::ReadFile(dir_.Path(run->Processes[i].Name + ".env")).value());
    ASSERT_TRUE(run->Processes[i].Env);
    ExpectViewMatches(*run->Processes[i].Env, got, daemon);
    EXPECT_EQ(WithoutRunMarker(next->Processes[i].Env), WithoutRunMarker(run->Processes[i].Env));

    EXPECT_EQ(got.at("PATH"), daemon.at("PATH") + ":/opt/tool/bin");
    EXPECT_EQ(got.at("API"), "http://localhost:8080/v2");
    EXPECT_EQ(got.at("A"), "${B}");
    EXPECT_EQ(got.at("B"), "${A}");
    EXPECT_FALSE(got.contains("SELF"));
    EXPECT_EQ(got.at("ROOT"), dir_.Path("x"));
  }
  EXPECT_EQ(WithoutRunMarker(run->Base), WithoutRunMarker(next->Base));
  EXPECT_EQ(run->Processes[1].Env->at("PORT"), "9090");
  EXPECT_EQ(run->Processes[1].Env->at("OWN"), "mine");
}

// A value past the per-variable budget stops the start with an error that names it.
TEST_F(EnvViewsTest, OversizedValueFailsTheStart) {
  std::string part(60000, 'x');
  dir_.Write(".vantor/envs/000-defaults.env", "X=" + part + "\nBIG=${X}${X}${X}\n");
  std::string cfg = dir_.Write(".vantor/tasks/t.yaml",
                               "name: t\nversion: '1'\nprocesses:\n  - name: p\n    cmd: true\n");
  Register(cfg);
  auto st = m_.Restart(base::Context::Background(), kKey);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "env BIG is 180004 bytes, over the limit of 131072");
}

// Env files that used to grow without bound or mislead, each started as a task whose process
// writes down the environment it got. `want` maps a name to its value there ("" for not set);
// "<PATH>" stands for the daemon's own PATH. A row with `error` must fail to start with a message
// that holds it.
struct StartCase {
  const char* name;
  std::string (*env_text)();
  std::map<std::string, std::string> want;
  std::string error;
};

// K000000=start and each further key the previous one: every value stays short, but n keys.
std::string ChainBackward(int n) {
  std::string out = "K000000=start\n";
  char line[64];
  for (int i = 1; i < n; ++i) {
    std::snprintf(line, sizeof line, "K%06d=${K%06d}\n", i, i - 1);
    out += line;
  }
  return out;
}

class EnvFileStart : public EnvViewsTest, public ::testing::WithParamInterface<StartCase> {};
TEST_P(EnvFileStart, GivesTheProcessTheWrittenValues) {
  const StartCase& c = GetParam();
  dir_.Write(".vantor/envs/000-defaults.env", c.env_text());
  Register(dir_.Write(".vantor/tasks/t.yaml",
                      "name: t\nversion: '1'\nprocesses:\n"
                      "  - name: p\n    cmd: cat /proc/$$/environ > got.env; sleep 30\n"));
  auto st = m_.Restart(base::Context::Background(), kKey);
  if (!c.error.empty()) {
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    return;
  }
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(WaitFor([&] { return !fs::ReadFile(dir_.Path("got.env")).value_or("").empty(); }));
  EnvMapT got = ParseEnviron(fs::ReadFile(dir_.Path("got.env")).value());
  for (auto [k, want] : c.want) {
    if (auto at = want.find("<PATH>"); at != std::string::npos) {
      const char* path = std::getenv("PATH");
      want.replace(at, 6, path != nullptr ? path : "");
    }
    auto it = got.find(k);
    EXPECT_EQ(it == got.end() ? "" : it->second, want) << k;
  }
}
INSTANTIATE_TEST_SUITE_P(
    EnvViews, EnvFileStart,
    ::testing::Values(
        StartCase{"self_reference", [] { return std::string("VT_A=${VT_A}\n"); }, {{"VT_A", ""}}},
        StartCase{"doubling_self_reference",
                  [] { return std::string("VT_A=${VT_A}${VT_A}\nVT_B=[${VT_A}]\n"); },
                  {{"VT_A", ""}, {"VT_B", "[]"}}},
        StartCase{"path_append",
                  [] { return std::string("PATH=${PATH}:/opt/tool/bin\n"); },
                  {{"PATH", "<PATH>:/opt/tool/bin"}}},
        StartCase{"two_key_cycle",
                  [] { return std::string("VT_A=${VT_B}\nVT_B=${VT_A}\n"); },
                  {{"VT_A", "${VT_B}"}, {"VT_B", "${VT_A}"}}},
        StartCase{"chain_forward",
                  [] {
                    std::string out;
                    char line[64];
                    for (int i = 0; i < 10000; ++i) {
                      std::snprintf(line, sizeof line, "K%06d=${K%06d}\n", i, i + 1);
                      out += line;
                    }
                    return out + "K010000=end\n";
                  },
                  {{"K000000", "end"}, {"K005000", "end"}}},
        StartCase{"chain_backward",
                  [] { return ChainBackward(10001); },
                  {{"K010000", "start"}, {"K000001", "start"}}},
        // 200 000 lines that each redefine one variable from its value before the file (a
        // script that appended a line per run): the last line wins, the result stays small.
        StartCase{"chain_200k_redefining_one_key",
                  [] {
                    std::string out;
                    for (int i = 0; i < 200000; ++i) {
                      out += "PATH=${PATH}:/opt/tool" + std::to_string(i) + "/bin\n";
                    }
                    return out;
                  },
                  {{"PATH", "<PATH>:/opt/tool199999/bin"}}},
        // 200 000 keys, each the previous one: every value is short, the whole is over the budget.
        StartCase{"chain_200k_keys_over_budget",
                  [] { return ChainBackward(200000); },
                  {},
                  " bytes, over the limit of 1048576 (largest: "}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::runner

namespace vantor::runner {
namespace {

// A login file that sets PATH outright and FOO, as /etc/profile and ~/.profile do: the daemon's
// HOME is a private directory holding that .profile while the test runs.
class LoginFilesTest : public EnvViewsTest {
 protected:
  static constexpr const char* kLoginPath = "/login/bin:/usr/bin:/bin";

  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home != nullptr) oldHome_ = home;
    home_.Write(".profile", std::string("PATH=") + kLoginPath +
                                "; export PATH\nFOO=from-profile; export FOO\n"
                                "LOGIN_ONLY=from-profile; export LOGIN_ONLY\n");
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    EnvViewsTest::TearDown();
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // What the command `who` wrote for `var` (see kDump), once it is done.
  std::string Wrote(const std::string& who, const std::string& var) {
    EXPECT_TRUE(WaitFor([&] { return fs::Stat(dir_.Path(who + ".done")).has_value(); })) << who;
    return fs::ReadFile(dir_.Path(who + "." + var)).value_or("<none>");
  }

  testutil::TempDir home_;
  std::optional<std::string> oldHome_;
};

// Sourced by each command with a name: writes what the command sees after the login files into
// <name>.<variable>, then <name>.done.
constexpr const char* kDump =
    "for v in PATH FOO ODD LOGIN_ONLY BASH_ENV USER_SOURCED; do\n"
    "  if [ -n \"${!v+x}\" ]; then printf %s \"${!v}\"; else printf '<unset>'; fi > \"$1.$v\"\n"
    "done\n"
    "touch \"$1.done\"\n";

// Quotes, spaces, "$", backslashes, command substitutions and newlines: none of it may be
// evaluated on the way.
constexpr const char* kOdd = "it's \"q\" $HOME $(touch pwned) `touch pwned` \\ \\\\n\n line2\n";
// kOdd in YAML's double-quoted form, as a process's own env value.
constexpr const char* kOddYaml =
    "\"it's \\\"q\\\" $HOME $(touch pwned) `touch pwned` \\\\ \\\\\\\\n\\n line2\\n\"";

TEST_F(LoginFilesTest, LayeredValuesWinOverTheLoginFiles) {
  dir_.Write(".vantor/envs/000-defaults.env", "PATH=${PATH}:/opt/extra/bin\nFOO=layered\n");
  dir_.Write("dump.sh", kDump);
  std::string cfg =
      dir_.Write(".vantor/tasks/t.yaml",
                 std::string("name: t\nversion: '1'\n"
                             "cleanup:\n  cmds: ['. ./dump.sh cleanup']\n"
                             "run:\n  cmds: ['. ./dump.sh run']\n"
                             "processes:\n"
                             "  - name: plain\n    cmd: '. ./dump.sh plain; sleep 30'\n"
                             "  - name: own\n    env:\n      ODD: ") +
                     kOddYaml +
                     "\n      PATH: '${PATH}:/own/bin'\n"
                     "    cmd: '. ./dump.sh own; sleep 30'\n");
  Register(cfg);
  auto next = SnapshotTaskInjectedEnvsNext(m_, kKey);
  ASSERT_TRUE(next);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), kKey));

  const std::string layered_path = std::string(kLoginPath) + ":/opt/extra/bin";
  for (const std::string who : {"cleanup", "run", "plain", "own"}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(Wrote(who, "FOO"), "layered");
    EXPECT_EQ(Wrote(who, "LOGIN_ONLY"), "from-profile");
    // Read once: the command (and so every shell it starts) no longer has BASH_ENV.
    EXPECT_EQ(Wrote(who, "BASH_ENV"), "<unset>");
    if (who == "own") {
      EXPECT_EQ(Wrote(who, "PATH"), std::string(kLoginPath) + ":/own/bin");
      EXPECT_EQ(Wrote(who, "ODD"), kOdd);
    } else {
      EXPECT_EQ(Wrote(who, "PATH"), layered_path);
      EXPECT_EQ(Wrote(who, "ODD"), "<unset>");
    }
  }
  EXPECT_FALSE(fs::Stat(dir_.Path("pwned")).has_value());

  auto run = m_.SnapshotTaskInjectedEnvs(kKey);
  ASSERT_TRUE(run);
  EXPECT_NE(run->LoginNote, "");
  EXPECT_EQ(next->LoginNote, run->LoginNote);
  auto s = m_.SnapshotTask(kKey);
  ASSERT_TRUE(s);
  // The files hold unmasked values: the daemon's user alone may read them.
  for (const auto& name : {RunDir::LoginEnvName(), RunDir::LoginEnvName(2)}) {
    auto st = fs::Stat(RunDir(s->LogDir).File(name));
    ASSERT_TRUE(st) << name;
    EXPECT_EQ(st->st_mode & 0777, 0600u) << name;
  }
  // The first process has no env of its own and shares the run's file.
  EXPECT_FALSE(fs::Stat(RunDir(s->LogDir).File(RunDir::LoginEnvName(1))).has_value());
}

// A BASH_ENV of the user's own, from the env layers or the daemon's environment, is read after
// the layered values are set, and the command keeps it as it would have without the runner.
struct UserBashEnvCase {
  const char* name;
  bool from_layers;
};
class UserBashEnv : public LoginFilesTest, public ::testing::WithParamInterface<UserBashEnvCase> {};
TEST_P(UserBashEnv, IsReadAfterTheLayeredValues) {
  std::string user_file = dir_.Write("user env.sh", "USER_SOURCED=\"$FOO\"; export USER_SOURCED\n");
  std::string env_text = "FOO=layered\n";
  std::optional<std::string> old_bash_env;
  if (const char* v = std::getenv("BASH_ENV")) old_bash_env = v;
  if (GetParam().from_layers) {
    env_text += "BASH_ENV=" + user_file + "\n";
  } else {
    ::setenv("BASH_ENV", user_file.c_str(), 1);
  }
  dir_.Write(".vantor/envs/000-defaults.env", env_text);
  dir_.Write("dump.sh", kDump);
  Register(dir_.Write(".vantor/tasks/t.yaml",
                      "name: t\nversion: '1'\nprocesses:\n"
                      "  - name: p\n    cmd: '. ./dump.sh p; sleep 30'\n"));
  auto st = m_.Restart(base::Context::Background(), kKey);
  if (old_bash_env) {
    ::setenv("BASH_ENV", old_bash_env->c_str(), 1);
  } else {
    ::unsetenv("BASH_ENV");
  }
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Wrote("p", "FOO"), "layered");
  EXPECT_EQ(Wrote("p", "USER_SOURCED"), "layered");
  EXPECT_EQ(Wrote("p", "BASH_ENV"), user_file);
}
INSTANTIATE_TEST_SUITE_P(EnvViews, UserBashEnv,
                         ::testing::Values(UserBashEnvCase{"from_layers", true},
                                           UserBashEnvCase{"from_daemon", false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::runner
