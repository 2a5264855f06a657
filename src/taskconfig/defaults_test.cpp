/*
 * Tests PrepareDefaultsForTask followed by LoadTaskWithPreparedDefaults on a project built in a
 * temp dir. It covers path resolution (task paths against the project root, plan entries against
 * the task directory), logs root precedence, refusal of control and log paths that lead outside
 * the project, the lookup order of references in the task file, and the env plan: ordered
 * directories, include sets, repeats and errors. Each parameter struct has a PrintTo so gtest
 * prints the case name instead of raw bytes.
 */
#include "taskconfig/defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/testutil.h"
#include "taskconfig/load.h"
#include "taskconfig/task.h"

namespace vantor::taskconfig {
namespace {

using testutil::TempDir;

// Sets a variable of the process environment for one scope.
using testutil::ScopedEnv;

// A project at <tmp>/p with the task file .vantor/tasks/web/task.yaml.
class TaskDefaults : public testing::Test {
 protected:
  std::string Root() const { return td_.Path("p"); }
  std::string TaskDir() const { return Root() + "/.vantor/tasks/web"; }
  std::string TaskPath() const { return TaskDir() + "/task.yaml"; }
  std::string WriteTask(const std::string& body) {
    // Prepends the name and version every task file needs, and returns the written path.
    return td_.Write("p/.vantor/tasks/web/task.yaml", "name: web\nversion: '1'\n" + body);
  }
  std::string Write(const std::string& rel, const std::string& content) {
    return td_.Write("p/" + rel, content);
  }
  // LogsDir is relative on purpose, so tests can see it resolved against the root.
  Defaults ProjectDefaults() const {
    Defaults d;
    d.RootDir = Root();
    d.LogsDir = ".vantor/logs";
    d.Builtins = {{"PROJECT_ROOT", Root()}, {"PROJECT_VANTOR_DIR", Root() + "/.vantor"}};
    return d;
  }
  // Prepare then load, the way every caller does.
  base::Result<Task> Load(const Defaults& d, Defaults* prepared_out = nullptr) {
    auto prepared = PrepareDefaultsForTask(TaskPath(), d);
    if (!prepared) return base::Fail(prepared.error());
    // The prepared defaults are copied out so tests can inspect EnvFiles and EnvFilePaths.
    if (prepared_out != nullptr) *prepared_out = *prepared;
    return LoadTaskWithPreparedDefaults(TaskPath(), *prepared);
  }

