/*
 * Table tests for the `init` importers and for the task file writer. Each importer has a case
 * struct holding its input and expected output, run by a gtest value-parameterized suite that
 * names each instance by the case's `label`. `Shown` and `SkippedShown` flatten an `Imported` into
 * strings, so whole lists compare in one `EXPECT_EQ` and a failure prints both lists. Cases with a
 * non-empty `error` expect a failed `Result` instead. The final test writes task files and reads
 * them back through `base::yaml::Parse`.
 */
#include "ctl/init.h"

#include <gtest/gtest.h>

#include "base/yaml.h"

namespace vantor::ctl {
namespace {

// A task as "name|cmd|ports" ("web|exec npm run dev|3000,3001"), to compare whole lists.
std::vector<std::string> Shown(const Imported& imp) {
  std::vector<std::string> out;
  for (const ImportedTask& t : imp.tasks) {
    std::string ports;
    // Ports are joined with commas and no leading one, so {3000, 9229} gives "3000,9229". A task
    // without ports leaves the third field empty, as in "web|python3 app.py|".
    for (int p : t.ports) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    out.push_back(t.name + "|" + t.cmd + "|" + ports);
  }
  return out;
}
// Each skipped entry becomes "name: reason", the same form as the expected strings such as
// "deploy: no such script in package.json".
std::vector<std::string> SkippedShown(const Imported& imp) {
  std::vector<std::string> out;
  for (const Skipped& s : imp.skipped) out.push_back(s.name + ": " + s.reason);
  return out;
}

// `skipped` defaults to empty, so a case with no skipped lines can leave it out. `label` becomes
// the test's name, so it may only hold letters, digits and underscores.
struct ProcfileCase {
  std::string label;
  std::string text;
  std::vector<std::string> tasks;
  std::vector<std::string> skipped = {};
};

class ProcfileTest : public testing::TestWithParam<ProcfileCase> {};

// Tasks and skipped lines are both checked, so an unexpected skip fails the case even when the
// tasks match.
TEST_P(ProcfileTest, Imports) {
  Imported imp = FromProcfile(GetParam().text);
  EXPECT_EQ(Shown(imp), GetParam().tasks);
  EXPECT_EQ(SkippedShown(imp), GetParam().skipped);
}

// Only the first colon splits the name from the command, and surrounding spaces and CR are
// trimmed. In the fifth case, "w/x" and ".." are expected as skipped lines, not renamed, so
// Procfile names are not run through `PlainName`. Each skip reason counts lines from 1, comments
// and blanks included.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcfileTest,
    testing::Values(ProcfileCase{"two",
                                 "web: bundle exec rails s\nworker: bundle exec sidekiq\n",
                                 {"web|bundle exec rails s|", "worker|bundle exec sidekiq|"}},
                    ProcfileCase{"comments_blank_lines_crlf_no_final_newline",
                                 "# processes\r\n\r\n  web:   python3 app.py  \r\nclock: ./clock",
                                 {"web|python3 app.py|", "clock|./clock|"}},
                    ProcfileCase{"colon_in_command",
                                 "web: gunicorn -b 127.0.0.1:8000 app:wsgi\n",
                                 {"web|gunicorn -b 127.0.0.1:8000 app:wsgi|"}},
                    ProcfileCase{"lines_that_are_not_processes",
                                 "just words\nweb:\n: ./x\nw/x: ./y\n..: ./z\nok: ./ok\n",
                                 {"ok|./ok|"},
                                 {"line 1: not a line of the form name: command",
                                  "line 2: not a line of the form name: command",
                                  "line 3: not a line of the form name: command",
                                  "line 4: not a line of the form name: command",
                                  "line 5: not a line of the form name: command"}},
                    ProcfileCase{"empty", "", {}}),
    [](const auto& info) { return info.param.label; });

struct LockCase {
  std::string label;
  std::vector<std::string> files;
  PackageManager want;
};

class LockTest : public testing::TestWithParam<LockCase> {};

// The test compares `PackageManagerName` results rather than enum values, so a failure prints
// readable names.
TEST_P(LockTest, PicksThePackageManager) {
  EXPECT_EQ(PackageManagerName(PackageManagerFor(GetParam().files)),
            PackageManagerName(GetParam().want));
}

// The last case has both a yarn and an npm lock file and expects yarn, following the precedence
// pnpm, yarn, bun, npm.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockTest,
    testing::Values(LockCase{"none", {}, PackageManager::kNpm},
                    LockCase{"npm", {"package-lock.json"}, PackageManager::kNpm},
                    LockCase{"pnpm", {"pnpm-lock.yaml"}, PackageManager::kPnpm},
                    LockCase{"yarn", {"yarn.lock"}, PackageManager::kYarn},
                    LockCase{"bun", {"bun.lockb"}, PackageManager::kBun},
                    LockCase{"yarn_beside_a_stale_npm_lock",
                             {"package-lock.json", "yarn.lock"},
                             PackageManager::kYarn}),
    [](const auto& info) { return info.param.label; });

