/*
 * Tests Load end to end by writing YAML into a temporary directory and loading it back. The
 * table-driven LoadTest puts every file at home/cfg/runner.yaml, so relative roots resolve against
 * $D/home/cfg. It compares Show() strings of repos and projects, or the exact error message. The
 * standalone tests cover runner and web fields, retention sizes, trusted dirs and file-level
 * failures.
 */
#include "runnerconfig/runnerconfig.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/testutil.h"
#include "base/yaml.h"

namespace vantor::runnerconfig {
namespace {

// Replaces every "$D" with the temp dir so rows can state absolute paths.
std::string Subst(std::string s, const std::string& dir) {
  // Each replace restarts the search from the start of the string, so every $D gets replaced.
  for (size_t at; (at = s.find("$D")) != std::string::npos;) s.replace(at, 2, dir);
  return s;
}

template <class Ref>
std::string Show(const std::vector<Ref>& refs) {
  std::string out;
  for (const auto& r : refs) {
    // Each entry renders as Name=RootDir; with " (disabled)" only when Enabled is explicitly
    // false, e.g. "r=/r (disabled);".
    out += r.Name + "=" + r.RootDir + (r.IsEnabled() ? "" : " (disabled)") + ";";
  }
  return out;
}

// One table row; an empty want_err means Load must succeed, and then the two Show() strings are
// compared.
struct LoadCase {
  const char* name;
  const char* yaml;
  const char* want_repos;     // Show() of Repos, after $D substitution
  const char* want_projects;  // Show() of Projects
  const char* want_err;       // non-empty: Load fails with this text
};
// Lets gtest print a failing parameter by its row name instead of its raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
class LoadTest : public testing::TestWithParam<LoadCase> {};
TEST_P(LoadTest, Normalises) {
  const auto& c = GetParam();
  testutil::TempDir dir;
  std::string file = dir.Write("home/cfg/runner.yaml", c.yaml);
  auto cfg = Load(file);
  // On an expected failure only the message is checked; the wanted repo and project strings are
  // ignored.
  if (*c.want_err) {
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), Subst(c.want_err, dir.path()));
    return;
  }
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(Show(cfg->Repos), Subst(c.want_repos, dir.path()));
  EXPECT_EQ(Show(cfg->Projects), Subst(c.want_projects, dir.path()));
}
// The rows show several rules. ../src/app from $D/home/cfg resolves to $D/home/src/app named app.
// A trailing .vantor or .vantor/ is dropped. Entry order is kept and unknown keys are ignored.
// rootDir is required even for disabled entries, and repos are checked before projects. Runner and
// web alone still give "no repos/projects configured". The final lambda names each instance after
// its row.
INSTANTIATE_TEST_SUITE_P(
    RunnerConfig, LoadTest,
    testing::Values(
        LoadCase{"relative_root_from_config_dir", "repos:\n  - rootDir: ../src/app\n",
                 "app=$D/home/src/app;", "", ""},
        LoadCase{"vantor_dir_means_project", "projects:\n  - rootDir: /p/.vantor\n", "", "p=/p;",
                 ""},
        LoadCase{"relative_vantor_dir_with_slash", "projects:\n  - rootDir: ./web/.vantor/\n", "",
                 "web=$D/home/cfg/web;", ""},
        LoadCase{"absolute_root_cleaned_name_kept",
                 "repos:\n  - name: Main\n    rootDir: /a//b/../c/\n", "Main=/a/c;", "", ""},
        LoadCase{"disabled_repo_beside_projects",
                 "repos:\n  - rootDir: /r\n    enabled: false\nprojects:\n  - rootDir: /p\n",
                 "r=/r (disabled);", "p=/p;", ""},
        LoadCase{"order_kept_unknown_keys_ignored",
                 "extra: {x: [1]}\nprojects:\n  - {rootDir: /z, colour: red}\n  - rootDir: /a\n",
                 "", "z=/z;a=/a;", ""},
        LoadCase{"repo_root_missing_even_disabled",
                 "repos:\n  - name: x\n    enabled: false\nprojects:\n  - rootDir: /p\n", "", "",
                 "repos[].rootDir missing"},
        LoadCase{"null_repo_entry", "repos:\n  -\n", "", "", "repos[].rootDir missing"},
        LoadCase{"repos_checked_before_projects", "projects:\n  - name: p\nrepos:\n  - name: r\n",
                 "", "", "repos[].rootDir missing"},
        LoadCase{"project_root_missing", "repos:\n  - rootDir: /r\nprojects:\n  - name: p\n", "",
                 "", "projects[].rootDir missing"},
        LoadCase{"only_runner_and_web", "runner:\n  name: box\nweb:\n  listen: :1\n", "", "",
                 "no repos/projects configured"},
        LoadCase{"empty_file", "", "", "", "no repos/projects configured"},
        LoadCase{"empty_lists", "repos: []\nprojects: []\n", "", "",
                 "no repos/projects configured"},
        LoadCase{"wrong_type_repos", "repos:\n  rootDir: /r\n", "", "",
                 "yaml: line 2, column 3: cannot decode !!map into list of mappings for key "
                 "\"repos\""},
        LoadCase{"wrong_type_enabled", "repos:\n  - rootDir: /r\n    enabled: sometimes\n", "", "",
                 "yaml: line 3, column 14: cannot decode !!str \"sometimes\" into bool for key "
                 "\"enabled\""},
        LoadCase{"wrong_type_runner", "runner: fast\nrepos:\n  - rootDir: /r\n", "", "",
                 "yaml: line 1, column 9: cannot decode !!str \"fast\" into mapping for key "
                 "\"runner\""},
        LoadCase{"duplicate_key", "repos:\n  - rootDir: /a\n    rootDir: /b\n", "", "",
                 "yaml: line 3, column 5: duplicate key \"rootDir\" (first at line 2)"}),
    [](const auto& i) { return std::string(i.param.name); });

