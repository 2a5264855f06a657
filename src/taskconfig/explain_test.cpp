/*
 * Tests the env explanation and readiness reports for one task. A fixture builds a project in a
 * temp dir, writes env files and a task file, and loads the project env into Defaults the way the
 * scan does. Each test then calls ExplainTaskEnv or ReadinessTaskEnv and compares JSON or fields.
 * Json() rewrites the project root to $P and the login-files note to $NOTE, so expected strings do
 * not depend on the temp dir. Parameterised Status cases cover how missing required names, secret
 * names, empty values and load warnings pick the status and reasons. Further tests cover
 * selectors, cycle and size warnings, and load errors.
 */
#include "taskconfig/explain.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testutil.h"
#include "envcalc/envcalc.h"
#include "taskconfig/login_files.h"

namespace vantor::taskconfig {
namespace {

using testutil::TempDir;

// Replaces every occurrence of from with to and returns the new string, for example
// Subst("x/tmp/p/y", "/tmp/p", "$P") gives "x$P/y".
std::string Subst(std::string s, const std::string& from, const std::string& to) {
  // The next search starts just past the inserted text, so text that was just put in is never
  // searched again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A project at <tmp>/p whose env is loaded the way the scan loads it.
class Explain : public testing::Test {
 protected:
  // Every project path hangs off <tmp>/p; Json() maps this prefix to $P.
  std::string Root() const { return td_.Path("p"); }
  // The task file every test loads. Its directory, .vantor/tasks/web, is where autoDirs and
  // includeSets resolve, as the expected paths in FullReport show.
  std::string TaskPath() const { return Root() + "/.vantor/tasks/web/task.yaml"; }
  // Paths are relative to the project root, not the temp dir.
  void Write(const std::string& rel, const std::string& content) { td_.Write("p/" + rel, content); }
  // Builds Defaults as the scan would: the root, the logs dir, the two project builtins, and the
  // explicit env files made absolute. The loaded paths and values are then copied into
  // EnvFilePaths and EnvFiles. A nonexistent explicit file does not fail here; FullReport's
  // config/missing.env still loads and later surfaces as a replay warning.
  Defaults ProjectDefaults(std::vector<std::string> env_files = {}) {
    Defaults d;
    d.RootDir = Root();
    d.LogsDir = ".vantor/logs";
    d.Builtins = {{"PROJECT_ROOT", Root()}, {"PROJECT_VANTOR_DIR", Root() + "/.vantor"}};
    // Makes each name absolute in place, so the same absolute paths reach both ProjectEnvFiles and
    // LoadProjectEnv.
    for (auto& f : env_files) f = Root() + "/" + f;
    d.ProjectEnvFiles = env_files;
    auto env = envcalc::LoadProjectEnv(Root(), env_files, &d.Builtins);
    // On a load failure the test is marked failed, but Defaults is still returned without env
    // values, so the calling test runs on and shows its own mismatch as well.
    EXPECT_TRUE(env) << env.error().Message();
    if (env) {
      d.EnvFilePaths = env->Paths;
      d.EnvFiles = env->Values;
    }
    return d;
  }
  // indent=true gives the multi-line form FullReport compares; false gives the one-line form used
  // for readiness.
  std::string Json(const base::OJson& j, bool indent = false) {
    std::string out = Subst(base::EncodeJson(j, indent), Root(), "$P");
    return Subst(out, std::string(kLoginFilesVariableNote), "$NOTE");
  }

  // gtest builds a new fixture for each test, so each test gets its own temp dir and no test sees
  // another's files.
  TempDir td_;
};

// Uses every layer kind together and checks the full report, then the short readiness report built
// from the same Defaults.
TEST_F(Explain, FullReport) {
  // STAGE=dev selects the 020-db@STAGE=dev file over the prod one, and expands
  // envsets/${STAGE}.env to envsets/dev.env.
  Write(".vantor/envs/000-defaults.env", "STAGE=dev\nDB_URL=postgres://db\nSHARED=default\n");
  // SECRET_TOKEN has a value here, yet the report gives it no value field, only a redacted
  // displayValue, because its name marks it secret.
  Write(".vantor/envs/010-local.env", "SHARED=local\nSECRET_TOKEN=s3cret\n");
  Write(".vantor/envs/020-db@STAGE=dev.env", "DB_HOST=devdb\n");
  // The prod file never becomes a layer; only the dev variant appears among the seven layers.
  Write(".vantor/envs/020-db@STAGE=prod.env", "DB_HOST=proddb\n");
  // Sets SHARED a third time, so SHARED's history lists defaults, local, this task file and then
  // the override, in load order.
  Write(".vantor/tasks/web/envs/000-task.env", "TASK_ONLY=1\nSHARED=task\n");
  Write(".vantor/tasks/web/envsets/dev.env", "SET=dev\n");
  Write(".vantor/tasks/web/envsets/eu.env", "REGION_SET=eu\n");
  // REGION is set nowhere, so ${REGION:-eu} falls back to eu and REGION is listed as a
  // path-selector with no value. The required names cover five cases: a present one, a missing
  // secret, a present secret, a missing plain name, and OVR, which only the overrides set.
  Write(".vantor/tasks/web/task.yaml",
        "name: web\nversion: '1'\ndescription: Web ${STAGE}\n"
        "processes: [{name: a, cmd: x}, {name: b, cmd: y}]\n"
        "env:\n"
        "  autoDirs: [envs]\n"
        "  includeSets: ['envsets/${STAGE}.env', 'envsets/${REGION:-eu}.env']\n"
        "  required: [DB_URL, SECRET_API_KEY, SECRET_TOKEN, MISSING_ONE, OVR]\n");
  // config/missing.env does not exist. It still counts as a loaded layer, but it yields the
  // "failed to replay" warning and the env_load_warning reason.
  Defaults d = ProjectDefaults({"config/missing.env"});
  // Overrides win over every file: SHARED ends as "over" with overridden true. OVR, set only here,
  // has finalSource override but overridden false, since no earlier layer set it.
  d.EnvOverrides = {{"OVR", "o"}, {"SHARED", "over"}};

  auto r = ExplainTaskEnv(TaskPath(), d);
  ASSERT_TRUE(r) << r.error().Message();
  // The counts: layers are 1 explicit file + 3 project files + 1 autoDir file + 2 include sets =
  // 7. Variables are 13: the 11 names with values plus MISSING_ONE and SECRET_API_KEY. Variables
  // are sorted by name. Builtins carry no note. missing merges both lists, while missingRequired
  // and missingSecrets split them.
  EXPECT_EQ(Json(ToJson(*r), true), R"({
  "taskName": "web",
  "description": "Web dev",
  "configPath": "$P/.vantor/tasks/web/task.yaml",
  "ready": false,
  "status": "missing_secret",
  "reasons": [
    "missing_secret",
    "missing_required",
    "env_load_warning"
  ],
  "summary": {
    "taskName": "web",
    "description": "Web dev",
    "ready": false,
    "status": "missing_secret",
    "reasons": [
      "missing_secret",
      "missing_required",
      "env_load_warning"
    ],
    "processCount": 2,
    "selectorCount": 2,
    "layerCount": 7,
    "variableCount": 13,
    "missingCount": 2
  },
  "context": {
    "autoDirs": [
      "envs"
    ],
    "includeSets": [
      "envsets/${STAGE}.env",
      "envsets/${REGION:-eu}.env"
    ],
    "resolvedIncludeSets": [
      "$P/.vantor/tasks/web/envsets/dev.env",
      "$P/.vantor/tasks/web/envsets/eu.env"
    ],
    "required": [
      "DB_URL",
      "SECRET_API_KEY",
      "SECRET_TOKEN",
      "MISSING_ONE",
      "OVR"
    ]
  },
  "selectors": [
    {
      "name": "REGION",
      "kind": "path-selector"
    },
    {
      "name": "STAGE",
      "value": "dev",
      "source": "$P/.vantor/envs/020-db@STAGE=dev.env",
      "kind": "ordered-env-selector"
    }
  ],
  "layers": [
    {
      "kind": "env-file",
      "path": "$P/config/missing.env",
      "loaded": true
    },
    {
      "kind": "project-env",
      "path": "$P/.vantor/envs/000-defaults.env",
      "loaded": true
    },
    {
      "kind": "project-env",
      "path": "$P/.vantor/envs/010-local.env",
      "loaded": true
    },
    {
      "kind": "project-env",
      "path": "$P/.vantor/envs/020-db@STAGE=dev.env",
      "loaded": true
    },
    {
      "kind": "task-auto-dir",
      "path": "$P/.vantor/tasks/web/envs/000-task.env",
      "loaded": true
    },
    {
      "kind": "include-set",
      "path": "$P/.vantor/tasks/web/envsets/dev.env",
      "loaded": true
    },
    {
      "kind": "include-set",
      "path": "$P/.vantor/tasks/web/envsets/eu.env",
      "loaded": true
    }
  ],
  "variables": [
    {
      "name": "DB_HOST",
      "value": "devdb",
      "displayValue": "devdb",
      "secret": false,
      "required": false,
      "finalSource": "$P/.vantor/envs/020-db@STAGE=dev.env",
      "history": [
        "$P/.vantor/envs/020-db@STAGE=dev.env"
      ],
      "overridden": false,
      "note": "$NOTE"
    },
    {
      "name": "DB_URL",
      "value": "postgres://db",
      "displayValue": "postgres://db",
      "secret": false,
      "required": true,
      "finalSource": "$P/.vantor/envs/000-defaults.env",
      "history": [
        "$P/.vantor/envs/000-defaults.env"
      ],
      "overridden": false,
      "note": "$NOTE"
    },
    {
      "name": "MISSING_ONE",
      "secret": false,
      "required": true,
      "overridden": false
    },
    {
      "name": "OVR",
      "value": "o",
      "displayValue": "o",
      "secret": false,
      "required": true,
      "finalSource": "override",
      "history": [
        "override"
      ],
      "overridden": false,
      "note": "$NOTE"
    },
    {
      "name": "PROJECT_ROOT",
      "value": "$P",
      "displayValue": "$P",
      "secret": false,
      "required": false,
      "finalSource": "builtin",
      "history": [
        "builtin"
      ],
      "overridden": false
    },
    {
      "name": "PROJECT_VANTOR_DIR",
      "value": "$P/.vantor",
      "displayValue": "$P/.vantor",
      "secret": false,
      "required": false,
      "finalSource": "builtin",
      "history": [
        "builtin"
      ],
      "overridden": false
    },
    {
      "name": "REGION_SET",
      "value": "eu",
      "displayValue": "eu",
      "secret": false,
      "required": false,
      "finalSource": "$P/.vantor/tasks/web/envsets/eu.env",
      "history": [
        "$P/.vantor/tasks/web/envsets/eu.env"
      ],
      "overridden": false,
      "note": "$NOTE"
    },
    {
      "name": "SECRET_API_KEY",
      "displayValue": "\u003credacted\u003e",
      "secret": true,
      "required": true,
      "overridden": false
    },
    {
      "name": "SECRET_TOKEN",
      "displayValue": "\u003credacted\u003e",
      "secret": true,
      "required": true,
      "finalSource": "$P/.vantor/envs/010-local.env",
      "history": [
        "$P/.vantor/envs/010-local.env"
      ],
      "overridden": false,
      "note": "$NOTE"
    },
    {
      "name": "SET",
      "value": "dev",
      "displayValue": "dev",
      "secret": false,
      "required": false,
      "finalSource": "$P/.vantor/tasks/web/envsets/dev.env",
      "history": [
        "$P/.vantor/tasks/web/envsets/dev.env"
      ],
      "overridden": false,
      "note": "$NOTE"
    },
    {
      "name": "SHARED",
      "value": "over",
      "displayValue": "over",
      "secret": false,
      "required": false,
      "finalSource": "override",
      "history": [
        "$P/.vantor/envs/000-defaults.env",
        "$P/.vantor/envs/010-local.env",
        "$P/.vantor/tasks/web/envs/000-task.env",
        "override"
      ],
      "overridden": true,
      "note": "$NOTE"
    },
    {
      "name": "STAGE",
      "value": "dev",
      "displayValue": "dev",
      "secret": false,
      "required": false,
      "finalSource": "$P/.vantor/envs/000-defaults.env",
      "history": [
        "$P/.vantor/envs/000-defaults.env"
      ],
      "overridden": false,
      "note": "$NOTE"
    },
    {
      "name": "TASK_ONLY",
      "value": "1",
      "displayValue": "1",
      "secret": false,
      "required": false,
      "finalSource": "$P/.vantor/tasks/web/envs/000-task.env",
      "history": [
        "$P/.vantor/tasks/web/envs/000-task.env"
      ],
      "overridden": false,
      "note": "$NOTE"
    }
  ],
  "missing": [
    "MISSING_ONE",
    "SECRET_API_KEY"
  ],
  "missingRequired": [
    "MISSING_ONE"
  ],
  "missingSecrets": [
    "SECRET_API_KEY"
  ],
  "warnings": [
    "failed to replay env file: $P/config/missing.env"
  ]
})");

  // The readiness form repeats the header, status, reasons, missing lists and warnings, but drops
  // summary, context, selectors, layers and variables.
  auto short_form = ReadinessTaskEnv(TaskPath(), d);
  ASSERT_TRUE(short_form) << short_form.error().Message();
  // Compact JSON on one line, as Json() gives without indent.
  EXPECT_EQ(
      Json(ToJson(*short_form)),
      R"({"taskName":"web","description":"Web dev","configPath":"$P/.vantor/tasks/web/task.yaml","ready":false,"status":"missing_secret","reasons":["missing_secret","missing_required","env_load_warning"],"missing":["MISSING_ONE","SECRET_API_KEY"],"missingRequired":["MISSING_ONE"],"missingSecrets":["SECRET_API_KEY"],"warnings":["failed to replay env file: $P/config/missing.env"]})");
}

// ---- statuses ----

struct StatusCase {
  // The case label, printed by PrintTo and used as the test-name suffix.
  const char* name;
  const char* required;                // YAML list
  const char* env;                     // content of .vantor/envs/000-defaults.env
  std::vector<std::string> env_files;  // explicit project env files
  const char* want;                    // readiness JSON
};
// gtest prints a failing parameter through this overload, so a failure shows the case name rather
// than the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// Reuses the Explain fixture, so every case gets its own project dir and helpers.
class Status : public Explain, public testing::WithParamInterface<StatusCase> {};

TEST_P(Status, Readiness) {
  const auto& c = GetParam();
  ::setenv("VANTOR_TC_EMPTY_IN_PROCESS", "", 1);
  Write(".vantor/envs/000-defaults.env", c.env);
  Write(".vantor/tasks/web/task.yaml",
        std::string("name: web\nversion: '1'\nenv: {required: ") + c.required + "}\n");
  // ProjectDefaults runs only after the env file is written, so the loaded values include c.env.
  auto r = ReadinessTaskEnv(TaskPath(), ProjectDefaults(c.env_files));
  ::unsetenv("VANTOR_TC_EMPTY_IN_PROCESS");
  // The variable is cleared before this point because a failing ASSERT returns early and would
  // otherwise leave it set for later tests.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Json(ToJson(*r)), c.want);
}

// All cases write only 000-defaults.env. lower_case_secret shows secret detection ignoring case,
// while MY_SECRET in missing_required is still treated as a plain required name. Missing names
// come back sorted (A, B, MY_SECRET). A missing env file gives status warning but keeps ready
// true. EMPTY= in a file counts as missing, while an empty process value does not. Empty lists are
// left out of the JSON.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Status,
    testing::Values(
        StatusCase{
            "missing_secret_only",
            "[DB_URL, SECRET_API_KEY]",
            "DB_URL=x\n",
            {},
            R"({"taskName":"web","configPath":"$P/.vantor/tasks/web/task.yaml","ready":false,"status":"missing_secret","reasons":["missing_secret"],"missing":["SECRET_API_KEY"],"missingSecrets":["SECRET_API_KEY"]})"},
        StatusCase{
            "lower_case_secret",
            "[secret_token]",
            "",
            {},
            R"({"taskName":"web","configPath":"$P/.vantor/tasks/web/task.yaml","ready":false,"status":"missing_secret","reasons":["missing_secret"],"missing":["secret_token"],"missingSecrets":["secret_token"]})"},
        StatusCase{
            "missing_required",
            "[MY_SECRET, B, A]",
            "",
            {},
            R"({"taskName":"web","configPath":"$P/.vantor/tasks/web/task.yaml","ready":false,"status":"missing_required","reasons":["missing_required"],"missing":["A","B","MY_SECRET"],"missingRequired":["A","B","MY_SECRET"]})"},
        StatusCase{
            "ready",
            "[DB_URL, SECRET_API_KEY]",
            "DB_URL=x\nSECRET_API_KEY=y\n",
            {},
            R"({"taskName":"web","configPath":"$P/.vantor/tasks/web/task.yaml","ready":true,"status":"ready"})"},
        StatusCase{
            "warning_keeps_ready",
            "[DB_URL]",
            "DB_URL=x\n",
            {"gone.env"},
            R"({"taskName":"web","configPath":"$P/.vantor/tasks/web/task.yaml","ready":true,"status":"warning","reasons":["env_load_warning"],"warnings":["failed to replay env file: $P/gone.env"]})"},
        StatusCase{
            "empty_file_value_is_missing_process_empty_is_not",
            "[EMPTY, VANTOR_TC_EMPTY_IN_PROCESS]",
            "EMPTY=\n",
            {},
            R"({"taskName":"web","configPath":"$P/.vantor/tasks/web/task.yaml","ready":false,"status":"missing_required","reasons":["missing_required"],"missing":["EMPTY"],"missingRequired":["EMPTY"]})"}),
    [](const auto& i) { return std::string(i.param.name); });

// VANTOR_TC_STAGE exists only in the process, yet the autoDir selector is reported with an empty
// value: selector values are not taken from the process environment.
TEST_F(Explain, SelectorValuesIgnoreProcessEnvironment) {
  ::setenv("VANTOR_TC_STAGE", "from-process", 1);
  Write(".vantor/tasks/web/task.yaml",
        "name: web\nversion: '1'\nenv: {autoDirs: ['envs/${VANTOR_TC_STAGE}']}\n");
  // No env files are passed, so no layer is loaded.
  auto r = ExplainTaskEnv(TaskPath(), ProjectDefaults());
  ::unsetenv("VANTOR_TC_STAGE");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Selectors.size(), 1u);
  EXPECT_EQ(r->Selectors[0].Name, "VANTOR_TC_STAGE");
  EXPECT_EQ(r->Selectors[0].Value, "");
  EXPECT_EQ(r->Selectors[0].Kind, "path-selector");
  // No env files: no layers, and variables only for builtins and required names.
  EXPECT_TRUE(r->Layers.empty());
  // The 2 variables are the 2 builtins, since this task has no required names.
  ASSERT_EQ(r->Variables.size(), 2u);
  EXPECT_EQ(r->Variables[0].Name, "PROJECT_ROOT");
}

