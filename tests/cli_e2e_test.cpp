/*
 * Runs the vantor binary with argument lists and checks exit codes and the exact text on stdout
 * and stderr. The version test accepts three spellings and expects the version block on stdout
 * only. The exit cases check three things: usage errors exit 2 with a message followed by the
 * whole usage text on stderr, help exits 0 with only the usage text, and run-time failures exit 1
 * with the message alone. Stdout must be empty in every exit case.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "base/testutil.h"
#include "e2e_util.h"

namespace vantor::e2e {
namespace {

// The whole usage text: it ends with the last flag's line, with no empty line after it.
const char kUsage[] =
    "Usage:\n"
    "  vantor --runner-config vantor.yaml [flags]\n"
    "\n"
    "Repo/workspace sources (recommended; choose one or more):\n"
    "  --runner-config PATH    YAML containing repos[].rootDir (points to a git worktree root)\n"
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
    "  --json                  Output JSON for check modes\n";

// Each spelling, including the padded " version ", must exit 0 and print a block that starts with
// "vantor v" and holds base and variant lines, with nothing on stderr.
TEST(Cli, VersionForms) {
  for (const char* arg : {"-v", " version ", "--version"}) {
    auto r = RunVantor({arg});
    EXPECT_EQ(r.code, 0) << arg;
    EXPECT_EQ(r.out.rfind("vantor v", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nbase: "), std::string::npos);
    EXPECT_NE(r.out.find("\nvariant: "), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string err;  // the whole of stderr before the usage text
  bool usage;       // the usage text follows and ends stderr
};
// Prints only the case name in gtest messages instead of dumping its vector and strings.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CliExit : public testing::TestWithParam<ExitCase> {};

// Each case gets its own temporary directory. "$EMPTY" is replaced by a fresh empty directory
// inside it, so a project source can be given that exists but holds no tasks.
TEST_P(CliExit, StatusAndMessage) {
  const auto& c = GetParam();
  testutil::TempDir dir;
  std::vector<std::string> args;
  for (auto a : c.args) {
    if (a == "$EMPTY") a = dir.Mkdir("empty");
    args.push_back(a);
  }
  auto r = RunVantor(args);
  EXPECT_EQ(r.code, c.code) << r.err;
  // stderr must equal the message plus the usage text exactly, so an extra line or a missing
  // newline fails the case.
  EXPECT_EQ(r.err, c.err + (c.usage ? kUsage : "")) << r.err;
  EXPECT_EQ(r.out, "");
}

// Mode names are case-sensitive, the check-mode error comes from the flag parser and names the
// flag with a single dash, and velmora mode without its host setting is a usage error. A missing
// runner config or a project without tasks exits 1 with no usage text.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliExit,
    testing::Values(
        ExitCase{"no_flags",
                 {},
                 2,
                 "vantor: missing project source; use --runner-config, --project, or "
                 "--projects-root\n",
                 true},
        ExitCase{"capital_mode",
                 {"--mode", "Standalone", "--project", "x"},
                 2,
                 "vantor: unknown mode \"Standalone\"\n",
                 true},
        ExitCase{"bad_check_mode",
                 {"--check-project-envs=yaml"},
                 2,
                 "invalid value \"yaml\" for flag -check-project-envs: invalid check mode "
                 "\"yaml\" (want text or json)\n",
                 true},
        ExitCase{"unknown_flag", {"--bogus"}, 2, "flag provided but not defined: -bogus\n", true},
        ExitCase{"help", {"-h"}, 0, "", true},
        ExitCase{"velmora_without_host",
                 {"--mode=velmora"},
                 2,
                 "vantor: VELMORA_API_BASE is required\n",
                 true},
        ExitCase{
            "no_tasks", {"--project", "$EMPTY", "--web", ""}, 1, "vantor: no tasks found\n", false},
        ExitCase{"runner_config_missing",
                 {"--runner-config", "/nonexistent/vantor.yaml"},
                 1,
                 "vantor: open /nonexistent/vantor.yaml: no such file or directory\n",
                 false}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::e2e
