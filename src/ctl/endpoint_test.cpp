/*
 * Checks ResolveEndpoint's order of sources with a table of cases run against a fake environment
 * and real temporary token files. A second test covers the two token-file failures.
 */
#include "ctl/endpoint.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testutil.h"

namespace vantor::ctl {
namespace {

// The env map stands in for the process environment. A token_file of "FLAG" and any
// VANTOR_TOKEN_FILE entry are only markers that the test swaps for real temporary paths.
struct EndpointCase {
  std::string label;
  EndpointFlags flags;
  std::map<std::string, std::string> env;
  std::string want_addr;
  std::string want_token;
};

class EndpointTest : public testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTest, Resolves) {
  testutil::TempDir dir;
  // The leading spaces and trailing newlines in both files check that the token is trimmed.
  dir.Write("flag.token", "  from-flag-file\n");
  dir.Write("env.token", "from-env-file\n");
  EndpointCase c = GetParam();
  // Paths exist only once the per-test directory does, so the markers are replaced here and not in
  // the case table.
  if (c.flags.token_file == "FLAG") c.flags.token_file = dir.Path("flag.token");
  if (c.env.count("VANTOR_TOKEN_FILE")) c.env["VANTOR_TOKEN_FILE"] = dir.Path("env.token");
  // The returned pointers point into c.env, which outlives the call.
  auto got = ResolveEndpoint(c.flags, [&](const char* name) -> const char* {
    auto it = c.env.find(name);
    return it == c.env.end() ? nullptr : it->second.c_str();
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->addr, c.want_addr);
  EXPECT_EQ(got->token, c.want_token);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, EndpointTest,
    testing::Values(
        EndpointCase{"Defaults", {}, {}, "127.0.0.1:19090", ""},
        EndpointCase{"EnvAddr", {}, {{"VANTOR_ADDR", "127.0.0.1:7000"}}, "127.0.0.1:7000", ""},
        EndpointCase{"FlagBeatsEnv",
                     {"http://[::1]:8000/", "", ""},
                     {{"VANTOR_ADDR", "127.0.0.1:7000"}},
                     "[::1]:8000",
                     ""},
        EndpointCase{"TokenFlagFirst",
                     {"", "t1", "FLAG"},
                     {{"VANTOR_TOKEN", "t2"}},
                     "127.0.0.1:19090",
                     "t1"},
        EndpointCase{"TokenFileFlagBeatsEnv",
                     {"", "", "FLAG"},
                     {{"VANTOR_TOKEN", "t2"}},
                     "127.0.0.1:19090",
                     "from-flag-file"},
        EndpointCase{"EnvTokenBeatsEnvFile",
                     {},
                     {{"VANTOR_TOKEN", "t2"}, {"VANTOR_TOKEN_FILE", ""}},
                     "127.0.0.1:19090",
                     "t2"},
        EndpointCase{
            "EnvTokenFile", {}, {{"VANTOR_TOKEN_FILE", ""}}, "127.0.0.1:19090", "from-env-file"}),
    [](const auto& info) { return info.param.label; });

// The missing file must still report not-exist through the wrapping. The " \n" file trims to empty
// and gives the exact message.
TEST(ResolveEndpoint, UnreadableOrEmptyTokenFileIsAnError) {
  testutil::TempDir dir;
  dir.Write("empty", " \n");
  auto none = [](const char*) -> const char* { return nullptr; };
  auto missing = ResolveEndpoint({"", "", dir.Path("nope")}, none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
  auto empty = ResolveEndpoint({"", "", dir.Path("empty")}, none);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "token file " + dir.Path("empty") + " is empty");
}

}  // namespace
}  // namespace vantor::ctl
