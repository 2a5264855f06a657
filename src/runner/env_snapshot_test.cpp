#include "runner/env_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vantor::runner {
namespace {

TEST(EnvSnapshot, MasksSecretsAndLaysProcessEnvOverBase) {
  taskconfig::Process web;
  web.Name = "web";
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
  EXPECT_EQ(s.Processes[1].Env, s.Base);
}

TEST(EnvSnapshot, JsonOmitsEmptyPartsAndSortsNames) {
  auto s = snapshotInjectedEnvs("next", {"B=2", "A=1"}, {});
  std::string text = base::EncodeJson(ToJson(s));
  EXPECT_EQ(text.rfind("{\"runId\":\"next\",\"updatedAt\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"base\":{\"A\":\"1\",\"B\":\"2\"}}"), std::string::npos) << text;
  auto empty = snapshotInjectedEnvs("r", {}, {});
  EXPECT_FALSE(empty.Base);
  EXPECT_EQ(base::EncodeJson(ToJson(empty)).find("base"), std::string::npos);
  EXPECT_FALSE(maskSensitiveEnvMap(EnvMap{}));
}

}  // namespace
}  // namespace vantor::runner