// When `error` is non-empty, the case expects failure and `tasks` and `skipped` are not looked at.
struct PackageCase {
  std::string label;
  std::string json;
  PackageManager pm;
  std::vector<std::string> extra;
  std::vector<std::string> tasks;
  std::vector<std::string> skipped = {};
  std::string error = "";
};

class PackageJsonTest : public testing::TestWithParam<PackageCase> {};

TEST_P(PackageJsonTest, Imports) {
  const PackageCase& c = GetParam();
  auto imp = FromPackageJson(c.json, c.pm, c.extra);
  if (!c.error.empty()) {
    // `ASSERT_FALSE` stops the test before `error()` is read on a result that succeeded.
    ASSERT_FALSE(imp);
    // The package.json error message is matched exactly, unlike the compose error, which is
    // matched as a substring.
    EXPECT_EQ(imp.error().Message(), c.error);
    return;
  }
  // The streamed `error()` message is built only when the assertion fails, so it is never read
  // from a successful result.
  ASSERT_TRUE(imp) << imp.error().Message();
  EXPECT_EQ(Shown(*imp), c.tasks);
  EXPECT_EQ(SkippedShown(*imp), c.skipped);
}

// "start" comes before "dev" in this JSON, but the expected tasks list "dev" first. Tasks follow
// the order of `kDefaultScripts`, not the file. "build", "test", "lint" and "build:watch" are not
// taken unless asked for.
const char* kScripts =
    R"({"name": "app", "scripts": {"build": "vite build", "test": "vitest", "start": "node .",
        "dev": "vite", "build:watch": "vite build --watch", "lint": "eslint ."}})";

// In the extra case, "dev" is both a default and an extra and yields only one task. "build:watch"
// is named "build-watch", but its command keeps the raw script name. "deploy" is missing and
// becomes a skipped line rather than an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageJsonTest,
    testing::Values(PackageCase{"defaults_in_their_order_not_builds_or_tests",
                                kScripts,
                                PackageManager::kNpm,
                                {},
                                {"dev|exec npm run dev|", "start|exec npm run start|"}},
                    PackageCase{"pnpm",
                                kScripts,
                                PackageManager::kPnpm,
                                {},
                                {"dev|exec pnpm run dev|", "start|exec pnpm run start|"}},
                    PackageCase{"extra_script_named_plainly_and_missing_one_skipped",
                                kScripts,
                                PackageManager::kYarn,
                                {"build:watch", "dev", "deploy"},
                                {"dev|exec yarn run dev|", "start|exec yarn run start|",
                                 "build-watch|exec yarn run build:watch|"},
                                {"deploy: no such script in package.json"}},
                    PackageCase{"no_scripts", R"({"name": "lib"})", PackageManager::kNpm, {}, {}},
                    PackageCase{"not_json", "{", PackageManager::kNpm, {}, {}, {}, "not JSON"},
                    PackageCase{"scripts_not_an_object",
                                R"({"scripts": ["dev"]})",
                                PackageManager::kNpm,
                                {},
                                {},
                                {},
                                "scripts is not an object"}),
    [](const auto& info) { return info.param.label; });

