#include "vantorapi/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantor::vantorapi {
namespace {

TEST(ApiJson, TaskStateMinimalHasOnlyAlwaysKeys) {
  TaskState t;
  t.Key = "ws:p:t";
  t.Name = "t";
  t.SourcePath = "/x/task.yaml";
  EXPECT_EQ(
      base::EncodeJson(ToJson(t)),
      R"({"key":"ws:p:t","name":"t","running":false,"sourcePath":"/x/task.yaml","version":""})");
}

TEST(ApiJson, TaskStateFullKeepsAlphabeticalOrderAndEmptySetValues) {
  TaskState t;
  t.Description = "";  // set but empty: still written
  t.KeepAliveForever = true;
  t.KeepAliveUntil = SysTime{};
  t.Key = "k";
  t.LastError = "boom <x>";
  t.LogDir = "/l";
  t.LogURLBase = "/vantor/logs/k/";
  t.Name = "n";
  ProcessState p;
  p.Cmd = "run";
  p.Name = "web";
  p.Pid = 7;
  p.Ports = std::vector<int32_t>{3000, 3001};
  t.Processes = std::vector<ProcessState>{p};
  t.Project = "p";
  t.RestartFiles = std::vector<std::string>{"r"};
  t.RunId = "id";
  t.Running = true;
  t.SourcePath = "s";
  t.StartedAt = SysTime{};
  t.StateFile = "sf";
  t.Status = "running";
  t.StopFile = "st";
  t.StoppedAt = SysTime{};
  t.Tags = std::vector<std::string>{"a"};
  t.Version = "1";
  t.Workdir = "w";
  auto j = ToJson(t);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(keys.size(), 22u);
  std::string text = base::EncodeJson(j);
  EXPECT_NE(text.find(R"("description":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("lastError":"boom \u003cx\u003e")"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("processes":[{"cmd":"run","name":"web","pid":7,"ports":[3000,3001],"startedAt":"0001-01-01T00:00:00Z","stderrLog":"","stdoutLog":""}])"),
      std::string::npos);
}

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
