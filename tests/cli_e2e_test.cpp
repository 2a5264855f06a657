#include <gtest/gtest.h>

#include <ostream>

#include "base/testutil.h"
#include "e2e_util.h"

namespace vantor::e2e {
namespace {

const char kUsageHead[] = "Usage:\n  vantor --runner-config vantor.yaml [flags]\n";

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
  std::string err_prefix;  // stderr starts with this
  bool usage;              // usage text follows
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CliExit : public testing::TestWithParam<ExitCase> {};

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
  EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find(kUsageHead) != std::string::npos, c.usage) << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliExit,
    testing::Values(
        ExitCase{"no_flags", {},
                 2,
                 "vantor: missing project source; use --runner-config, --project, or "
                 "--projects-root\nUsage:",
                 true},
        ExitCase{"capital_mode", {"--mode", "Standalone", "--project", "x"}, 2,
                 "vantor: unknown mode \"Standalone\"\nUsage:", true},
        ExitCase{"bad_check_mode",
                 {"--check-project-envs=yaml"},
                 2,
                 "invalid value \"yaml\" for flag -check-project-envs: invalid check mode "
                 "\"yaml\" (want text or json)\nUsage:",
                 true},
        ExitCase{"unknown_flag", {"--bogus"}, 2, "flag provided but not defined: -bogus\n", true},
        ExitCase{"help", {"-h"}, 0, "Usage:", true},
        ExitCase{"velmora_without_host", {"--mode=velmora"}, 2,
                 "vantor: VELMORA_API_BASE is required\nUsage:", true},
        ExitCase{"no_tasks", {"--project", "$EMPTY", "--web", ""}, 1,
                 "vantor: no tasks found\n", false},
        ExitCase{"runner_config_missing", {"--runner-config", "/nonexistent/vantor.yaml"}, 1,
                 "vantor: open /nonexistent/vantor.yaml: no such file or directory\n", false}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::e2e