// `error` is matched as a substring of the message, because YAML parse errors carry position
// details; the `not_yaml` case only expects "yaml: line".
struct ComposeCase {
  std::string label;
  std::string yaml;
  std::vector<std::string> tasks;
  std::vector<std::string> skipped = {};
  std::string error = "";
};

class ComposeTest : public testing::TestWithParam<ComposeCase> {};

TEST_P(ComposeTest, Imports) {
  const ComposeCase& c = GetParam();
  auto imp = FromCompose(c.yaml);
  if (!c.error.empty()) {
    ASSERT_FALSE(imp);
    EXPECT_NE(imp.error().Message().find(c.error), std::string::npos) << imp.error().Message();
    return;
  }
  ASSERT_TRUE(imp) << imp.error().Message();
  EXPECT_EQ(Shown(*imp), c.tasks);
  EXPECT_EQ(SkippedShown(*imp), c.skipped);
}

// Ports are taken from the container side, because that is where the command listens. "8080:80"
// gives 80, bare 9000 gives 9000, long form gives `target` 5000, and "[::1]:6000:6001" gives 6001.
// UDP ports and ranges are dropped. A list command is joined for the shell, quoting 'a b' and
// '$x'. "$$" becomes "$", while "${USER}" is kept as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeTest,
    testing::Values(
        ComposeCase{"command_with_published_ports_images_skipped",
                    "services:\n"
                    "  web:\n"
                    "    build: .\n"
                    "    command: npm run dev\n"
                    "    ports: [\"3000:3000\", \"127.0.0.1:9229:9229/tcp\"]\n"
                    "  db:\n"
                    "    image: postgres:16\n"
                    "    ports: [\"5432:5432\"]\n"
                    "  cache:\n"
                    "    build: ./cache\n",
                    {"web|npm run dev|3000,9229"},
                    {"db: image postgres:16 without a command", "cache: no command"}},
        ComposeCase{"the_port_the_command_listens_on_udp_and_ranges_left_out",
                    "services:\n"
                    "  api:\n"
                    "    command: ./api\n"
                    "    ports:\n"
                    "      - \"8080:80\"\n"
                    "      - 9000\n"
                    "      - \"53:53/udp\"\n"
                    "      - \"7000-7001:7000-7001\"\n"
                    "      - target: 5000\n"
                    "        published: \"5001\"\n"
                    "      - \"[::1]:6000:6001\"\n",
                    {"api|./api|80,9000,5000,6001"}},
        ComposeCase{
            "command_as_a_list_quoted_for_the_shell",
            "services:\n"
            "  worker:\n"
            "    command: [\"python3\", \"-m\", \"worker\", \"--queue\", \"a b\", \"$x\"]\n",
            {"worker|python3 -m worker --queue 'a b' '$x'|"}},
        ComposeCase{"dollars_as_compose_escapes_them",
                    "services:\n  a:\n    command: echo $$HOME ${USER}\n",
                    {"a|echo $HOME ${USER}|"}},
        ComposeCase{"service_name_made_plain",
                    "services:\n  \"web:admin\":\n    command: ./admin\n",
                    {"web-admin|./admin|"}},
        ComposeCase{"no_services", "version: '3'\n", {}, {}, "no services mapping"},
        ComposeCase{"not_yaml", "services: [\n", {}, {}, "yaml: line"}),
    [](const auto& info) { return info.param.label; });

