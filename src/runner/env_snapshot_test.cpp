/*
 * Tests the env snapshot. snapshotInjectedEnvs parses the run's NAME=value list into a base map
 * and drops entries that have no "=" or a blank name. It masks names starting with SECRET_,
 * ignoring case and surrounding spaces, and lays each process's own env over the base. The JSON
 * from ToJson and from the direct EncodeJson writer must match byte for byte.
 */
#include "runner/env_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vantor::runner {
namespace {

TEST(EnvSnapshot, MasksSecretsAndLaysProcessEnvOverBase) {
  taskconfig::Process web;
  web.Name = "web";
  // Only web has its own env, so web's view differs from the base while worker's does not.
  web.Env = {{"API_URL", "http://own"}, {"SECRET_X", "x"}};
  taskconfig::Process worker;
  worker.Name = "worker";
  auto s = snapshotInjectedEnvs(
      "r1", {"SECRET_TOKEN=t", " secret_key =k", "API_URL=http://base", "NOEQUALS", " =blank"},
      {web, worker});
  ASSERT_TRUE(s.Base);
  EXPECT_EQ(*s.Base, (EnvMap{{" secret_key ", "<redacted>"},
                             {"API_URL", "http://base"},
                             {"SECRET_TOKEN", "<redacted>"}}));
  ASSERT_EQ(s.Processes.size(), 2u);
  EXPECT_EQ(s.Processes[0].Env->at("API_URL"), "http://own");
  EXPECT_EQ(s.Processes[0].Env->at("SECRET_X"), "<redacted>");
  // A process without its own env gets exactly the base map.
  EXPECT_EQ(s.Processes[1].Env, s.Base);
}

TEST(EnvSnapshot, JsonOmitsEmptyPartsAndSortsNames) {
  auto s = snapshotInjectedEnvs("next", {"B=2", "A=1"}, {});
  std::string text = base::EncodeJson(ToJson(s));
  // The object opens with runId and then updatedAt, whose time value varies, so only this prefix
  // is checked.
  EXPECT_EQ(text.rfind("{\"runId\":\"next\",\"updatedAt\":\"", 0), 0u) << text;
  // The base map comes out sorted by name, A before B, even though the input order was B, A.
  EXPECT_NE(text.find("\"base\":{\"A\":\"1\",\"B\":\"2\"}}"), std::string::npos) << text;
  auto empty = snapshotInjectedEnvs("r", {}, {});
  EXPECT_FALSE(empty.Base);
  // An empty input list leaves Base unset, and the JSON then has no "base" key at all.
  EXPECT_EQ(base::EncodeJson(ToJson(empty)).find("base"), std::string::npos);
  EXPECT_FALSE(maskSensitiveEnvMap(EnvMap{}));
}

// The text written straight from the view is the text of its JSON tree, byte for byte, and the
// maps hold what the entries say whatever their order (later entries winning).
struct TextCase {
  const char* name;
  std::vector<std::string> base;
  std::vector<std::pair<std::string, EnvMap>> processes;  // name and own env
  EnvMap want_base;
};
class EnvSnapshotText : public ::testing::TestWithParam<TextCase> {};
TEST_P(EnvSnapshotText, EqualsTheTreeEncoding) {
  const TextCase& c = GetParam();
  std::vector<taskconfig::Process> procs;
  for (const auto& [name, env] : c.processes) {
    procs.emplace_back();
    procs.back().Name = name;
    procs.back().Env = env;
  }
  auto s = snapshotInjectedEnvs("r \"1\"", c.base, procs);
  EXPECT_EQ(s.Base.value_or(EnvMap{}), c.want_base);
  EXPECT_EQ(EncodeJson(s), base::EncodeJson(ToJson(s)));
  // A quote, an apostrophe and an angle bracket in LoginNote check that both encoders escape it
  // the same way.
  s.LoginNote = "a note's \"text\" <b>";
  EXPECT_EQ(EncodeJson(s), base::EncodeJson(ToJson(s)));
}
// In unordered_and_repeated_names, B=2 then B=4 keeps 4 and A=3 then A=6 keeps 6, while "=7" and
// "NOEQ" are dropped.
INSTANTIATE_TEST_SUITE_P(
    EnvSnapshot, EnvSnapshotText,
    ::testing::Values(TextCase{"empty", {}, {}, {}},
                      TextCase{
                          "processes_without_base", {}, {{"a", {}}, {"b", {{"OWN", "x"}}}}, {}},
                      TextCase{"unordered_and_repeated_names",
                               {"Z=1", "B=2", "A=3", "B=4", "Y=5", "A=6", "=7", "NOEQ"},
                               {{"p", {{"A", "own"}, {"C", "c"}, {"SECRET_Q", "q"}}}},
                               {{"A", "6"}, {"B", "4"}, {"Y", "5"}, {"Z", "1"}}},
                      TextCase{"escapes",
                               {"Q=\"quoted\" \\ <b>&amp;", "C=\x01\t\n",
                                "U=caf\xc3\xa9 \xe2\x80\xa8 \xff", "SECRET_S=s"},
                               {{"p\"", {}}},
                               {{"C", "\x01\t\n"},
                                {"Q", "\"quoted\" \\ <b>&amp;"},
                                {"SECRET_S", "<redacted>"},
                                {"U", "caf\xc3\xa9 \xe2\x80\xa8 \xff"}}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::runner