// Load stores the runner name and listen address untouched, even a name made only of spaces.
TEST(RunnerConfig, RunnerAndWebKeptAsWritten) {
  testutil::TempDir dir;
  std::string file =
      dir.Write("runner.yaml",
                "runner:\n  name: '  '\nweb:\n  listen: 127.0.0.1:8080\nrepos:\n  - rootDir: /r\n");
  auto cfg = Load(file);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Trimming (and the host-name fallback) is the caller's business.
  EXPECT_EQ(cfg->Runner.Name, "  ");
  EXPECT_EQ(cfg->Web.Listen, "127.0.0.1:8080");
}

// 512MiB is 512 << 20 = 536870912 bytes. A quoted '2000' has no unit and so counts as plain bytes.
// The space inside "1 GB!" is accepted, but the unit "GB!" is not.
TEST(RunnerConfig, Retention) {
  testutil::TempDir dir;
  auto load = [&](const std::string& retention) {
    return Load(dir.Write("r.yaml", "retention:\n" + retention + "repos:\n  - rootDir: /r\n"));
  };
  auto cfg = load("  keepRuns: 5\n  keepSize: 512MiB\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Retention.KeepRuns, 5u);
  EXPECT_EQ(cfg->Retention.KeepBytes, 512ull << 20);
  auto unset = load("  keepSize: '2000'\n");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->Retention.KeepRuns);
  EXPECT_EQ(unset->Retention.KeepBytes, 2000u);
  EXPECT_EQ(load("  keepRuns: -1\n").error().Message(),
            "retention.keepRuns: expected a whole number, got \"-1\"");
  EXPECT_EQ(load("  keepSize: 1 GB!\n").error().Message(),
            "retention.keepSize: expected a size such as 500MiB, got \"1 GB!\"");
  EXPECT_EQ(*ParseSize("1GiB"), 1ull << 30);
  EXPECT_EQ(*ParseSize("10 kB"), 10000u);
}

TEST(RunnerConfig, TrustedDirsAreAbsoluteAndCleaned) {
  testutil::TempDir dir;
  auto cfg = Load(dir.Write(
      "cfg/r.yaml", "trustedDirs: [/var/log/dev/, ../logs, '']\nrepos:\n  - rootDir: /r\n"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The config lives in cfg/, so ../logs resolves to the temp dir's logs; /var/log/dev/ loses its
  // trailing slash and '' is dropped.
  EXPECT_EQ(cfg->TrustedDirs, (std::vector<std::string>{"/var/log/dev", dir.Path("logs")}));
}

TEST(RunnerConfig, FileErrors) {
  testutil::TempDir dir;
  auto missing = Load("");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "runner config path missing");

  auto absent = Load(dir.Path("nope.yaml"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(),
            "open " + dir.Path("nope.yaml") + ": no such file or directory");
  EXPECT_TRUE(absent.error().IsNotExist());

  // One byte over the limit is enough for the read to be refused before any YAML parsing.
  std::string big = dir.Write("big.yaml", std::string(base::yaml::kMaxFileBytes + 1, '#'));
  auto huge = Load(big);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "read " + big + ": file too large");
}

}  // namespace
}  // namespace vantor::runnerconfig
