/*
 * Tests LoadProjectFile through real files in a temporary directory, and ResolveEnvFiles on
 * hand-built Projects. Each table row writes one project.yaml under "proj", loads it, and compares
 * either the exact error message or a pipe-separated rendering of the result against the row's
 * expectation. Separate tests cover an empty root, a missing file, a directory in the file's place
 * and undecodable bytes.
 */
#include "projectconfig/projectconfig.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/strings.h"
#include "base/testutil.h"

namespace vantor::projectconfig {
namespace {

struct LoadCase {
  const char* name;
  const char* yaml;
  // "name|tasksDir|logsDir|cacheDir|envFiles joined by ,|enabled"; "$B" is the root's base
  // name, "$D" the root.
  const char* want;
  const char* want_err;
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Renders the fields a row checks in the "want" layout; Enabled shows as true, false or absent,
// and " (disabled)" is added only when IsEnabled() is false, which separates an explicit false
// from absent.
std::string Show(const Project& p) {
  return p.Name + "|" + p.TasksDir + "|" + p.LogsDir + "|" + p.CacheDir + "|" +
         base::Join(p.EnvFiles, ",") + "|" +
         (p.Enabled ? (*p.Enabled ? "true" : "false") : "absent") +
         (p.IsEnabled() ? "" : " (disabled)");
}

// Each replacement loops until no occurrence is left; "$B" becomes "proj" because every row writes
// its file under the directory "proj".
std::string Subst(std::string s, const std::string& root) {
  auto rep = [&](std::string_view from, const std::string& to) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  };
  rep("$B", "proj");
  rep("$D", root);
  return s;
}

class LoadTest : public testing::TestWithParam<LoadCase> {};
TEST_P(LoadTest, AppliesDefaults) {
  const auto& c = GetParam();
  testutil::TempDir dir;
  std::string root = dir.Path("proj");
  dir.Write("proj/.vantor/project.yaml", c.yaml);
  auto p = LoadProjectFile(root);
  // An empty want_err (first character NUL) means the row expects success.
  if (*c.want_err) {
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.want_err);
    return;
  }
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(Show(*p), Subst(c.want, root));
  // Checked apart from Show because RootDir must equal the root even when the file sets rootDir.
  EXPECT_EQ(p->RootDir, root);
}
INSTANTIATE_TEST_SUITE_P(
    ProjectConfig, LoadTest,
    testing::Values(
        LoadCase{"empty_file", "", "$B|.vantor/tasks|.vantor/logs|.vantor/cache||absent", ""},
        LoadCase{"only_disabled", "enabled: false\n",
                 "$B|.vantor/tasks|.vantor/logs|.vantor/cache||false (disabled)", ""},
        LoadCase{"enabled_true", "enabled: true\n",
                 "$B|.vantor/tasks|.vantor/logs|.vantor/cache||true", ""},
        LoadCase{"root_dir_in_file_ignored", "rootDir: /elsewhere\nname: api\n",
                 "api|.vantor/tasks|.vantor/logs|.vantor/cache||absent", ""},
        LoadCase{"paths_kept_unexpanded",
                 "tasksDir: ${PROJECT_VANTOR_DIR}/t\nlogsDir: /var/log/x\ncacheDir: c\n"
                 "envFiles:\n  - ''\n  - a.env\n  - ${HOME}/b.env\nunknown: [1, 2]\n",
                 "$B|${PROJECT_VANTOR_DIR}/t|/var/log/x|c|,a.env,${HOME}/b.env|absent", ""},
        LoadCase{"empty_strings_take_defaults", "name: ''\ntasksDir: ''\nlogsDir:\n",
                 "$B|.vantor/tasks|.vantor/logs|.vantor/cache||absent", ""},
        LoadCase{"env_files_not_a_list", "envFiles: a.env\n", "",
                 "yaml: line 1, column 11: cannot decode !!str \"a.env\" into list of strings "
                 "for key \"envFiles\""},
        LoadCase{"name_not_a_scalar", "name:\n  first: a\n", "",
                 "yaml: line 2, column 3: cannot decode !!map into string for key \"name\""},
        LoadCase{"enabled_quoted", "enabled: 'false'\n", "",
                 "yaml: line 1, column 10: cannot decode !!str \"false\" into bool for key "
                 "\"enabled\""},
        LoadCase{"not_a_mapping", "- a\n", "",
                 "yaml: line 1, column 1: cannot decode !!seq into mapping"},
        LoadCase{"syntax_error", "name: [a\n", "",
                 "yaml: line 2, column 1: end of sequence flow not found"},
        LoadCase{"name_climbing_out", "name: ../x\n", "",
                 "name \"../x\": a name may not contain \"/\", \"\\\" or control characters, nor "
                 "be \".\" or \"..\""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ProjectConfig, FileErrors) {
  testutil::TempDir dir;
  auto empty = LoadProjectFile("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "projectRoot missing");

  // A directory without a project file is recognisable, and the root is cleaned first.
  dir.Mkdir("plain/.vantor");
  // The trailing "/./" is gone from the expected message, which shows the root is cleaned before
  // the file path is built.
  auto none = LoadProjectFile(dir.path() + "/plain/./");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "open " + dir.path() + "/plain/.vantor/project.yaml: no such file or directory");
  EXPECT_TRUE(none.error().IsNotExist());

  // A directory where the file should be fails too, but unlike a missing file it is not reported
  // as not-exist.
  dir.Mkdir("odd/.vantor/project.yaml");
  auto is_dir = LoadProjectFile(dir.Path("odd"));
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_FALSE(is_dir.error().IsNotExist());

  // Seven bytes including a NUL; only failure is asserted, not its message.
  dir.Write("junk/.vantor/project.yaml", std::string("\x01\xfe\xff\x00\x80\n:", 7));
  auto junk = LoadProjectFile(dir.Path("junk"));
  EXPECT_FALSE(junk.has_value());
}

TEST(ProjectConfig, ResolveEnvFiles) {
  Project p;
  p.RootDir = "/p";
  // Covers an empty entry (dropped), a duplicate "a.env" (kept in place) and absolute paths that
  // only need cleaning ("/abs//d/./" gives "/abs/d").
  p.EnvFiles = {"", "a.env", "/abs/b.env", "x/../c.env", "a.env", "/abs//d/./"};
  ResolveEnvFiles(&p);
  EXPECT_EQ(p.EnvFiles,
            (std::vector<std::string>{"/p/a.env", "/abs/b.env", "/p/c.env", "/p/a.env", "/abs/d"}));

  // Without a RootDir the list is left exactly as is, empty entry included, and a null pointer
  // returns without effect.
  Project no_root;
  no_root.EnvFiles = {"", "a.env"};
  ResolveEnvFiles(&no_root);
  EXPECT_EQ(no_root.EnvFiles, (std::vector<std::string>{"", "a.env"}));
  ResolveEnvFiles(nullptr);
}

}  // namespace
}  // namespace vantor::projectconfig
