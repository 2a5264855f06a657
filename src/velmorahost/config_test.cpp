/*
 * Tests ConfigFromEnv with a map-backed lookup over a temp dir holding a whitespace-padded token
 * file and a whitespace-only file. The table cases cover trimming, the variable taking precedence
 * over the file, the base being checked before any file is read, and the two ways to end up with
 * no token. Separate tests cover a null lookup and an unreadable file whose cause is kept.
 */
#include "velmorahost/config.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testutil.h"

namespace vantor::velmorahost {
namespace {

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;  // "@" in a value stands for the temp dir
  const char* want_err;                    // empty: success
  const char* want_base;
  const char* want_token;
};

class ConfigFromEnvTest : public testing::TestWithParam<EnvCase> {};

TEST_P(ConfigFromEnvTest, ReadsHostSettings) {
  testutil::TempDir dir;
  dir.Write("token", "  file-token\n");
  dir.Write("blank", " \n\t\n");
  std::map<std::string, std::string> env;
  for (auto [k, v] : GetParam().env) {
    // Only the first '@' is replaced, so " @/token " becomes " <dir>/token ", whose spaces
    // ConfigFromEnv trims.
    if (auto at = v.find('@'); at != std::string::npos) v.replace(at, 1, dir.path());
    env[k] = v;
  }
  auto cfg = ConfigFromEnv([&](const std::string& name) {
    auto it = env.find(name);
    // Unset names read as "", as the Getenv contract requires.
    return it == env.end() ? std::string() : it->second;
  });
  if (*GetParam().want_err != '\0') {
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), GetParam().want_err);
    return;
  }
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->APIBase, GetParam().want_base);
  EXPECT_EQ(cfg->Token, GetParam().want_token);
}

// Both variable_wins_over_file and base_missing_before_file_read name a missing file, so getting
// past it shows the file was never opened; the base keeps its trailing '/', which only Client
// strips.
INSTANTIATE_TEST_SUITE_P(
    Env, ConfigFromEnvTest,
    testing::Values(EnvCase{"token_variable",
                            {{"VELMORA_API_BASE", " http://127.0.0.1:9/api/ "},
                             {"VELMORA_RUNNER_TOKEN", " t1 "}},
                            "",
                            "http://127.0.0.1:9/api/",
                            "t1"},
                    EnvCase{"variable_wins_over_file",
                            {{"VELMORA_API_BASE", "http://h"},
                             {"VELMORA_RUNNER_TOKEN", "t1"},
                             {"VELMORA_RUNNER_TOKEN_FILE", "@/missing"}},
                            "",
                            "http://h",
                            "t1"},
                    EnvCase{"token_file_trimmed",
                            {{"VELMORA_API_BASE", "http://h"},
                             {"VELMORA_RUNNER_TOKEN", "  "},
                             {"VELMORA_RUNNER_TOKEN_FILE", " @/token "}},
                            "",
                            "http://h",
                            "file-token"},
                    EnvCase{"base_missing_before_file_read",
                            {{"VELMORA_API_BASE", " "}, {"VELMORA_RUNNER_TOKEN_FILE", "@/missing"}},
                            "VELMORA_API_BASE is required",
                            "",
                            ""},
                    EnvCase{"no_token",
                            {{"VELMORA_API_BASE", "http://h"}},
                            "VELMORA_RUNNER_TOKEN or VELMORA_RUNNER_TOKEN_FILE is required",
                            "",
                            ""},
                    EnvCase{"blank_token_file",
                            {{"VELMORA_API_BASE", "http://h"},
                             {"VELMORA_RUNNER_TOKEN_FILE", "@/blank"}},
                            "VELMORA_RUNNER_TOKEN or VELMORA_RUNNER_TOKEN_FILE is required",
                            "",
                            ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFromEnv, RequiresLookup) {
  // nullptr becomes an empty std::function, which is rejected before any lookup.
  auto cfg = ConfigFromEnv(nullptr);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "getenv is required");
}

TEST(ConfigFromEnv, UnreadableTokenFileKeepsCause) {
  testutil::TempDir dir;
  std::string missing = dir.Path("nope");
  auto cfg = ConfigFromEnv([&](const std::string& name) -> std::string {
    if (name == "VELMORA_API_BASE") return "http://h";
    if (name == "VELMORA_RUNNER_TOKEN_FILE") return missing;
    return "";
  });
  ASSERT_FALSE(cfg);
  ASSERT_NE(cfg.error().Cause(), nullptr);
  EXPECT_EQ(cfg.error().Message(),
            "read VELMORA_RUNNER_TOKEN_FILE: " + cfg.error().Cause()->Message());
  // The wrapped error keeps its cause, so the not-exist check still sees through the added prefix.
  EXPECT_TRUE(cfg.error().IsNotExist());
}

}  // namespace
}  // namespace vantor::velmorahost