// Cycles are named once, in the file that holds them or across the merged files; a value past
// the per-variable budget is named too. Warnings do not make the task unready.
TEST_F(Explain, WarnsOfCyclesAndOversizedValues) {
  // A and B refer to each other within one file; X and Y form a cycle across the two files. Each
  // cycle appears in exactly one warning.
  Write(".vantor/envs/000-defaults.env", "A=${B}${B}\nB=${A}${A}\nX=${Y}\n");
  // PART is 60000 bytes, so BIG's three copies exceed the 131072-byte limit.
  Write(".vantor/envs/010-local.env",
        "Y=${X}\nPART=" + std::string(60000, 'p') + "\nBIG=${PART}${PART}${PART}\n");
  Write(".vantor/tasks/web/task.yaml", "name: web\nversion: '1'\n");
  auto r = ExplainTaskEnv(TaskPath(), ProjectDefaults());
  ASSERT_TRUE(r) << r.error().Message();
  // The in-file cycle names its file, and the cross-file cycle names none. Names are listed in
  // sorted order.
  EXPECT_EQ(r->Warnings,
            (std::vector<std::string>{
                "env reference cycle in " + Root() +
                    "/.vantor/envs/000-defaults.env: A, B "
                    "(left as written)",
                "env reference cycle: X, Y (left as written)",
                "env BIG is 180004 bytes, over the limit of 131072: the task cannot start"}));
  // Even the oversize warning, which says the task cannot start, leaves Ready true with status
  // warning.
  EXPECT_TRUE(r->Ready);
  EXPECT_EQ(r->Status, "warning");
}

// An include set that does not exist fails the whole call with the stat error, unlike a missing
// explicit env file, which only produces a warning.
TEST_F(Explain, LoadErrorsAreReturned) {
  Write(".vantor/tasks/web/task.yaml", "name: web\nversion: '1'\nenv: {includeSets: [x.env]}\n");
  auto r = ExplainTaskEnv(TaskPath(), ProjectDefaults());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "stat " + Root() + "/.vantor/tasks/web/x.env: no such file or directory");
}

}  // namespace
}  // namespace vantor::taskconfig
