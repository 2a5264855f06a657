// The file that sets a task's env values again after the login files, read by a real bash
// through BASH_ENV the way a task's command reads it.
#include "runner/login_env.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testutil.h"
#include "envfile/reference.h"

namespace vantor::runner {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Writes `script` to dir/name, then runs `bash -c cmd` with BASH_ENV naming it and only `env`
// besides (in `workdir` when set); returns what cmd printed.
std::string RunWithBashEnv(const TempDir& dir, const std::string& name, const std::string& script,
                           const std::string& cmd, std::vector<std::string> env = {},
                           const std::string& workdir = "") {
  std::string file = dir.Write(name, script);
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back(BashEnvEntry(file));
  base::Spawn spawn;
  spawn.argv = {"bash", "-c", cmd};
  spawn.env = env;
  spawn.dir = workdir;
  auto res = base::RunCapture(base::Context::Background(), std::move(spawn));
  EXPECT_TRUE(res) << (res ? "" : res.error().Message());
  if (!res) return "<failed>";
  EXPECT_EQ(res->err, "");
  return res->out;
}

struct ValueCase {
  const char* name;
  std::string value;
};
class ShellValueRoundTrip : public ::testing::TestWithParam<ValueCase> {};
// Any byte sequence (but NUL) arrives exactly, alone and around the inherited value.
TEST_P(ShellValueRoundTrip, ArrivesByteForByte) {
  TempDir dir;
  const std::string& v = GetParam().value;
  std::vector<LoginVar> vars{{"ALONE", {{false, v}}},
                             {"AROUND", {{false, v}, {true, {}}, {false, v}}}};
  std::string out = RunWithBashEnv(dir, "env.sh", LoginEnvScript(vars, std::nullopt),
                                   "printf '%s|%s' \"$ALONE\" \"$AROUND\"", {"AROUND=<inherited>"});
  EXPECT_EQ(out, v + "|" + v + "<inherited>" + v);
  EXPECT_FALSE(base::fs::Stat(dir.Path("pwned")).has_value());
}
INSTANTIATE_TEST_SUITE_P(
    LoginEnv, ShellValueRoundTrip,
    ::testing::Values(ValueCase{"empty", ""}, ValueCase{"plain", "value"},
                      ValueCase{"quotes", "it's \"quoted\" ''"},
                      ValueCase{"expansions",
                                "$HOME ${HOME} $(touch pwned) `touch pwned` $((1+1))"},
                      ValueCase{"backslashes", "\\ \\\\ \\n \\'"},
                      ValueCase{"newlines_and_spaces", "\n  two\n\nlines  \n"},
                      ValueCase{"glob_and_tilde", "~ * ? [a] -n"},
                      ValueCase{"control_and_high_bytes", "\x01\t\x7f caf\xc3\xa9 \xff\xfe"}),
    [](const auto& i) { return std::string(i.param.name); });

// An inherited piece is whatever the variable holds when the file is read: unset (even under
// `set -u`) reads as empty.
TEST(LoginEnv, InheritedPieceOfAnUnsetVariableIsEmpty) {
  TempDir dir;
  std::vector<LoginVar> vars{{"GONE", {{true, {}}, {false, ":/x"}}}};
  std::string script = "set -u\n" + LoginEnvScript(vars, std::nullopt);
  EXPECT_EQ(RunWithBashEnv(dir, "env.sh", script, "printf %s \"$GONE\""), ":/x");
}

// Bash expands BASH_ENV before opening it; a run directory's path may hold anything.
TEST(LoginEnv, BashEnvNamesPathsWithExpansionCharacters) {
  TempDir dir;
  std::string name = "a $X `false` \"q\" \\ 'b'.sh";
  std::string out =
      RunWithBashEnv(dir, name, "echo -n read", "printf %s \"-${BASH_ENV+left}\"", {"X=oops"});
  EXPECT_EQ(out, "read-left");
}

// Without a BASH_ENV of the user's, nested shells do not read the file again; with one, the
// command keeps it and its file is read after the values are set (relative to the working
// directory, as bash reads it).
TEST(LoginEnv, BashEnvIsUnsetOrTheUsersOwn) {
  TempDir dir;
  std::vector<LoginVar> vars{{"FOO", {{false, "layered"}}}};
  std::string nested = "bash -c 'printf %s \"${BASH_ENV-unset}${SEEN-}\"'";
  EXPECT_EQ(RunWithBashEnv(dir, "env.sh", LoginEnvScript(vars, std::nullopt), nested), "unset");

  dir.Write("user.sh", "SEEN=\"[$FOO]\"; export SEEN\n");
  std::string cmd = "cd " + dir.path() + " && " + nested;
  // Its file is read by the command's shell, then again by the nested one, as bash would.
  EXPECT_EQ(RunWithBashEnv(dir, "env.sh", LoginEnvScript(vars, dir.Path("user.sh")), cmd),
            dir.Path("user.sh") + "[layered]");
  // A bare name is the working directory's file; a missing file is passed over without a word.
  EXPECT_EQ(RunWithBashEnv(dir, "env.sh", LoginEnvScript(vars, std::string("user.sh")),
                           "printf %s \"$SEEN\"", {}, dir.path()),
            "[layered]");
  EXPECT_EQ(RunWithBashEnv(dir, "env.sh", LoginEnvScript(vars, std::string("missing.sh")),
                           "printf %s \"$BASH_ENV\""),
            "missing.sh");
}

struct RebuildCase {
  const char* name;
  // The marked value, with "<N>" standing for the mark of N.
  std::string marked;
  std::string want;
  // The rebuilt value, with "<>" for an inherited piece; "" when it cannot be rebuilt.
  std::string rebuilt;
};
class Rebuild : public ::testing::TestWithParam<RebuildCase> {};
TEST_P(Rebuild, TakesOnlyValuesItExplains) {
  ScopedEnv self("VT_LOGIN_SELF", "/daemon");
  ScopedEnv other("VT_LOGIN_OTHER", "/other");
  envfile::SelfReferenceMarks marks;
  std::string marked = GetParam().marked;
  for (const char* n : {"VT_LOGIN_SELF", "VT_LOGIN_OTHER", "VT_LOGIN_UNSET"}) {
    std::string tag = std::string("<") + n + ">";
    for (size_t at; (at = marked.find(tag)) != std::string::npos;) {
      marked.replace(at, tag.size(), marks.Mark(n));
    }
  }
  auto got = RebuildMarked("VT_LOGIN_SELF", marked, marks.Nonce(), GetParam().want);
  std::string text;
  for (const auto& p : got.value_or(std::vector<ShellPiece>{})) text += p.inherited ? "<>" : p.text;
  EXPECT_EQ(text, GetParam().rebuilt);
}
INSTANTIATE_TEST_SUITE_P(
    LoginEnv, Rebuild,
    ::testing::Values(RebuildCase{"no_marks", "plain", "plain", "plain"},
                      RebuildCase{"own_mark", "<VT_LOGIN_SELF>:/x", "/daemon:/x", "<>:/x"},
                      RebuildCase{"own_mark_twice", "a<VT_LOGIN_SELF>b<VT_LOGIN_SELF>",
                                  "a/daemonb/daemon", "a<>b<>"},
                      RebuildCase{"other_mark_is_its_daemon_value",
                                  "<VT_LOGIN_OTHER>/<VT_LOGIN_SELF>", "/other//daemon",
                                  "/other/<>"},
                      RebuildCase{"unset_mark_reads_empty", "<VT_LOGIN_UNSET>:<VT_LOGIN_SELF>",
                                  ":/daemon", ":<>"},
                      RebuildCase{"a_different_value_is_not_explained", "<VT_LOGIN_SELF>:/x",
                                  "/elsewhere:/x", ""},
                      RebuildCase{"a_foreign_nonce_is_text",
                                  "\x01"
                                  "0123:/x",
                                  "\x01"
                                  "0123:/x",
                                  "\x01"
                                  "0123:/x"}),
    [](const auto& i) { return std::string(i.param.name); });

// Only names the shell may assign are set, with the value the environment list ends with.
TEST(LoginEnv, LoginVarsTakeTheLastEntryOfAssignableNames) {
  std::vector<std::string> env{"A=1", "A=2", "PWD=/w", "B.C=x", "SHLVL=3", "D=4"};
  auto vars = LoginVars(env, {"A", "B.C", "PWD", "SHLVL", "MISSING", "D"}, {}, "nonce");
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0].name, "A");
  ASSERT_EQ(vars[0].value.size(), 1u);
  EXPECT_EQ(vars[0].value[0].text, "2");
  EXPECT_EQ(vars[1].name, "D");
}

}  // namespace
}  // namespace vantor::runner