  TempDir td_;
};

TEST_F(TaskDefaults, PathsResolveAgainstProjectRootAndPlanAgainstTaskDir) {
  // TASK_CONFIG_DIR expands to the task directory. workdir and the watch paths resolve against the
  // project root, while the autoDirs entry resolves against the task directory. The absolute
  // stateFile is refused, and "./r2/" comes back cleaned as r2.
  WriteTask(
      "description: ${TASK_CONFIG_DIR}\n"
      "workspace: {workdir: app}\n"
      "env: {autoDirs: [envs]}\n"
      "watch: {stopFile: ctl/stop, stateFile: /abs/state, restartFiles: [r1, ./r2/]}\n");
  Write(".vantor/tasks/web/envs/000-a.env", "A=1\n");
  Defaults prepared;
  auto t = Load(ProjectDefaults(), &prepared);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Description, TaskDir());
  EXPECT_EQ(t->SourcePath, TaskPath());
  EXPECT_EQ(t->Workspace.Workdir, Root() + "/app");
  EXPECT_EQ(t->Watch.StopFile, Root() + "/ctl/stop");
  EXPECT_EQ(t->Watch.StateFile, "");  // outside the project
  EXPECT_EQ(t->PathProblems, std::vector<std::string>{"stateFile outside the project: /abs/state"});
  EXPECT_EQ(t->Watch.RestartFiles, (std::vector<std::string>{Root() + "/r1", Root() + "/r2"}));
  EXPECT_EQ(t->Logs.RootDir, Root() + "/.vantor/logs");
  EXPECT_EQ(prepared.EnvFilePaths, std::vector<std::string>{TaskDir() + "/envs/000-a.env"});
  EXPECT_EQ(prepared.EnvFiles, (EnvSet{{"A", "1"}}));
  // The task builtins are not stored.
  EXPECT_EQ(prepared.Builtins, ProjectDefaults().Builtins);
}

struct LogsCase {
  const char* name;
  const char* task_logs;  // YAML appended to the task
  const char* project_logs_dir;
  const char* want;  // relative to the project root
};
// Prints only the case name in gtest output.
void PrintTo(const LogsCase& c, std::ostream* os) { *os << c.name; }

class LogsRoot : public TaskDefaults, public testing::WithParamInterface<LogsCase> {};

TEST_P(LogsRoot, Precedence) {
  WriteTask(GetParam().task_logs);
  Defaults d = ProjectDefaults();
  d.LogsDir = GetParam().project_logs_dir;
  auto t = Load(d);
  ASSERT_TRUE(t) << t.error().Message();
  // want is relative to the project root, so every case ends up resolved under it.
  EXPECT_EQ(t->Logs.RootDir, Root() + "/" + GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, LogsRoot,
    testing::Values(LogsCase{"project_dir", "", "var/log", "var/log"},
                    LogsCase{"task_dir_wins", "logs: {rootDir: tmp/logs}\n", "var/log", "tmp/logs"},
                    LogsCase{"empty_task_dir_means_default", "logs: {rootDir: ''}\n", "var/log",
                             ".vantor/logs"},
                    LogsCase{"no_project_dir", "", "", ".vantor/logs"}),
    [](const auto& i) { return std::string(i.param.name); });

// A checkout names its control files and logs; none of them may lead outside the project,
// whether by an absolute path, by "..", or through a link, unless the user trusts the place.
struct InsideCase {
  const char* name;
  const char* task;     // YAML appended to the task
  const char* link;     // "<link in the project> <target relative to the temp dir>" or ""
  const char* trusted;  // a trusted directory relative to the temp dir, or ""
  std::vector<std::string> problems;  // "$T" stands for the temp dir, "$P" for the project
  const char* stop_file;              // what is kept, with $P
  const char* logs_root;
};
void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

class PathsInside : public TaskDefaults, public testing::WithParamInterface<InsideCase> {
 protected:
  std::string Expand(std::string s) const {
    // Replaces every occurrence of $P, then of $T; each placeholder is two characters long, hence
    // the replace length.
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"$P", Root()}, {"$T", td_.path()}}) {
      for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, 2, to);
    }
    return s;
  }
};

TEST_P(PathsInside, RefusedWithAProblem) {
  const InsideCase& c = GetParam();
  WriteTask(Expand(c.task));
  // notes.txt, outside/ and elsewhere/ sit next to the project, as targets for the climbing paths
  // and the links.
  td_.Write("notes.txt", "STOP");
  td_.Write("outside/keep", "");
  td_.Write("elsewhere/keep", "");
  std::string link = c.link;
  if (!link.empty()) {
    // The link spec is split at its first space into the link inside the project and its target
    // under the temp dir. The link's parent directories are made first.
    auto space = link.find(' ');
    std::string at = Root() + "/" + link.substr(0, space);
    ASSERT_TRUE(base::fs::MkdirAll(std::filesystem::path(at).parent_path().string()));
    ASSERT_TRUE(base::fs::Symlink(td_.Path(link.substr(space + 1)), at));
  }
  Defaults d = ProjectDefaults();
  // The trusted directory is under the temp dir, outside the project.
  if (*c.trusted) d.TrustedDirs = {td_.Path(c.trusted)};
  auto t = Load(d);
  ASSERT_TRUE(t) << t.error().Message();
  std::vector<std::string> want;
  for (const auto& p : c.problems) want.push_back(Expand(p));
  EXPECT_EQ(t->PathProblems, want);
  EXPECT_EQ(t->Watch.StopFile, Expand(c.stop_file));
  EXPECT_EQ(t->Logs.RootDir, Expand(c.logs_root));
}

