/*
 * Tests path validation and env loading over files in temporary directories. ValidatePath is table
 * driven, and each PathCase names the expected error message or none. The ProjectEnv fixture
 * writes files under a temp project root, loads them by absolute path with PROJECT_ROOT as the
 * only builtin, and compares the listed paths relative to that root. Further tests cover failure
 * messages, an empty result and the plain layering of LoadEnvFiles.
 */
#include "envcalc/envcalc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/testutil.h"

namespace vantor::envcalc {
namespace {

using testutil::TempDir;

using testutil::ScopedEnv;

struct PathCase {
  const char* name;
  const char* root;
  const char* path;
  const char* err;  // empty: valid
};
class ValidatePath : public testing::TestWithParam<PathCase> {};
TEST_P(ValidatePath, Checks) {
  auto st = ValidateProjectEnvPath(GetParam().root, GetParam().path);
  if (std::string(GetParam().err).empty()) {
    EXPECT_TRUE(st) << st.error().Message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), GetParam().err);
  }
}
// Relative paths are joined to the cleaned root before matching. "the_directory_itself" is "."
// relative to envs, which has no slash yet is no ordered name; "dot_dot_out_of_envs" cleans to
// /p/.vantor/x.env, outside envs, so it passes.
INSTANTIATE_TEST_SUITE_P(
    Envcalc, ValidatePath,
    testing::Values(
        PathCase{"blank", "/p", " ", ""},
        PathCase{"legacy", "/p", ".vantor/.env",
                 "legacy env path no longer supported: /p/.vantor/.env"},
        PathCase{"legacy_local_absolute_unclean", "/p/", "/p//.vantor/./.env.local",
                 "legacy env path no longer supported: /p/.vantor/.env.local"},
        PathCase{"nested", "/p", ".vantor/envs/dev/x.env",
                 "nested env path under .vantor/envs is not supported: /p/.vantor/envs/dev/x.env"},
        PathCase{"unordered_name", "/p", ".vantor/envs/local.env",
                 "env files under .vantor/envs must use ordered names like 000-defaults.env: "
                 "/p/.vantor/envs/local.env"},
        PathCase{"the_directory_itself", "/p", "/p/.vantor/envs",
                 "env files under .vantor/envs must use ordered names like 000-defaults.env: "
                 "/p/.vantor/envs"},
        PathCase{"ordered_name", "/p", ".vantor/envs/010-db@APP_ENV=dev.env", ""},
        PathCase{"elsewhere", "/p", "config/app.env", ""},
        PathCase{"dot_dot_out_of_envs", "/p", ".vantor/envs/../x.env", ""},
        PathCase{"other_project", "/p", "/q/.vantor/.env", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// A project root with env files; paths are relative to it.
class ProjectEnv : public testing::Test {
 protected:
  std::string Write(const std::string& rel, const std::string& content) {
    return dir_.Write(rel, content);
  }
  base::Result<ProjectEnvLoadResult> LoadRel(const std::vector<std::string>& rel) {
    std::vector<std::string> abs;
    for (const auto& r : rel) abs.push_back(dir_.Path(r));
    EnvSet builtins{{"PROJECT_ROOT", dir_.path()}};
    return LoadProjectEnv(dir_.path(), abs, &builtins);
  }
  // Strips the project root and the slash after it, so every path is taken to lie under the root.
  std::vector<std::string> Rel(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.substr(dir_.path().size() + 1));
    return out;
  }
  TempDir dir_;
};

// Expected paths are the explicit files in the given order, the missing one included, then the
// ordered files in order; "010_a.env" and "10-b.env" load while notes.txt does not. C = ${NAME}-c
// resolves to app-c across files, and D builds on C to give app-c/d.
TEST_F(ProjectEnv, LaterFilesWinAndSeeEarlierOnes) {
  Write("config/base.env", "A=base\nB=base\nNAME=app\n");
  Write("config/local.env", "B=local\nC=${NAME}-c\n");
  Write(".vantor/envs/000-defaults.env", "MODE=dev\nD=${C}/d\nROOT=${PROJECT_ROOT}/x\n");
  Write(".vantor/envs/010_a.env", "A=ordered\n");
  Write(".vantor/envs/10-b.env", "A=ordered-later\n");
  Write(".vantor/envs/notes.txt", "A=ignored\n");
  auto got = LoadRel({"config/base.env", "config/missing.env", "config/local.env"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Rel(got->Paths),
            (std::vector<std::string>{"config/base.env", "config/missing.env", "config/local.env",
                                      ".vantor/envs/000-defaults.env", ".vantor/envs/010_a.env",
                                      ".vantor/envs/10-b.env"}));
  EXPECT_EQ(got->Values, (EnvSet{{"A", "ordered-later"},
                                 {"B", "local"},
                                 {"C", "app-c"},
                                 {"D", "app-c/d"},
                                 {"MODE", "dev"},
                                 {"NAME", "app"},
                                 {"ROOT", dir_.path() + "/x"}}));
}

// The process environment says prod, but 000-defaults sets dev first and the selectors read the
// file values, so only the dev file is enabled. The 030 file's selector key is set nowhere, so
// that file is skipped.
TEST_F(ProjectEnv, SelectorsSeeFileValuesBeforeProcessEnv) {
  ScopedEnv env("VANTOR_ENVCALC_TEST_MODE", "prod");
  Write(".vantor/envs/000-defaults.env", "VANTOR_ENVCALC_TEST_MODE=dev\n");
  Write(".vantor/envs/020-x@VANTOR_ENVCALC_TEST_MODE=prod.env", "PICK=prod\n");
  Write(".vantor/envs/020-y@VANTOR_ENVCALC_TEST_MODE=dev.env", "PICK=dev\n");
  Write(".vantor/envs/030-z@VANTOR_ENVCALC_TEST_UNSET=1.env", "PICK=unset\n");
  auto got = LoadRel({});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Rel(got->Paths),
            (std::vector<std::string>{".vantor/envs/000-defaults.env",
                                      ".vantor/envs/020-y@VANTOR_ENVCALC_TEST_MODE=dev.env"}));
  EXPECT_EQ(got->Values.at("PICK"), "dev");
}

// The explicit 010-b.env is merged, then other.env sets X=o, then the ordered pass merges
// 010-b.env again, so X ends as b; the path list keeps it once, at its first place.
TEST_F(ProjectEnv, ExplicitOrderedFileLoadsTwiceListedOnce) {
  Write(".vantor/envs/010-b.env", "X=b\n");
  Write("other.env", "X=o\n");
  auto got = LoadRel({".vantor/envs/010-b.env", "other.env"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Rel(got->Paths), (std::vector<std::string>{".vantor/envs/010-b.env", "other.env"}));
  EXPECT_EQ(got->Values.at("X"), "b");
}

TEST_F(ProjectEnv, FailuresEndTheLoad) {
  EXPECT_EQ(LoadProjectEnv(" ", {}, nullptr).error().Message(), "projectRoot missing");

  auto legacy = LoadRel({".vantor/.env"});
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().Message(),
            "legacy env path no longer supported: " + dir_.Path(".vantor/.env"));

  // A 70000-character line is over the env reader's line limit, so the ordered pass fails with the
  // reader's error.
  std::string bad = Write(".vantor/envs/050-long.env", std::string(70000, 'x'));
  auto too_long = LoadRel({});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "read " + bad + ": line 1 too long");
}

TEST(ProjectEnvDir, EnvsPathThatIsAFileFails) {
  TempDir dir;
  // Creating .vantor/envs as a file makes listing the ordered files fail, and that failure ends
  // the load.
  std::string envs = dir.Write(".vantor/envs", "A=1\n");
  auto got = LoadProjectEnv(dir.path(), {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + envs + ": not a directory");
}

TEST(ProjectEnvDir, NoFilesGivesEmptyResult) {
  TempDir dir;
  // The blank path is neither listed nor an error; the missing file is listed but gives no values.
  auto got = LoadProjectEnv(dir.path(), {"", dir.Path("gone.env")}, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Paths, std::vector<std::string>{dir.Path("gone.env")});
  EXPECT_TRUE(got->Values.empty());
}

TEST(LoadEnvFiles, LayersWithoutCrossFileExpansion) {
  TempDir dir;
  std::string a = dir.Write("a.env", "A=1\nB=a\n");
  std::string b = dir.Write("b.env", "B=${A}\n");
  // b.env's ${A} stays literal because LoadEnvFiles does not expand across files, and the blank
  // and missing entries are skipped.
  auto got = LoadEnvFiles({a, "  ", dir.Path("missing.env"), b});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (EnvSet{{"A", "1"}, {"B", "${A}"}}));

  // A directory in the list fails its read, and the whole call fails even though a.env loaded
  // first.
  auto bad = LoadEnvFiles({a, dir.path()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read " + dir.path() + ": is a directory");
  EXPECT_TRUE(LoadEnvFiles({})->empty());
}

}  // namespace
}  // namespace vantor::envcalc
