/*
 * Tests loadTask and its helpers against real files in a temp dir. The cases cover include merging
 * and resolution, exact failure messages for cycles, missing or oversized files and YAML limits,
 * list normalisation, validation order, defaults, reference expansion, typed field decoding,
 * resolvePath and taskBuiltins. Most cases are parameterised tables whose expected messages use $D
 * for the temp dir; InDir fills it in before comparing. MapLookup stands in for a project's env
 * layers where a test needs fixed values.
 */
#include "taskconfig/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/testutil.h"
#include "envfile/reference.h"

namespace vantor::taskconfig {
namespace {

using testutil::TempDir;

// A lookup backed by one map, standing in for the project's layers.
class MapLookup : public EnvLookup {
 public:
  explicit MapLookup(EnvSet m) : m_(std::move(m)) {}
  // Absent names give nullopt, so ${NAME:-default} falls back. It never reads the process
  // environment, unlike EnvLookupMaps.
  std::optional<std::string> Lookup(std::string_view name) const override {
    auto it = m_.find(std::string(name));
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

 private:
  EnvSet m_;
};

// Replaces every "$D" in s with the temp dir.
std::string InDir(const TempDir& td, std::string s) {
  // Each $D becomes the absolute temp path, so written contents and expected messages match the
  // real paths.
  for (size_t at = s.find("$D"); at != std::string::npos; at = s.find("$D", at)) {
    s.replace(at, 2, td.path());
  }
  return s;
}

// The smallest task that passes validation: a name and a version.
constexpr const char* kMinimal = "name: web\nversion: '1'\n";

TEST(LoadTask, IncludesMergeDeeplyAndListsReplaceWhole) {
  TempDir td;
  // The two includes merge in list order, the later over the earlier, and task.yaml's own keys go
  // over both. Mappings merge key by key, while a list replaces the whole list.
  td.Write("common/base.yaml",
           "name: base\nversion: '2'\n"
           "processes:\n  - {name: a, cmd: run-a}\n  - {name: b, cmd: run-b}\n"
           "watch: {stopFile: base.stop, stateFile: base.state}\n");
  td.Write("common/second.yaml", "watch: {stopFile: second.stop}\ntags: [x]\n");
  td.Write("task.yaml",
           "include: [common/base.yaml, common/second.yaml]\n"
           "processes:\n  - {name: web, cmd: serve}\n");
  auto t = loadTask(td.Path("task.yaml"), nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  // name and version appear only in base.yaml, so they come from there.
  EXPECT_EQ(t->Name, "base");
  EXPECT_EQ(t->Version, "2");
  // task.yaml's own processes list replaces base's two entries rather than adding to them.
  ASSERT_EQ(t->Processes.size(), 1u);
  EXPECT_EQ(t->Processes[0].Name, "web");
  EXPECT_EQ(t->Watch.StopFile, "second.stop");  // the later include wins
  EXPECT_EQ(t->Watch.StateFile, "base.state");  // keys only the first include has survive
  EXPECT_EQ(t->Tags, std::vector<std::string>{"x"});

  // Without its own processes key, base's two processes survive, and the file's own watch.stopFile
  // beats second.yaml's.
  td.Write("task.yaml",
           "include: [common/base.yaml, common/second.yaml]\nwatch: {stopFile: own.stop}\n");
  t = loadTask(td.Path("task.yaml"), nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Watch.StopFile, "own.stop");
  EXPECT_EQ(t->Processes.size(), 2u);
}

TEST(LoadTask, IncludeChainsAreRelativeToTheIncludingFile) {
  TempDir td;
  td.Write("a/b/leaf.yaml", "version: '3'\n");
  td.Write("a/mid.yaml", "include: b/leaf.yaml\ndescription: mid\n");
  // An absolute include of a/mid.yaml, whose relative b/leaf.yaml resolves against a/, not against
  // tasks/.
  td.Write("tasks/task.yaml", InDir(td, "include: $D/a/mid.yaml\nname: t\n"));
  auto t = loadTask(td.Path("tasks/task.yaml"), nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Version, "3");
  EXPECT_EQ(t->Description, "mid");
}

TEST(LoadTask, IncludeListSkipsBlankAndNonStringEntries) {
  TempDir td;
  td.Write("common.yaml", kMinimal);
  // '', 3 and ~ are skipped, and ' common.yaml ' is trimmed before use, so only common.yaml is
  // read.
  td.Write("task.yaml", "include: ['', 3, ' common.yaml ', ~]\n");
  auto t = loadTask(td.Path("task.yaml"), nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Name, "web");

  // A blank scalar include is skipped too, leaving only the file's own keys.
  td.Write("task.yaml", std::string("include: '  '\n") + kMinimal);
  EXPECT_TRUE(loadTask(td.Path("task.yaml"), nullptr));
}

// A task file may be as large as any YAML file: one exactly at the cap loads (its bulk is a
// comment here; its scalars have a budget of their own).
TEST(LoadTask, FileUpToTheYamlCapLoads) {
  TempDir td;
  // The cap is met exactly: kMinimal, the '#', a run of x's and the final newline.
  std::string text = std::string(kMinimal) + "#";
  // The run is the cap minus what is already there, minus 1 to leave room for the newline.
  text += std::string(kMaxTaskFileBytes - text.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxTaskFileBytes);
  td.Write("task.yaml", text);
  auto t = loadTask(td.Path("task.yaml"), nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Name, "web");
}

TEST(LoadTask, DiamondIncludesAreNoCycle) {
  TempDir td;
  td.Write("d.yaml", kMinimal);
  td.Write("b.yaml", "include: d.yaml\n");
  td.Write("c.yaml", "include: [d.yaml]\n");
  td.Write("a.yaml", "include: [b.yaml, c.yaml, d.yaml]\n");
  // d.yaml is reached three times, through b, through c and directly. That is not a cycle, since
  // no file includes one of its own ancestors.
  auto t = loadTask(td.Path("a.yaml"), nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Name, "web");
}

// ---- files that must not load ----

struct BadCase {
  // Case label, printed by PrintTo and used as the test-name suffix.
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  const char* load;                                        // the file to load
  const char* want;                                        // "$D" is the temp dir
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public testing::TestWithParam<BadCase> {};

TEST_P(BadInput, FailsWithClearError) {
  const auto& c = GetParam();
  TempDir td;
  for (const auto& [rel, content] : c.files) {
    // Entries ending in "/" become directories, such as the one directory_include tries to read.
    // All other entries are written with $D filled in.
    if (rel.ends_with("/")) {
      td.Mkdir(rel);
    } else {
      td.Write(rel, InDir(td, content));
    }
  }
  // Must fail with exactly the expected message.
  auto t = loadTask(td.Path(c.load), nullptr);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), InDir(td, c.want));
}

std::vector<std::pair<std::string, std::string>> IncludeFan() {
  // f0 includes f1 twice, f1 includes f2 twice ...: 2^20 loads unless bounded.
  std::vector<std::string> names;
  // f0 through f20: 21 names, with f20 the only plain task.
  for (int i = 0; i <= 20; ++i) names.push_back("f" + std::to_string(i) + ".yaml");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20; ++i) {
    // Each of f0..f19 lists the next file twice, so the number of loads doubles at every level.
    files.emplace_back(names[i], "include: [" + names[i + 1] + ", " + names[i + 1] + "]\n");
  }
  files.emplace_back(names[20], kMinimal);
  return files;
}

// Each anchor ai is a list of two copies of ai-1, so a30 stands for 2^31 leaf x's. Parsing must
// stop at the 200000-node limit rather than build them.
std::string AliasBomb() {
  std::string text = std::string(kMinimal) + "x0: &a0 [x, x]\n";
  for (int i = 1; i <= 30; ++i) {
    text += "x" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
            ", *a" + std::to_string(i - 1) + "]\n";
  }
  return text;
}

// The cycle message names the file where the loop closes, even when it is reached through
// ../s/./a.yaml. A missing include fails on open, and a directory fails on read. huge_file's
// description alone equals the cap, so the read fails before parsing. include_fan names no file,
// only the cap. Parse errors are prefixed by the failing file's path.
INSTANTIATE_TEST_SUITE_P(
    Files, BadInput,
    testing::Values(
        BadCase{"cycle",
                {{"a.yaml", "include: b.yaml\n"}, {"b.yaml", "include: a.yaml\n"}},
                "a.yaml",
                "include cycle detected: $D/a.yaml"},
        BadCase{"self_cycle_via_dotdot",
                {{"s/a.yaml", "include: ../s/./a.yaml\n"}},
                "s/a.yaml",
                "include cycle detected: $D/s/a.yaml"},
        BadCase{"missing_include",
                {{"a.yaml", "include: nope.yaml\n"}},
                "a.yaml",
                "open $D/nope.yaml: no such file or directory"},
        BadCase{"directory_include",
                {{"a.yaml", "include: sub\n"}, {"sub/", ""}},
                "a.yaml",
                "read $D/sub: is a directory"},
        BadCase{"top_level_list",
                {{"a.yaml", "- name: web\n"}},
                "a.yaml",
                "$D/a.yaml: yaml: the top level must be a mapping, got a sequence"},
        BadCase{"top_level_scalar_in_include",
                {{"a.yaml", "include: b.yaml\n"}, {"b.yaml", "just text\n"}},
                "a.yaml",
                "$D/b.yaml: yaml: the top level must be a mapping, got string \"just text\""},
        BadCase{"syntax_error_in_include",
                {{"a.yaml", "include: b.yaml\n"}, {"b.yaml", "a: [1, 2\n"}},
                "a.yaml",
                "$D/b.yaml: yaml: line 2, column 1: end of sequence flow not found"},
        BadCase{"huge_file",
                {{"a.yaml", std::string(kMinimal) +
                                "description: " + std::string(kMaxTaskFileBytes, 'x') + "\n"}},
                "a.yaml",
                "read $D/a.yaml: file too large"},
        BadCase{"include_fan", IncludeFan(), "f0.yaml", "too many included files (more than 256)"},
        BadCase{"alias_bomb",
                {{"a.yaml", AliasBomb()}},
                "a.yaml",
                "$D/a.yaml: yaml: line 18, column 18: document too large: more than 200000 "
                "nodes after alias expansion"},
        BadCase{"deep_nesting",
                {{"a.yaml", "x: " + std::string(5000, '[') + std::string(5000, ']') + "\n"}},
                "a.yaml",
                "$D/a.yaml: yaml: line 1, column 67: nesting deeper than 64 levels"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- normalisation, validation and defaults ----

TEST(LoadTask, NormalisesListsAndFallsBackToTargets) {
  TempDir td;
  // tags trims and dedups to [a, b]. runners is empty, so it takes the normalised targets [x].
  // required keeps the first of ' A' and A, and the blank autoDirs entry is dropped.
  td.Write("t.yaml", std::string(kMinimal) +
                         "tags: [' a', b, a, '']\nrunners: []\ntargets: [x, ' x ']\n"
                         "env: {required: [' A', A, B], autoDirs: ['', e]}\n");
  auto t = loadTask(td.Path("t.yaml"), nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t->Runners, std::vector<std::string>{"x"});
  EXPECT_EQ(t->Targets, std::vector<std::string>{"x"});
  EXPECT_EQ(t->Env.Required, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(t->Env.AutoDirs, std::vector<std::string>{"e"});
  // SourcePath is the path as passed in.
  EXPECT_EQ(t->SourcePath, td.Path("t.yaml"));
  EXPECT_EQ(t->Logs.RootDir, ".vantor/logs");
  EXPECT_EQ(t->Workspace.Workdir, ".");
  // There is no logs key at all, so LogsRootSpecified is false.
  EXPECT_FALSE(t->LogsRootSpecified);
}

TEST(LoadTask, EmptyLogsRootStillCountsAsSpecified) {
  TempDir td;
  // rootDir: '' is still a written key, so it counts as specified, even though the default then
  // replaces the empty value.
  td.Write("t.yaml", std::string(kMinimal) + "logs:\n  rootDir: ''\n");
  auto t = loadTask(td.Path("t.yaml"), nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE(t->LogsRootSpecified);
  EXPECT_EQ(t->Logs.RootDir, ".vantor/logs");
}

struct ValidationCase {
  const char* name;
  const char* yaml;
  // The empty string means the load must succeed.
  const char* want;  // error, or "" for success
};
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class Validation : public testing::TestWithParam<ValidationCase> {};

// Only the first failure is reported, so each case shows which check comes first.
TEST_P(Validation, FirstFailureWins) {
  TempDir td;
  td.Write("t.yaml", GetParam().yaml);
  auto t = loadTask(td.Path("t.yaml"), nullptr);
  EXPECT_EQ(t ? "" : t.error().Message(), GetParam().want);
}

// An empty file fails on the name first. Version comes before any process check, and a null
// version counts as missing. Unknown keys at any depth are ignored. Type errors name the field
// path and what was found. CheckPlainName rejects /, \, control characters, . and .., both for the
// task name and for process names.
INSTANTIATE_TEST_SUITE_P(
    Rules, Validation,
    testing::Values(
        ValidationCase{"empty_file", "", "task.name missing"},
        ValidationCase{"no_version_and_bad_process", "name: a\nprocesses: [{name: web}]\n",
                       "task.version missing"},
        ValidationCase{"null_version", "name: a\nversion: ~\n", "task.version missing"},
        ValidationCase{"blank_name_passes", "name: '  '\nversion: '1'\n", ""},
        ValidationCase{"process_without_cmd", "name: a\nversion: '1'\nprocesses: [{name: web}]\n",
                       "processes[0].cmd missing"},
        ValidationCase{"second_process_without_name",
                       "name: a\nversion: '1'\nprocesses: [{name: a, cmd: x}, {cmd: y}]\n",
                       "processes[1].name missing"},
        ValidationCase{"unknown_keys_ignored",
                       "name: a\nversion: '1'\nextra: {deep: [1]}\nwatch: {other: 1}\n", ""},
        ValidationCase{"record_of_wrong_type", "name: a\nversion: '1'\nwatch: [a]\n",
                       "watch: expected a mapping, got a sequence"},
        ValidationCase{"name_of_wrong_type", "name: {a: 1}\nversion: '1'\n",
                       "name: expected a string, got a mapping"},
        // Names become file names: none may climb out of the directory it names.
        ValidationCase{"name_climbing_out", "name: ../../x\nversion: '1'\n",
                       "task.name \"../../x\": a name may not contain \"/\", \"\\\" or control "
                       "characters, nor be \".\" or \"..\""},
        ValidationCase{"name_dot_dot", "name: '..'\nversion: '1'\n",
                       "task.name \"..\": a name may not contain \"/\", \"\\\" or control "
                       "characters, nor be \".\" or \"..\""},
        ValidationCase{"name_with_backslash", "name: 'a\\b'\nversion: '1'\n",
                       "task.name \"a\\\\b\": a name may not contain \"/\", \"\\\" or control "
                       "characters, nor be \".\" or \"..\""},
        ValidationCase{"name_with_control_character", "name: \"a\\tb\"\nversion: '1'\n",
                       "task.name \"a\\tb\": a name may not contain \"/\", \"\\\" or control "
                       "characters, nor be \".\" or \"..\""},
        ValidationCase{"process_name_climbing_out",
                       "name: a\nversion: '1'\nprocesses: [{name: ../../../x, cmd: y}]\n",
                       "processes[0].name \"../../../x\": a name may not contain \"/\", \"\\\" "
                       "or control characters, nor be \".\" or \"..\""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LoadTask, EmptyPath) {
  auto t = loadTask("", nullptr);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "task path missing");
}

// ---- expansion and typed fields ----

TEST(LoadTask, ExpandsEverythingButThePlanLists) {
  TempDir td;
  // This body is written only after the first check, which uses a different file.
  const std::string body = std::string(kMinimal) +
                           "description: '${NOPE}'\n"
                           "tags: ['${NOPE:-none}']\n"
                           "env:\n  autoDirs: ['${ENV_DIR}']\n  required: ['${ENV_DIR}']\n"
                           "processes:\n  - name: p\n    cmd: 'run ${ENV_DIR}'\n"
                           "    env: {DIR: '${ENV_DIR}', '${ENV_DIR}': k}\n";
  // Only the plan lists at the top keep their text, whatever shape they have.
  td.Write("t.yaml", std::string(kMinimal) + "nested: {env: {autoDirs: ['${ENV_DIR}']}}\n" +
                         "env: {includeSets: '${ENV_DIR}'}\n");
  MapLookup lookup(EnvSet{{"ENV_DIR", "envs"}});
  auto doc = mergedTaskDocument(td.Path("t.yaml"), &lookup);
  ASSERT_TRUE(doc) << doc.error().Message();
  // An autoDirs list under any other key expands to envs, while the top-level env.includeSets
  // keeps its text even as a scalar.
  EXPECT_EQ(doc->Find("nested")->Find("env")->Find("autoDirs")->items[0].text, "envs");
  EXPECT_EQ(doc->Find("env")->Find("includeSets")->text, "${ENV_DIR}");

  td.Write("t.yaml", body);

  auto t = loadTask(td.Path("t.yaml"), &lookup);
  ASSERT_TRUE(t) << t.error().Message();
  // ${NOPE} has no value and no default, so it expands to "".
  EXPECT_EQ(t->Description, "");
  EXPECT_EQ(t->Tags, std::vector<std::string>{"none"});
  // autoDirs and required under the top-level env keep their text for later resolution.
  EXPECT_EQ(t->Env.AutoDirs, std::vector<std::string>{"${ENV_DIR}"});
  EXPECT_EQ(t->Env.Required, std::vector<std::string>{"${ENV_DIR}"});
  EXPECT_EQ(t->Processes[0].Cmd, "run envs");
  // Env map keys are not expanded: '${ENV_DIR}' stays a literal key, while DIR's value becomes
  // envs.
  EXPECT_EQ(t->Processes[0].Env,
            (std::map<std::string, std::string>{{"DIR", "envs"}, {"${ENV_DIR}", "k"}}));
}

TEST(LoadTask, IncludedTextIsExpandedAtEachLevel) {
  TempDir td;
  // The included file's text is expanded when it is read and again as part of t.yaml, so ${A}
  // becomes ${B} and then twice.
  td.Write("inc.yaml", "description: '${A}'\n");
  td.Write("t.yaml", std::string("include: inc.yaml\n") + kMinimal);
  MapLookup lookup(EnvSet{{"A", "${B}"}, {"B", "twice"}});
  auto t = loadTask(td.Path("t.yaml"), &lookup);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Description, "twice");

  // Written directly in the top file, ${A} gets a single pass and stays ${B}.
  td.Write("t.yaml", std::string(kMinimal) + "description: '${A}'\n");
  t = loadTask(td.Path("t.yaml"), &lookup);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Description, "${B}");
}

// The size budget is checked while a text expands: fifty references to a 100 KB value fail at
// the one value that would pass 128 KiB, and many values that each fit fail on the document's
// total, before either is built in full.
TEST(LoadTask, ExpansionBudgetFailsEarly) {
  TempDir td;
  // One value of 100000 bytes: two copies already make 200000, past the 131072-byte limit.
  MapLookup lookup(EnvSet{{"BIG", std::string(100000, 'x')}});
  std::string refs;
  for (int i = 0; i < 50; ++i) refs += "${BIG}";
  td.Write("one.yaml", std::string(kMinimal) + "description: '" + refs + "'\n");
  auto t = loadTask(td.Path("one.yaml"), &lookup);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "description: value over 131072 bytes after expansion");

  std::string many = kMinimal;
  many += "tags:\n";
  // Each of the 100 tags fits on its own, but their sum of 10000000 bytes trips the document-wide
  // check.
  for (int i = 0; i < 100; ++i) many += "  - '${BIG}'\n";
  td.Write("many.yaml", many);
  t = loadTask(td.Path("many.yaml"), &lookup);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "task document too large after expansion");

  // A single 100000-byte value is under 131072 and loads.
  td.Write("fits.yaml", std::string(kMinimal) + "description: '${BIG}'\n");
  t = loadTask(td.Path("fits.yaml"), &lookup);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Description.size(), 100000u);
}

TEST(LoadTask, WithoutLookupUsesProcessEnvironment) {
  ::setenv("VANTOR_TASKCONFIG_TEST_VAR", "from-env", 1);
  TempDir td;
  td.Write("t.yaml", std::string(kMinimal) + "description: ${VANTOR_TASKCONFIG_TEST_VAR}\n");
  // A null lookup makes expansion read the process environment.
  auto t = loadTask(td.Path("t.yaml"), nullptr);
  ::unsetenv("VANTOR_TASKCONFIG_TEST_VAR");
  // The variable is cleared before the assertion, so an early return does not leave it set.
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Description, "from-env");
}

struct FieldCase {
  const char* name;
  const char* yaml;  // appended to a minimal task
  // The error text when the load fails.
  const char* want;  // "field=value" as read back, or the error
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class Fields : public testing::TestWithParam<FieldCase> {};

// Flattens the fields under test into one comparable string. It divides count() by 10^9 for whole
// seconds and by 10^6 for milliseconds, treating counts as nanoseconds, so 1.5s prints
// grace=1500ms.
std::string Describe(const Task& t) {
  std::string out = "version=" + t.Version;
  if (!t.Processes.empty()) {
    const Process& p = t.Processes[0];
    // Env is a std::map, so pairs come out sorted by key: PORT before RATIO.
    for (const auto& [k, v] : p.Env) out += " " + k + "=" + v;
    for (int port : p.Ports) out += " port=" + std::to_string(port);
  }
  if (t.Failure.KeepAliveFor) {
    out += " keep=" + std::to_string(t.Failure.KeepAliveFor->count() / 1000000000) + "s";
  }
  if (t.Failure.KeepAliveForever) out += " forever";
  if (t.Stop.GracePeriod) {
    out += " grace=" + std::to_string(t.Stop.GracePeriod->count() / 1000000) + "ms";
  }
  return out;
}

TEST_P(Fields, ReadBack) {
  TempDir td;
  // Only the name is prepended, so each case supplies its own version line.
  td.Write("t.yaml", std::string("name: web\n") + GetParam().yaml);
  // String values used by the reference cases. They always expand to strings, never to YAML
  // numbers or booleans.
  MapLookup lookup(EnvSet{{"PORT", "8080"}, {"YES", "yes"}, {"TRUE", "true"}, {"OFF", "OFF"}});
  auto t = loadTask(td.Path("t.yaml"), &lookup);
  EXPECT_EQ(t ? Describe(*t) : t.error().Message(), GetParam().want);
}

// Unquoted scalars are read as YAML types and then turned into strings: 1.0 gives 1 and 1.10 gives
// 1.1, while a quoted '1.10' is kept. Integer fields take only integer scalars, so an expanded
// '${PORT}' stays the string "8080" and fails. Boolean fields accept the expanded words yes and
// OFF and a plain On, but reject the expanded string "true". Durations need a unit.
INSTANTIATE_TEST_SUITE_P(
    Types, Fields,
    testing::Values(
        FieldCase{"version_float", "version: 1.0\n", "version=1"},
        FieldCase{"version_trailing_zero", "version: 1.10\n", "version=1.1"},
        FieldCase{"version_quoted", "version: '1.10'\n", "version=1.10"},
        FieldCase{"version_int", "version: 2\n", "version=2"},
        FieldCase{"version_bool", "version: true\n", "version=true"},
        FieldCase{"env_numbers",
                  "version: '1'\nprocesses: [{name: p, cmd: c, env: {RATIO: 1.0, PORT: 8080}}]\n",
                  "version=1 PORT=8080 RATIO=1"},
        FieldCase{"port_number", "version: '1'\nprocesses: [{name: p, cmd: c, ports: [8080]}]\n",
                  "version=1 port=8080"},
        FieldCase{"port_reference_set",
                  "version: '1'\nprocesses: [{name: p, cmd: c, ports: ['${PORT}']}]\n",
                  "processes[0].ports[0]: expected an integer, got string \"8080\""},
        FieldCase{"port_reference_unset",
                  "version: '1'\nprocesses: [{name: p, cmd: c, ports: ['${NOPE}']}]\n",
                  "processes[0].ports[0]: expected an integer, got string \"\""},
        FieldCase{"timeout_reference",
                  "version: '1'\nprocesses: [{name: p, cmd: c, startupTimeoutSeconds: "
                  "'${PORT}'}]\n",
                  "processes[0].startupTimeoutSeconds: expected an integer, got string "
                  "\"8080\""},
        FieldCase{"keep_alive_bare_number", "version: '1'\nfailure: {keep_alive_for: 30}\n",
                  "failure.keep_alive_for: expected a duration string, got integer 30"},
        FieldCase{"keep_alive_seconds", "version: '1'\nfailure: {keep_alive_for: 30s}\n",
                  "version=1 keep=30s"},
        FieldCase{"forever_yes_reference",
                  "version: '1'\nfailure: {keep_alive_forever: '${YES}'}\n", "version=1 forever"},
        FieldCase{"forever_off_reference",
                  "version: '1'\nfailure: {keep_alive_forever: '${OFF}'}\n", "version=1"},
        FieldCase{"forever_plain_on", "version: '1'\nfailure: {keep_alive_forever: On}\n",
                  "version=1 forever"},
        FieldCase{"forever_true_reference",
                  "version: '1'\nfailure: {keep_alive_forever: '${TRUE}'}\n",
                  "failure.keep_alive_forever: expected a boolean, got string \"true\""},
        FieldCase{"stop_grace", "version: '1'\nstop: {gracePeriod: 1.5s}\n",
                  "version=1 grace=1500ms"},
        FieldCase{"stop_grace_bare_number", "version: '1'\nstop: {gracePeriod: 10}\n",
                  "stop.gracePeriod: expected a duration string, got integer 10"},
        FieldCase{"health_timeout_string",
                  "version: '1'\nhealth: {http: [{name: h, url: u, timeoutSeconds: '5'}]}\n",
                  "health.http[0].timeoutSeconds: expected an integer, got string \"5\""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Helpers, ResolvePathAndTaskBuiltins) {
  // An empty path comes back empty, and an absolute one unchanged and uncleaned. A relative one is
  // joined and cleaned.
  EXPECT_EQ(resolvePath("/p", ""), "");
  EXPECT_EQ(resolvePath("/p", "/abs//x/"), "/abs//x/");
  EXPECT_EQ(resolvePath("/p", "a/../b/"), "/p/b");
  EXPECT_EQ(resolvePath("/p", "."), "/p");

  // A path of only spaces gives no builtins.
  EXPECT_TRUE(taskBuiltins("/p", "  ").empty());
  EnvSet b = taskBuiltins("/p", ".vantor/tasks/web/task.yaml");
  EXPECT_EQ(b, (EnvSet{{"TASK_CONFIG_DIR", "/p/.vantor/tasks/web"},
                       {"TASK_CONFIG_PATH", "/p/.vantor/tasks/web/task.yaml"},
                       {"TASK_YAML_DIR", "/p/.vantor/tasks/web"},
                       {"TASK_YAML_PATH", "/p/.vantor/tasks/web/task.yaml"}}));
  // With an empty root, the absolute path is still cleaned: /q/./t.yaml gives /q/t.yaml.
  EXPECT_EQ(taskBuiltins("", "/q/./t.yaml").at("TASK_CONFIG_PATH"), "/q/t.yaml");
}

// Under marks, a process's own variable that refers to itself takes the mark where the
// reference would take the inherited value or none; a value from the layers, another variable's
// reference and the rest of the document are expanded as ever.
TEST(LoadTask, MarksSelfReferencesOfAProcesssOwnEnv) {
  // Set only in the process for this test; description takes /daemon from it.
  testutil::ScopedEnv env("VT_LOAD_INHERITED", "/daemon");
  TempDir td;
  td.Write("t.yaml",
           "name: web\nversion: '1'\ndescription: ${VT_LOAD_INHERITED}\n"
           "processes:\n  - name: p\n    cmd: run\n    env:\n"
           "      VT_LOAD_INHERITED: '${VT_LOAD_INHERITED}:/x'\n"
           "      FROM_LAYERS: '${FROM_LAYERS}:/y'\n"
           "      NOWHERE: '${NOWHERE}:/z'\n"
           "      OTHER: '${VT_LOAD_INHERITED}'\n");
  // Mark(name) gives the text expected where a process's own variable refers to itself.
  envfile::SelfReferenceMarks marks;
  EnvSet files{{"FROM_LAYERS", "layered"}};
  // Only a files map is given, so FROM_LAYERS is found there and expands to layered. NOWHERE and
  // VT_LOAD_INHERITED refer to themselves and take marks. OTHER refers to another name and gets
  // /daemon.
  EnvLookupMaps lookup(nullptr, nullptr, &files);
  auto t = loadTask(td.Path("t.yaml"), &lookup);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Description, "/daemon");
  ASSERT_EQ(t->Processes.size(), 1u);
  EXPECT_EQ(t->Processes[0].Env,
            (EnvSet{{"FROM_LAYERS", "layered:/y"},
                    {"NOWHERE", marks.Mark("NOWHERE") + ":/z"},
                    {"OTHER", "/daemon"},
                    {"VT_LOAD_INHERITED", marks.Mark("VT_LOAD_INHERITED") + ":/x"}}));
}

}  // namespace
}  // namespace vantor::taskconfig