INSTANTIATE_TEST_SUITE_P(
    Checkout, PathsInside,
    testing::Values(
        InsideCase{"inside",
                   "watch: {stopFile: ctl/stop, restartFiles: [a]}\n",
                   "",
                   "",
                   {},
                   "$P/ctl/stop",
                   "$P/.vantor/logs"},
        InsideCase{"absolute_stop_file",
                   "watch: {stopFile: $T/notes.txt}\n",
                   "",
                   "",
                   {"stopFile outside the project: $T/notes.txt"},
                   "",
                   "$P/.vantor/logs"},
        InsideCase{"climbing_stop_file",
                   "watch: {stopFile: ../notes.txt}\n",
                   "",
                   "",
                   {"stopFile outside the project: $T/notes.txt"},
                   "",
                   "$P/.vantor/logs"},
        InsideCase{"linked_control_file",
                   "watch: {stopFile: .vantor/control/stop}\n",
                   ".vantor/control/stop notes.txt",
                   "",
                   {"stopFile outside the project: $P/.vantor/control/stop"},
                   "",
                   "$P/.vantor/logs"},
        InsideCase{"linked_control_dir",
                   "watch: {stopFile: .vantor/control/stop}\n",
                   ".vantor/control outside",
                   "",
                   {"stopFile outside the project: $P/.vantor/control/stop"},
                   "",
                   "$P/.vantor/logs"},
        InsideCase{
            "restart_file_and_state_file",
            "watch: {stateFile: /etc/passwd, restartFiles: [ok, ../x]}\n",
            "",
            "",
            {"stateFile outside the project: /etc/passwd", "restartFile outside the project: $T/x"},
            "",
            "$P/.vantor/logs"},
        InsideCase{"absolute_logs_root",
                   "logs: {rootDir: $T/logs}\n",
                   "",
                   "",
                   {"logs root outside the project: $T/logs"},
                   "",
                   "$P/.vantor/logs"},
        InsideCase{"dangling_link",
                   "watch: {stopFile: .vantor/control/stop}\n",
                   ".vantor/control nowhere/at/all",
                   "",
                   {"stopFile outside the project: $P/.vantor/control/stop"},
                   "",
                   "$P/.vantor/logs"},
        InsideCase{"linked_logs_root",
                   "",
                   ".vantor/logs elsewhere",
                   "",
                   {"logs root outside the project: $P/.vantor/logs"},
                   "",
                   "$P/.vantor/logs"},
        InsideCase{
            "trusted_logs_root", "logs: {rootDir: $T/logs}\n", "", "logs", {}, "", "$T/logs"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(TaskDefaults, WithoutRootPathsStayAsWritten) {
  WriteTask("workspace: {workdir: app}\nwatch: {stopFile: s}\n");
  Defaults d;
  // Loaded without preparation and with empty Defaults, so nothing is resolved or checked.
  auto t = LoadTaskWithPreparedDefaults(TaskPath(), d);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Workspace.Workdir, "app");
  EXPECT_EQ(t->Watch.StopFile, "s");
  // With no LogsDir and no task setting, the logs root is still .vantor/logs, relative.
  EXPECT_EQ(t->Logs.RootDir, ".vantor/logs");
}

// Where a reference in the task file finds its value: overrides, builtins (task over project),
// process environment, env values.
struct LookupCase {
  const char* name;
  bool in_override, in_task_builtin, in_project_builtin, in_process, in_files;
  const char* want;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class TaskFileLookup : public TaskDefaults, public testing::WithParamInterface<LookupCase> {};

TEST_P(TaskFileLookup, FirstHitWins) {
  const auto& c = GetParam();
  // TASK_YAML_PATH is a task builtin; a project builtin of the same name is shadowed by it.
  const char* name = c.in_task_builtin ? "TASK_YAML_PATH" : "VANTOR_TC_LOOKUP";
  WriteTask(std::string("description: ${") + name + "}\n");
  Defaults d = ProjectDefaults();
  if (c.in_override) d.EnvOverrides[name] = "override";
  if (c.in_project_builtin) d.Builtins[name] = "project-builtin";
  if (c.in_files) d.EnvFiles[name] = "files";
  // The variable is set only for process cases and restored when env goes out of scope.
  std::optional<ScopedEnv> env;
  if (c.in_process) env.emplace(name, "process");
  auto t = Load(d);
  ASSERT_TRUE(t) << t.error().Message();
  // The task builtin's value is the task file's own path, so "task-builtin" maps to TaskPath.
  EXPECT_EQ(t->Description, c.want == std::string("task-builtin") ? TaskPath() : c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Order, TaskFileLookup,
    testing::Values(LookupCase{"override_over_all", true, true, true, true, true, "override"},
                    LookupCase{"task_builtin_over_project_builtin", false, true, true, true, true,
                               "task-builtin"},
                    LookupCase{"project_builtin_over_process", false, false, true, true, true,
                               "project-builtin"},
                    LookupCase{"process_over_files", false, false, false, true, true, "process"},
                    LookupCase{"files_last", false, false, false, false, true, "files"},
                    LookupCase{"unresolved_is_empty", false, false, false, false, false, ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(TaskDefaults, ProcessEnvironmentWinsInTaskFileButNotInValues) {
  ScopedEnv home("VANTOR_TC_HOME", "/daemon-home");
  // The same name is in the process environment and in an included env file.
  WriteTask("description: ${VANTOR_TC_HOME}\nenv: {includeSets: [home.env]}\n");
  Write(".vantor/tasks/web/home.env", "VANTOR_TC_HOME=/file-home\n");
  Defaults prepared;
  auto t = Load(ProjectDefaults(), &prepared);
  ASSERT_TRUE(t) << t.error().Message();
  // In the task file the process environment wins; in the plan's values the file's value wins.
  EXPECT_EQ(t->Description, "/daemon-home");
  EXPECT_EQ(prepared.EnvFiles.at("VANTOR_TC_HOME"), "/file-home");
}

TEST_F(TaskDefaults, IncludeSetNamedByProjectValue) {
  // ${STAGE:-dev} is resolved from the project's env values, so prod.env is included rather than
  // dev.env.
  WriteTask("env: {includeSets: ['${STAGE:-dev}.env']}\ndescription: ${FROM_STAGE}\n");
  Write(".vantor/tasks/web/prod.env", "FROM_STAGE=prod-file\n");
  Write(".vantor/tasks/web/dev.env", "FROM_STAGE=dev-file\n");
  Defaults d = ProjectDefaults();
  d.EnvFiles = {{"STAGE", "prod"}};
  d.EnvFilePaths = {Root() + "/.vantor/envs/../envs/000-x.env"};
  Defaults prepared;
  auto t = Load(d, &prepared);
  ASSERT_TRUE(t) << t.error().Message();
  // The second load sees the task's own env values.
  EXPECT_EQ(t->Description, "prod-file");
  EXPECT_EQ(prepared.EnvFilePaths, (std::vector<std::string>{Root() + "/.vantor/envs/000-x.env",
                                                             TaskDir() + "/prod.env"}));

  // With prod.env gone, preparation fails on the stat of it instead of falling back to dev.env.
  std::filesystem::remove(TaskDir() + "/prod.env");
  auto failed = PrepareDefaultsForTask(TaskPath(), d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "stat " + TaskDir() + "/prod.env: no such file or directory");
}

TEST_F(TaskDefaults, OrderedSelectorsSeeEarlierFilesOfTheSameDir) {
  ScopedEnv mode("VANTOR_TC_MODE", "prod");
  // missing-dir does not exist and is skipped without an error.
  WriteTask("env: {autoDirs: [envs, missing-dir]}\n");
  Write(".vantor/tasks/web/envs/000-a.env", "VANTOR_TC_MODE=dev\n");
  Write(".vantor/tasks/web/envs/010-b@VANTOR_TC_MODE=dev.env", "B=dev-only\n");
  Write(".vantor/tasks/web/envs/010-c@VANTOR_TC_MODE=prod.env", "C=prod-only\n");
  Defaults prepared;
  auto t = Load(ProjectDefaults(), &prepared);
  ASSERT_TRUE(t) << t.error().Message();
  // The process says prod, but 000-a.env sets dev first, so only the dev-selected file applies.
  EXPECT_EQ(prepared.EnvFiles, (EnvSet{{"B", "dev-only"}, {"VANTOR_TC_MODE", "dev"}}));
  EXPECT_EQ(prepared.EnvFilePaths,
            (std::vector<std::string>{TaskDir() + "/envs/000-a.env",
                                      TaskDir() + "/envs/010-b@VANTOR_TC_MODE=dev.env"}));
}

TEST_F(TaskDefaults, PlanPathsPreferAccumulatedValuesOverProcessEnvironment) {
  ScopedEnv region("VANTOR_TC_REGION", "from-process");
  // first/000-a.env sets the region, so the include path uses eu rather than the process value.
  WriteTask("env: {autoDirs: [first], includeSets: ['sets/${VANTOR_TC_REGION}.env']}\n");
  Write(".vantor/tasks/web/first/000-a.env", "VANTOR_TC_REGION=eu\n");
  Write(".vantor/tasks/web/sets/eu.env", "PICKED=eu\n");
  Defaults prepared;
  auto t = Load(ProjectDefaults(), &prepared);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(prepared.EnvFiles.at("PICKED"), "eu");
}

TEST_F(TaskDefaults, SameFileTwiceIsAppliedTwiceListedOnce) {
  WriteTask("env: {includeSets: [a.env, b.env, ./a.env]}\n");
  Write(".vantor/tasks/web/a.env", "X=a\n");
  Write(".vantor/tasks/web/b.env", "X=b\nY=b\n");
  Defaults prepared;
  auto t = Load(ProjectDefaults(), &prepared);
  ASSERT_TRUE(t) << t.error().Message();
  // a.env is applied again after b.env, so X ends as a; Y from b.env stays.
  EXPECT_EQ(prepared.EnvFiles, (EnvSet{{"X", "a"}, {"Y", "b"}}));
  EXPECT_EQ(prepared.EnvFilePaths,
            (std::vector<std::string>{TaskDir() + "/a.env", TaskDir() + "/b.env"}));
}

TEST_F(TaskDefaults, IncludeSetDirectoryAndBuiltinsInValues) {
  WriteTask("env: {includeSets: ['${TASK_CONFIG_DIR}/set']}\n");
  // PROJECT_ROOT in an env file's value is expanded from the builtins. RAW, which references an
  // unset name, is not among the expected values.
  Write(".vantor/tasks/web/set/000-a.env", "WHERE=${PROJECT_ROOT}/x\nRAW=${NOPE}\n");
  Defaults prepared;
  auto t = Load(ProjectDefaults(), &prepared);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(prepared.EnvFiles, (EnvSet{{"WHERE", Root() + "/x"}}));
}

struct PlanErrorCase {
  const char* name;
  const char* task;
  std::vector<std::pair<std::string, std::string>> files;  // relative to the task dir
  const char* want;                                        // "$T" is the task dir
};
void PrintTo(const PlanErrorCase& c, std::ostream* os) { *os << c.name; }

class PlanErrors : public TaskDefaults, public testing::WithParamInterface<PlanErrorCase> {};

TEST_P(PlanErrors, EndThePreparation) {
  const auto& c = GetParam();
  WriteTask(c.task);
  for (const auto& [rel, content] : c.files) Write(".vantor/tasks/web/" + rel, content);
  Defaults d = ProjectDefaults();
  // Project values are given so that the failures happen with a non-empty start.
  d.EnvFiles = {{"KEEP", "me"}};
  auto prepared = PrepareDefaultsForTask(TaskPath(), d);
  ASSERT_FALSE(prepared);
  std::string want = c.want;
  // Only the first $T is replaced, which is all any expected message holds.
  if (auto at = want.find("$T"); at != std::string::npos) want.replace(at, 2, TaskDir());
  EXPECT_EQ(prepared.error().Message(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Plan, PlanErrors,
    testing::Values(PlanErrorCase{"auto_dir_is_a_file",
                                  "env: {autoDirs: [f.env]}\n",
                                  {{"f.env", "A=1\n"}},
                                  "open $T/f.env: not a directory"},
                    PlanErrorCase{"missing_include_set",
                                  "env: {includeSets: [nope.env]}\n",
                                  {},
                                  "stat $T/nope.env: no such file or directory"},
                    PlanErrorCase{"too_long_line",
                                  "env: {includeSets: [big.env]}\n",
                                  {{"big.env", "A=" + std::string(70000, 'x') + "\n"}},
                                  "read $T/big.env: line 1 too long"},
                    PlanErrorCase{"task_load_fails",
                                  "processes: [{name: p}]\n",
                                  {},
                                  "processes[0].cmd missing"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::taskconfig
