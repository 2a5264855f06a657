/*
 * Runs the vantor binary in its project env check mode against temporary project trees and
 * compares exit code, stderr and the whole of stdout exactly. In these tests the exit code is 0
 * when projects pass or have only warnings, 1 when any project has an error, and 2 when no project
 * is found or a source cannot be opened. The text report gives each project an [OK] line or a
 * [CHECK] line followed by its issues, each with a fix line. Within a project, warnings come
 * before errors. Projects appear in name order here: a, b, c, d, and full before gap.
 */
#include <gtest/gtest.h>

#include "base/testutil.h"
#include "e2e_util.h"

namespace vantor::e2e {
namespace {

// a and c each have an error, so the exit code is 1. Their warnings are reported too. b passes and
// d only warns.
TEST(ProjectCheck, TextReportOrderStatusesAndFixes) {
  testutil::TempDir dir;
  // a: legacy .env and no envs directory.
  dir.Write("a/.vantor/project.yaml", "name: a\n");
  dir.Write("a/.vantor/.env", "X=1\n");
  // b: only the base layer: ok.
  dir.Write("b/.vantor/project.yaml", "");
  dir.Write("b/.vantor/envs/000-defaults.env", "X=1\n");
  // c: secrets.env only: error with the secrets fix, warning for the missing base layer.
  dir.Write("c/.vantor/project.yaml", "");
  dir.Write("c/.vantor/envs/secrets.env", "X=1\n");
  // d: a text file and an example file: warnings only.
  dir.Write("d/.vantor/project.yaml", "");
  dir.Write("d/.vantor/envs/notes.txt", "");
  dir.Write("d/.vantor/envs/api.env.example", "");

  // Every subdirectory of the root holding .vantor/project.yaml is checked.
  auto r = RunVantor({"--check-project-envs", "--projects-root", dir.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  const std::string a = dir.Path("a"), c = dir.Path("c"), d = dir.Path("d");
  EXPECT_EQ(
      r.out,
      "[CHECK] " + a + "\n" + "  [WARN] " + a +
          "/.vantor/envs :: envs directory is missing; create .vantor/envs/ "
          "when this project needs managed env layers\n"
          "         fix: create .vantor/envs/ and add 000-defaults.env before introducing "
          "managed project env layers\n" +
          "  [ERROR] " + a +
          "/.vantor/.env :: legacy env entry is no longer supported; move "
          "it into numbered files under .vantor/envs/\n"
          "         fix: rename to .vantor/envs/000-defaults.env if it holds shared defaults, "
          "or move repo-external secrets into project.yaml.envFiles\n" +
          "[OK] " + dir.Path("b") + "\n" + "[CHECK] " + c + "\n" + "  [WARN] " + c +
          "/.vantor/envs/000-defaults.env :: recommended base layer missing; "
          "prefer 000-defaults.env for project defaults\n"
          "         fix: create .vantor/envs/000-defaults.env and move stable project defaults "
          "there\n" +
          "  [ERROR] " + c +
          "/.vantor/envs/secrets.env :: project env files must use ordered "
          "names like 000-defaults.env or 020-server@SELECTOR=value.env\n"
          "         fix: rename to .vantor/envs/080-secret-local.env and rename sensitive keys "
          "to use SECRET_ prefixes\n" +
          "[CHECK] " + d + "\n" + "  [WARN] " + d +
          "/.vantor/envs/000-defaults.env :: recommended base layer missing; "
          "prefer 000-defaults.env for project defaults\n"
          "         fix: create .vantor/envs/000-defaults.env and move stable project defaults "
          "there\n" +
          "  [WARN] " + d +
          "/.vantor/envs/api.env.example :: template/example files should "
          "live outside .vantor/envs to avoid confusion\n"
          "         fix: move templates into .vantor/env-templates/ or another "
          "non-auto-loaded directory\n");
}

// Values are checked too: a reference cycle and a value past the per-variable limit are
// warnings, in the ordered files and in the listed env files alike.
TEST(ProjectCheck, WarnsOfReferenceCyclesAndOversizedValues) {
  testutil::TempDir dir;
  // The envFiles listed in project.yaml are checked as well as the ordered files under envs.
  dir.Write("p/.vantor/project.yaml", "envFiles: [config/app.env]\n");
  // A and B refer to each other and are reported as one cycle. C's self-reference gets no warning
  // in the expected report.
  dir.Write("p/.vantor/envs/000-defaults.env", "A=${B}${B}\nB=${A}${A}\nC=${C}:x\n");
  // PART alone is 60000 bytes, under the 131072 limit. BIG repeats it three times and goes over.
  dir.Write("p/config/app.env",
            "PART=" + std::string(60000, 'p') + "\nBIG=${PART}${PART}${PART}\n");
  auto r = RunVantor({"--check-project-envs", "--project", dir.Path("p")});
  // Only warnings, so the exit code is 0.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const std::string p = dir.Path("p");
  EXPECT_EQ(r.out, "[CHECK] " + p + "\n" + "  [WARN] " + p +
                       "/.vantor/envs/000-defaults.env :: env reference cycle "
                       "between A, B; their references stay as written\n"
                       "         fix: define one of these keys without referring to the others\n" +
                       "  [WARN] " + p +
                       "/config/app.env :: env BIG expands to 180004 bytes, over "
                       "the limit of 131072; a task cannot start with it\n"
                       "         fix: keep each value under 128 KiB after expansion\n");
}

// Passing b twice lists it once, and a directory with no project file counts as an error project.
// Together they give 2 projects, 1 ok and 1 error, with exit code 1.
TEST(ProjectCheck, JsonOmitsEmptyKeysAndDeduplicatesRoots) {
  testutil::TempDir dir;
  dir.Write("b/.vantor/project.yaml", "");
  dir.Write("b/.vantor/envs/000-defaults.env", "X=1\n");
  dir.Mkdir("nope");
  // The same root twice (relative and absolute) and a root without a project file.
  auto r = RunVantor({"--json", "--project", "b", "--project", dir.Path("b"), "--project", "nope"},
                     dir.path());
  EXPECT_EQ(r.code, 1);
  const std::string b = dir.Path("b"), nope = dir.Path("nope");
  // The open failure appears on stderr as well as in the JSON issues.
  EXPECT_EQ(r.err, "[ERROR] " + nope + " :: open " + nope +
                       "/.vantor/project.yaml: no such file or directory\n");
  // The ok project has no "issues" key at all, rather than an empty list.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"format\": \"json\",\n"
            "  \"summary\": {\n"
            "    \"projects\": 2,\n"
            "    \"ok\": 1,\n"
            "    \"warnings\": 0,\n"
            "    \"errors\": 1\n"
            "  },\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"projectRoot\": \"" +
                b +
                "\",\n"
                "      \"status\": \"ok\"\n"
                "    },\n"
                "    {\n"
                "      \"projectRoot\": \"" +
                nope +
                "\",\n"
                "      \"status\": \"error\",\n"
                "      \"issues\": [\n"
                "        {\n"
                "          \"level\": \"error\",\n"
                "          \"path\": \"" +
                nope +
                "\",\n"
                "          \"message\": \"open " +
                nope +
                "/.vantor/project.yaml: no such file or directory\"\n"
                "        }\n"
                "      ]\n"
                "    }\n"
                "  ]\n"
                "}\n");
}

TEST(ProjectCheck, NoProjectsAndBadSources) {
  testutil::TempDir dir;
  dir.Mkdir("empty");
  // The "=json" form of the flag. With no projects, nothing goes to stdout and the exit code is 2.
  auto none = RunVantor({"--check-project-envs=json", "--projects-root", dir.Path("empty")});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "vantor check: no projects found\n");
  EXPECT_EQ(none.out, "");

  // A runner config that cannot be opened also gives exit code 2, with the open error on stderr.
  auto bad = RunVantor({"--check-project-envs", "--runner-config", dir.Path("missing.yaml")});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "vantor check: open " + dir.Path("missing.yaml") + ": no such file or directory\n");
}

// A task whose required env values have no value would be refused a start: the check lists it
// instead of passing the project; one whose values are all set passes.
TEST(ProjectCheck, ListsTasksMissingRequiredEnv) {
  testutil::TempDir dir;
  for (const char* p : {"gap", "full"}) {
    dir.Write(std::string(p) + "/.vantor/project.yaml", "");
    dir.Write(std::string(p) + "/.vantor/envs/000-defaults.env", "DB_URL=x\n");
  }
  dir.Write("gap/.vantor/tasks/api.yaml",
            "name: api\nversion: 1\nenv:\n  required: [DB_URL, API_KEY]\n"
            "processes:\n  - name: main\n    cmd: sleep 1\n");
  dir.Write("full/.vantor/tasks/api.yaml",
            "name: api\nversion: 1\nenv:\n  required: [DB_URL]\n"
            "processes:\n  - name: main\n    cmd: sleep 1\n");
  // Exit code 0: a missing required value is a warning. DB_URL is set in the defaults layer, so
  // gap lists only API_KEY, and full passes.
  auto r = RunVantor({"--check-project-envs", "--projects-root", dir.path()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const std::string gap = dir.Path("gap");
  EXPECT_EQ(r.out, "[OK] " + dir.Path("full") + "\n[CHECK] " + gap + "\n  [WARN] " + gap +
                       "/.vantor/tasks/api.yaml :: task api: missing required env: API_KEY; a "
                       "start is refused unless forced\n"
                       "         fix: give each a value in an env layer such as "
                       ".vantor/envs/010-local.env\n");
}

}  // namespace
}  // namespace vantor::e2e