// `environment` may be a mapping or a list. A key with no value (PASSED_THROUGH, Z) is left out of
// `env`. "Y=a=b" splits at the first '=', giving value "a=b". The two port notes come from the
// remapped 8080:80 and the UDP port; task b's notes are not checked.
TEST(Compose, EnvironmentAndNotesReachTheTask) {
  auto imp = FromCompose(
      "services:\n"
      "  a:\n"
      "    command: ./a\n"
      "    ports: [\"8080:80\", \"53:53/udp\"]\n"
      "    environment:\n"
      "      MODE: dev\n"
      "      PASSED_THROUGH:\n"
      "  b:\n"
      "    command: ./b\n"
      "    environment: [\"X=1\", \"Y=a=b\", \"Z\"]\n");
  ASSERT_TRUE(imp) << imp.error().Message();
  // The size is asserted first, so the indexing of `tasks[0]` and `tasks[1]` below stays in range.
  ASSERT_EQ(imp->tasks.size(), 2u);
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(imp->tasks[0].env, (Env{{"MODE", "dev"}}));
  EXPECT_EQ(imp->tasks[1].env, (Env{{"X", "1"}, {"Y", "a=b"}}));
  EXPECT_EQ(imp->tasks[0].notes,
            (std::vector<std::string>{
                "compose publishes 8080 for 80; run here, the command listens on 80 itself",
                "port 53/udp is left out: only TCP ports are probed"}));
}

struct NameCase {
  std::string raw, want;
};
class PlainNameTest : public testing::TestWithParam<NameCase> {};
TEST_P(PlainNameTest, Names) { EXPECT_EQ(PlainName(GetParam().raw), GetParam().want); }
// A leading '_' is dropped ("_private" gives "private"), and ".." leaves nothing usable, so it
// gives "". Inner dots survive, as in "v1.2".
INSTANTIATE_TEST_SUITE_P(Cases, PlainNameTest,
                         testing::Values(NameCase{"web", "web"},
                                         NameCase{"build:watch", "build-watch"},
                                         NameCase{"_private", "private"}, NameCase{"..", ""},
                                         NameCase{"a/b\\c", "a-b-c"}, NameCase{"", ""},
                                         NameCase{"v1.2", "v1.2"}));

// Whatever the text, the task file reads back as exactly the values written.
TEST(TaskFileText, ReadsBackExactly) {
  // Each value is one that YAML would misread if written unquoted. They cover booleans, numbers,
  // null and "~", ".inf", and indicator characters at the start. They also cover " #" comments, ":
  // " inside text, a trailing colon, outer spaces, a newline, a tab and non-ASCII text.
  const std::vector<std::string> values = {"exec npm run dev",
                                           "a: b",
                                           "x #comment",
                                           "-dash",
                                           "yes",
                                           "123",
                                           "1.5",
                                           "'quoted'",
                                           "\"dq\"",
                                           "line\nbreak",
                                           " spaced ",
                                           "[list]",
                                           "{map}",
                                           "*alias",
                                           "&anchor",
                                           "!tag",
                                           "%dir",
                                           "@at",
                                           "`tick`",
                                           "tail:",
                                           "${HOME}/x",
                                           "é ünï",
                                           "tab\there",
                                           "null",
                                           "~",
                                           "./serve",
                                           ".inf",
                                           ".5",
                                           "...",
                                           "a | b > c"};
  for (const std::string& v : values) {
    // The same value goes into `description`, `cmd` and an `env` value, so quoting is checked at
    // each of the three places it is written.
    ImportedTask t{.name = "web",
                   .description = v,
                   .cmd = v,
                   .ports = {80, 443},
                   .env = {{"K", v}},
                   .notes = {"a note"}};
    std::string text = TaskFileText(t, "Procfile");
    auto doc = base::yaml::Parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ((*doc)["description"].Scalar(), v) << text;
    EXPECT_EQ((*doc)["processes"][0]["cmd"].Scalar(), v) << text;
    EXPECT_EQ((*doc)["processes"][0]["env"]["K"].Scalar(), v) << text;
    // The ports and `version` are checked as scalars. A number written into the file reads back as
    // the text "443" and "1".
    EXPECT_EQ((*doc)["processes"][0]["ports"][1].Scalar(), "443");
    EXPECT_EQ((*doc)["version"].Scalar(), "1");
  }
}

}  // namespace
}  // namespace vantor::ctl
