/*
 * Checks that each side record of the API writes every key, even from default values, in
 * alphabetical order, and that an empty log list and a reload answer encode as expected.
 */
#include "vantorapi/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantor::vantorapi {
namespace {

TEST(ApiJson, RunnerInfoAndLogFileWriteEveryKey) {
  auto keys = [](const base::OJson& j) {
    std::string out;
    for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + ",";
    return out;
  };
  EXPECT_EQ(keys(ToJson(RunnerInfo{})),
            "baseVersion,buildTime,commit,hostname,name,pid,startedAt,variant,version,");
  EXPECT_EQ(keys(ToJson(LogFile{})), "modTime,name,size,");
  EXPECT_EQ(base::EncodeJson(ToJson(std::vector<LogFile>{})), "[]");
  EXPECT_EQ(base::EncodeJson(ToJson(ReloadResponse{.Ok = true})), R"({"ok":true})");
}

}  // namespace
}  // namespace vantor::vantorapi
