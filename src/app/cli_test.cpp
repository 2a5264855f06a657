/*
 * Tests the command-line layer: a CommandLine registers its flags into a FlagSet and Parse fills
 * them; then UsageText, shouldPrintVersion, resolveStartupMode with an injected environment, the
 * token-file precedence and webStartupURL are each checked. Table cases are named after their
 * param so a failure points at the case.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace vantor::app {
namespace {

// One parse case: the args fed to FlagSet::Parse, the outcome and error line it must give and, for
// kOk alone, the CommandLine fields after it; error cases leave the trailing fields at their
// defaults, which the test never reads.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string error;  // parser error line for kError
  std::string check;  // check_project_envs.String() after parsing
  std::string web;    // web value
  bool web_set = false;
  std::vector<std::string> projects;
};
// Prints only the name, so a failing parameter shows as its case name rather than a dump of its
// fields.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class FlagParse : public testing::TestWithParam<ParseCase> {};

TEST_P(FlagParse, Outcome) {
  const auto& c = GetParam();
  CommandLine cl;
  FlagSet fs;
  cl.Register(fs);
  // The error line is compared for every outcome, so kOk and kHelp must leave Error() empty.
  EXPECT_EQ(fs.Parse(c.args), c.outcome);
  EXPECT_EQ(fs.Error(), c.error);
  // Field values are only meaningful after a successful parse; help and error cases stop here.
  if (c.outcome != FlagSet::Outcome::kOk) return;
  EXPECT_EQ(cl.check_project_envs.String(), c.check);
  EXPECT_EQ(cl.web.v, c.web);
  EXPECT_EQ(cl.web.set, c.web_set);
  EXPECT_EQ(cl.project.values, c.projects);
}

using O = FlagSet::Outcome;
// Worked cases: " JSON " is trimmed and lowercased into json; the bare --check-project-envs does
// not take the next "json", which as a non-flag ends parsing, so --project x is never read; "rest"
// ends flags and keeps projects at {"a"}; an explicit empty --web still counts as set; error lines
// name the flag with one dash whatever was typed.
INSTANTIATE_TEST_SUITE_P(
    Cli, FlagParse,
    testing::Values(
        ParseCase{"empty", {}, O::kOk, "", "", "127.0.0.1:19090", false, {}},
        ParseCase{"two_dashes_and_equals",
                  {"--web=:1", "-project", "a", "--project=b"},
                  O::kOk,
                  "",
                  "",
                  ":1",
                  true,
                  {"a", "b"}},
        ParseCase{"empty_web_is_set", {"--web", ""}, O::kOk, "", "", "", true, {}},
        ParseCase{"check_alone",
                  {"--check-project-envs"},
                  O::kOk,
                  "",
                  "text",
                  "127.0.0.1:19090",
                  false,
                  {}},
        ParseCase{"check_json",
                  {"--check-project-envs= JSON "},
                  O::kOk,
                  "",
                  "json",
                  "127.0.0.1:19090",
                  false,
                  {}},
        ParseCase{"check_false",
                  {"--check-project-envs=false"},
                  O::kOk,
                  "",
                  "",
                  "127.0.0.1:19090",
                  false,
                  {}},
        ParseCase{"check_bad",
                  {"--check-project-envs=yaml"},
                  O::kError,
                  "invalid value \"yaml\" for flag -check-project-envs: invalid check mode "
                  "\"yaml\" (want text or json)"},
        ParseCase{"check_value_not_taken_from_next_arg",
                  {"--check-project-envs", "json", "--project", "x"},
                  O::kOk,
                  "",
                  "text",
                  "127.0.0.1:19090",
                  false,
                  {}},
        ParseCase{"stops_at_first_non_flag",
                  {"--project", "a", "rest", "--project", "b"},
                  O::kOk,
                  "",
                  "",
                  "127.0.0.1:19090",
                  false,
                  {"a"}},
        ParseCase{"double_dash_ends_flags",
                  {"--", "--project", "b"},
                  O::kOk,
                  "",
                  "",
                  "127.0.0.1:19090",
                  false,
                  {}},
        ParseCase{"unknown", {"--nope"}, O::kError, "flag provided but not defined: -nope"},
        ParseCase{"missing_value", {"--project"}, O::kError, "flag needs an argument: -project"},
        ParseCase{"bad_bool",
                  {"--json=maybe"},
                  O::kError,
                  "invalid boolean value \"maybe\" for -json: parse error"},
        ParseCase{"bad_syntax", {"---x"}, O::kError, "bad flag syntax: ---x"},
        ParseCase{"help", {"-h"}, O::kHelp, ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Cli, UsageText) {
  // Only the base name of argv0 appears: "/usr/local/bin/vantor" prints as "vantor".
  EXPECT_EQ(UsageText("/usr/local/bin/vantor"),
            "Usage:\n"
            "  vantor --runner-config vantor.yaml [flags]\n"
            "\n"
            "Repo/workspace sources (recommended; choose one or more):\n"
            "  --runner-config PATH    YAML containing repos[].rootDir (points to a git worktree "
            "root)\n"
            "  --project DIR           Repeatable project root dir (loads "
            "<project>/.vantor/project.yaml)\n"
            "  --projects-root DIR     Auto-discover projects under DIR\n"
            "\n"
            "Flags:\n"
            "  --mode MODE             Startup mode: standalone or velmora\n"
            "  --web ADDR              Web listen address (overrides runner-config web.listen)\n"
            "  --token-file PATH       Web access token (mode 0600) for non-loopback addresses\n"
            "  -v, --version           Print version and exit\n"
            "  --check-project-envs   Check .vantor env conventions and exit (or "
            "--check-project-envs=json)\n"
            "  --json                  Output JSON for check modes\n");
}

TEST(Cli, ShouldPrintVersion) {
  // True only when the sole argument, trimmed, is -v, --version or version; extra arguments,
  // "-version" or no arguments give false.
  EXPECT_TRUE(shouldPrintVersion({" -v "}));
  EXPECT_TRUE(shouldPrintVersion({"version"}));
  EXPECT_TRUE(shouldPrintVersion({"--version"}));
  EXPECT_FALSE(shouldPrintVersion({"-v", "--project", "x"}));
  EXPECT_FALSE(shouldPrintVersion({"-version"}));
  EXPECT_FALSE(shouldPrintVersion({}));
}

struct ModeCase {
  const char* name;
  StartupModeInput in;
  std::string error;
  std::string mode, web, ui;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class Mode : public testing::TestWithParam<ModeCase> {};

TEST_P(Mode, Resolves) {
  const auto& c = GetParam();
  auto in = c.in;
  // Both host variables are present by default so velmora cases can resolve a host; a case with
  // its own Getenv keeps it.
  std::map<std::string, std::string> env = {{"VELMORA_API_BASE", "http://h/"},
                                            {"VELMORA_RUNNER_TOKEN", "t"}};
  if (!in.Getenv) {
    in.Getenv = [env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
  }
  auto r = resolveStartupMode(in);
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // The caller's hint hangs on the code alone, never on the text.
    EXPECT_EQ(r.error().Is(kMissingSourceCode), c.error == "missing project source");
    return;
  }
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Mode, c.mode);
  EXPECT_EQ(r->WebAddr, c.web);
  EXPECT_EQ(r->UIPrefix, c.ui);
  // A host is resolved exactly when the mode is velmora.
  EXPECT_EQ(r->Host.has_value(), c.mode == "velmora");
}

// Leaves Getenv empty, so the Resolves test installs its default environment.
StartupModeInput In(std::string mode, std::string rc, std::vector<std::string> projects,
                    std::string root, std::string web, bool web_set) {
  StartupModeInput in;
  in.Mode = std::move(mode);
  in.RunnerConfig = std::move(rc);
  in.ProjectDirs = std::move(projects);
  in.ProjectsRoot = std::move(root);
  in.WebAddr = std::move(web);
  in.WebAddrSet = web_set;
  return in;
}

// Worked cases: a projects root of spaces is no source; mode names are case-sensitive; a blank
// mode falls back to standalone and one empty project dir still counts as a source; a blank but
// set web address becomes ""; an unset address in velmora keeps its host and moves to port 0, with
// the /vantor/velmora UI prefix.
INSTANTIATE_TEST_SUITE_P(
    Cli, Mode,
    testing::Values(
        ModeCase{"no_source", In("", "", {}, "  ", "", false), "missing project source"},
        ModeCase{"capital", In("Standalone", "x", {}, "", "", false),
                 "unknown mode \"Standalone\""},
        ModeCase{"empty_project_counts", In(" ", "", {""}, "", "", false), "", "standalone",
                 "127.0.0.1:19090", "/vantor/web"},
        ModeCase{"web_blank_and_set", In("standalone", "", {}, "/r", "  ", true), "", "standalone",
                 "", "/vantor/web"},
        ModeCase{"velmora_default_port0", In("velmora", "", {}, "", "127.0.0.1:19090", false), "",
                 "velmora", "127.0.0.1:0", "/vantor/velmora"},
        ModeCase{"velmora_web_given", In("velmora", "", {}, "", "127.0.0.1:7", true), "", "velmora",
                 "127.0.0.1:7", "/vantor/velmora"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Cli, TokenFileFromFlagElseEnvironment) {
  auto in = In("standalone", "x", {}, "", "", false);
  std::string env_value = " /env/token ";
  // Captures env_value by reference, so changing it between calls changes what each resolve sees.
  in.Getenv = [&](const std::string& k) { return k == kTokenFileEnv ? env_value : ""; };
  // The environment value is trimmed: " /env/token " becomes "/env/token".
  EXPECT_EQ(resolveStartupMode(in)->TokenFile, "/env/token");
  in.TokenFile = "/flag/token";
  // The flag wins over the environment.
  EXPECT_EQ(resolveStartupMode(in)->TokenFile, "/flag/token");
  in.TokenFile = "";
  env_value = "";
  // Neither flag nor environment leaves the token file empty.
  EXPECT_EQ(resolveStartupMode(in)->TokenFile, "");

  CommandLine cl;
  FlagSet fs;
  cl.Register(fs);
  ASSERT_EQ(fs.Parse({"--token-file", "/t"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(cl.token_file.v, "/t");
}

TEST(Cli, StartupURLCarriesTokenOnlyWhenThereIsOne) {
  // Without a token the URL is the bare address, UI prefix dropped; with one it carries the prefix
  // and "/#token=".
  EXPECT_EQ(webStartupURL("127.0.0.1:19090", "/vantor/web", ""), "http://127.0.0.1:19090");
  EXPECT_EQ(webStartupURL("0.0.0.0:19090", "/vantor/web", "abc"),
            "http://0.0.0.0:19090/vantor/web/#token=abc");
}

TEST(Cli, VelmoraWithoutHostSettingsFails) {
  // An empty environment makes velmora fail, naming VELMORA_API_BASE as the first missing setting.
  auto in = In("velmora", "", {}, "", "", false);
  in.Getenv = [](const std::string&) { return std::string(); };
  auto r = resolveStartupMode(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "VELMORA_API_BASE is required");
}

}  // namespace
}  // namespace vantor::app
