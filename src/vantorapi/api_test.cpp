#include "vantorapi/api.h"

#include <gtest/gtest.h>

#include <functional>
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
  t.Usage = TaskUsage{};
  t.Version = "1";
  t.Workdir = "w";
  auto j = ToJson(t);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(keys.size(), 23u);
  std::string text = base::EncodeJson(j);
  EXPECT_NE(text.find(R"("description":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("lastError":"boom \u003cx\u003e")"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("processes":[{"cmd":"run","name":"web","pid":7,"ports":[3000,3001],"startedAt":"0001-01-01T00:00:00Z","stderrLog":"","stdoutLog":""}])"),
      std::string::npos);
}

TEST(ApiJson, UsageWritesItsProcessListOnlyWhenGiven) {
  TaskUsage u{12.5, 3, std::nullopt, 1234567};
  EXPECT_EQ(base::EncodeJson(ToJson(u)),
            R"({"cpuPercent":12.5,"processCount":3,"rssBytes":1234567})");
  u.Processes = std::vector<ProcessUsage>{{"sleep 100", 0, 123, 4096}};
  EXPECT_EQ(base::EncodeJson(ToJson(u)),
            R"({"cpuPercent":12.5,"processCount":3,"processes":[{"command":"sleep 100",)"
            R"("cpuPercent":0,"pid":123,"rssBytes":4096}],"rssBytes":1234567})");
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

// The direct writer must give the bytes of the tree encoder for every shape a record can take.
// A field added to the records changes their size: add it to AppendJson, and to kHostile below.
static_assert(sizeof(TaskState) == 752, "new task field: write it in AppendJson and test it here");
static_assert(sizeof(ProcessState) == 184, "new process field: write it in AppendJson too");

// Text that exercises every escape: HTML-sensitive characters, quotes, controls, invalid UTF-8,
// the line separators, and multi-byte characters that pass through.
const std::string kHostile = std::string("<a&b>\"q\"\\ \n\r\t\x01\x1f\x7f \xff\xc3(") +
                             "\xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9\xF0\x9F\x98\x80 \xed\xa0\x80";

// 2026-03-04T05:06:07.123456789 UTC, and one before 1970 with a fraction.
const SysTime kNanoTime = SysTime{} + std::chrono::nanoseconds(1772600767123456789LL);
const SysTime kOldTime = SysTime{} - std::chrono::nanoseconds(86400LL * 1000000000 + 500000000);

ProcessState FullProcess() {
  return {.Cmd = kHostile,
          .Name = "web",
          .Pid = 2147483647,
          .Ports = std::vector<int32_t>{3000, -1, 65535},
          .StartedAt = kNanoTime,
          .StderrLog = "/l/web.stderr.log",
          .StdoutLog = "/l/web.stdout.log"};
}

TaskState FullTask() {
  TaskState t;
  t.Description = kHostile;
  t.KeepAliveForever = false;
  t.KeepAliveUntil = kNanoTime;
  t.Key = "ws:p:t";
  t.LastError = "exit status 1: " + kHostile;
  t.LogDir = "/l";
  t.LogURLBase = "/vantor/logs/ws:p:t/";
  t.Name = "t";
  t.Processes = std::vector<ProcessState>{FullProcess(), ProcessState{.Pid = -5}};
  t.Project = "p";
  t.RestartFiles = std::vector<std::string>{"a.env", kHostile};
  t.RunId = "20260304-050607.123456789";
  t.Running = true;
  t.SourcePath = "/x/.vantor/tasks/t.yaml";
  t.StartedAt = kOldTime;
  t.StateFile = "/s";
  t.Status = "running";
  t.StopFile = "/st";
  t.StoppedAt = SysTime{};
  t.Tags = std::vector<std::string>{"b", "a", ""};
  t.Usage = TaskUsage{
      .CpuPercent = 123.4,
      .ProcessCount = 2,
      .Processes = std::vector<ProcessUsage>{{kHostile, 0, 7, 0}, {"sleep 1", 1e-7, -1, 1LL << 40}},
      .RssBytes = (1LL << 40) + 1};
  t.Version = "1";
  t.Workdir = "/x";
  return t;
}

struct EncodeCase {
  std::string name;
  std::function<void(TaskState&)> shape;
};

class DirectEncoding : public testing::TestWithParam<EncodeCase> {};

TEST_P(DirectEncoding, GivesTheBytesOfTheTreeEncoder) {
  TaskState t;
  GetParam().shape(t);
  std::string direct;
  AppendJson(direct, t);
  EXPECT_EQ(direct, base::EncodeJson(ToJson(t)));
  std::vector<TaskState> list{t, TaskState{}, t};
  EXPECT_EQ(EncodeJson(list), base::EncodeJson(ToJson(list)));
}

INSTANTIATE_TEST_SUITE_P(
    Records, DirectEncoding,
    testing::Values(EncodeCase{"Empty", [](TaskState&) {}},
                    EncodeCase{"Full", [](TaskState& t) { t = FullTask(); }},
                    EncodeCase{"SetButEmpty",
                               [](TaskState& t) {
                                 t.Description = "";
                                 t.KeepAliveForever = true;
                                 t.Processes = std::vector<ProcessState>{};
                                 t.RestartFiles = std::vector<std::string>{};
                                 t.Tags = std::vector<std::string>{};
                                 t.Status = "";
                               }},
                    EncodeCase{"ProcessWithoutPortsAndTimes",
                               [](TaskState& t) {
                                 t.Key = kHostile;
                                 t.Processes = std::vector<ProcessState>{
                                     ProcessState{.Cmd = "sleep 1",
                                                  .Ports = std::vector<int32_t>{}},
                                     ProcessState{.Name = kHostile}};
                               }},
                    EncodeCase{"UsageWithoutProcesses",
                               [](TaskState& t) {
                                 t.Running = true;
                                 t.Usage = TaskUsage{.CpuPercent = 0.1, .RssBytes = 4096};
                               }},
                    EncodeCase{"OnlyTimes",
                               [](TaskState& t) {
                                 t.KeepAliveUntil = kOldTime;
                                 t.StartedAt = kNanoTime;
                                 t.StoppedAt = kNanoTime + std::chrono::nanoseconds(1);
                               }}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

TEST(ApiJson, EmptyTaskListIsAnEmptyArray) {
  EXPECT_EQ(EncodeJson(std::vector<TaskState>{}), "[]");
}

}  // namespace
}  // namespace vantor::vantorapi
