/*
 * Tests the task record's encoders and readers against each other. ApiJson trees are checked for
 * their key sets and order, and EncodeStateFile with DecodeStateFile for round trips and lenient
 * reading. AppendApiJson and EncodeApiList must match the bytes of the tree encoder,
 * ReadApiRecords must take back what the API writes, and copies from a task definition must match
 * between a full definition and its summary. FullTask and kHostile are shared fixtures that fill
 * every field and put every kind of escape into text fields.
 */
#include "taskrecord/record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vantor::taskrecord {
namespace {

using base::SysTime;

// Equal as JSON: text with invalid UTF-8 comes back with real U+FFFD where it had the escape.
void ExpectSameJson(const std::string& got, const std::string& want) {
  EXPECT_EQ(nlohmann::ordered_json::parse(got), nlohmann::ordered_json::parse(want)) << got;
}

// Lists the top-level keys in the order the object holds them, each followed by a comma, so an
// empty object gives an empty string and any order mistake shows in the comparison.
std::string Keys(const base::OJson& j) {
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + ",";
  return out;
}

// Only key, name and sourcePath are set; running and version still appear, as false and as empty
// text, so they are written even when unset, while every other empty field is left out.
TEST(ApiJson, MinimalRecordHasOnlyTheAlwaysKeys) {
  TaskRecord t;
  t.Key = "ws:p:t";
  t.Name = "t";
  t.SourcePath = "/x/task.yaml";
  EXPECT_EQ(
      base::EncodeJson(ApiJson(t)),
      R"({"key":"ws:p:t","name":"t","running":false,"sourcePath":"/x/task.yaml","version":""})");
}

// Text that exercises every escape: HTML-sensitive characters, quotes, controls, invalid UTF-8,
// the line separators, and multi-byte characters that pass through.
const std::string kHostile = std::string("<a&b>\"q\"\\ \n\r\t\x01\x1f\x7f \xff\xc3(") +
                             "\xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9\xF0\x9F\x98\x80 \xed\xa0\x80";

// 2026-03-04T05:06:07.123456789 UTC, and one before 1970 with a fraction.
const SysTime kNanoTime = SysTime{} + std::chrono::nanoseconds(1772600767123456789LL);
// SysTime{} is the Unix epoch (the state file writes it as 1970-01-01T00:00:00Z), so this is one
// day and half a second earlier, 1969-12-30T23:59:59.5Z: a negative count with a fraction.
const SysTime kOldTime = SysTime{} - std::chrono::nanoseconds(86400LL * 1000000000 + 500000000);

// Ports include a negative one and the largest port, and the PID is the largest 32-bit int, so
// numbers are checked at their edges.
ProcessState FullProcess() {
  return {.Name = "web",
          .Cmd = kHostile,
          .Ports = {3000, -1, 65535},
          .PID = 2147483647,
          .StartedAt = kNanoTime,
          .StdoutLog = "/l/web.stdout.log",
          .StderrLog = "/l/web.stderr.log"};
}

// Sets every field, several to edge values: tags out of order with an empty one, StoppedAt set to
// the epoch rather than left absent, a total RSS of 2^40+1 that needs more than 32 bits, and a
// per-process CPU of 1e-7.
TaskRecord FullTask() {
  TaskRecord t;
  t.Key = "ws:p:t";
  t.Project = "p";
  t.Name = "t";
  t.Description = kHostile;
  t.Tags = {"b", "a", ""};
  t.Version = "1";
  t.SourcePath = "/x/.vantor/tasks/t.yaml";
  t.Status = "running";
  t.Running = true;
  t.RunID = "20260304-050607.123456789";
  t.StartedAt = kOldTime;
  t.StoppedAt = SysTime{};
  t.LastError = "exit status 1: " + kHostile;
  t.KeepAliveUntil = kNanoTime;
  t.KeepAliveForever = true;
  // The second process has only a negative PID, with every other member at its default, to show
  // how the empty members of a process are written.
  t.Processes = {FullProcess(), ProcessState{.PID = -5}};
  t.DeclaredProcesses = {{"web", {3000}}, {"worker", {}}};
  t.HTTPProbes = {{"root", "http://127.0.0.1:3000/"}};
  t.LogDir = "/l";
  t.LogURLBase = "/vantor/logs/ws:p:t/";
  t.Workdir = "/x";
  t.StopFile = "/st";
  t.RestartFiles = {"a.env", kHostile};
  t.StateFile = "/s";
  t.Ready = true;
  t.ReadyAt = kNanoTime;
  t.Usage = TaskUsage{.CPUPercent = 123.44,
                      .RSSBytes = (1ULL << 40) + 1,
                      .ProcessCount = 2,
                      .Processes = {{7, kHostile, 0, 0}, {1, "sleep 1", 1e-7, 1ULL << 40}}};
  return t;
}

TEST(ApiJson, FullRecordIsAlphabetical) {
  auto j = ApiJson(FullTask());
  EXPECT_EQ(Keys(j),
            "declaredProcesses,description,httpProbes,keepAliveForever,keepAliveUntil,key,"
            "lastError,logDir,logURLBase,name,processes,project,ready,readyAt,restartFiles,runId,"
            "running,sourcePath,startedAt,stateFile,status,stopFile,stoppedAt,tags,usage,version,"
            "workdir,");
  std::string text = base::EncodeJson(j);
  EXPECT_NE(text.find(R"("processes":[{"cmd":"\u003ca\u0026b\u003e)"), std::string::npos);
  // For the process with only a PID, empty text members are still written while its empty ports
  // are left out, and its default start time comes out as 0001-01-01T00:00:00Z, whereas the state
  // file writes it as the epoch.
  EXPECT_NE(text.find(R"({"cmd":"","name":"","pid":-5,"startedAt":"0001-01-01T00:00:00Z",)"
                      R"("stderrLog":"","stdoutLog":""})"),
            std::string::npos);
  // Percentages to a tenth; the process list only in the detail.
  EXPECT_NE(text.find(R"("usage":{"cpuPercent":123.4,"processCount":2,"rssBytes":1099511627777})"),
            std::string::npos);
  // The per-process usage list, whose entries use the key command rather than cmd, appears only at
  // UsageDetail::kProcesses.
  EXPECT_NE(base::EncodeJson(ApiJson(FullTask(), UsageDetail::kProcesses))
                .find(R"("processes":[{"command":)"),
            std::string::npos);
}

// Usage is still set, but the task no longer runs, so the key must be dropped.
TEST(ApiJson, UsageOnlyWhileRunning) {
  TaskRecord t = FullTask();
  t.Running = false;
  EXPECT_FALSE(ApiJson(t).contains("usage"));
}

// The state file keeps the order of the field list rather than sorting, and leaves usage out. The
// round trip is checked by encoding the decoded record again.
TEST(StateFile, WritesItsOwnOrderAndReadsItBack) {
  std::string text = EncodeStateFile(FullTask());
  auto j = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(Keys(j),
            "key,project,name,description,tags,version,sourcePath,status,running,runId,startedAt,"
            "stoppedAt,lastError,keepAliveUntil,keepAliveForever,processes,declaredProcesses,"
            "httpProbes,logDir,logURLBase,workdir,stopFile,restartFiles,stateFile,ready,readyAt,");
  EXPECT_EQ(Keys(j["processes"][0]), "name,cmd,ports,pid,startedAt,stdoutLog,stderrLog,");
  // A process whose StartedAt was never set is written as the epoch here.
  EXPECT_EQ(j["processes"][1]["startedAt"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(text.back(), '\n');
  auto back = DecodeStateFile(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ExpectSameJson(EncodeStateFile(*back), text);
  EXPECT_FALSE(back->Usage.has_value());  // figures are never stored
}

// Each wrong-typed value falls back to empty. The text for running gives false, and the number in
// tags and the non-object process are dropped. An unparseable time stays absent, a text pid gives
// 0, the text port is dropped, and usage in the file is ignored. Only text that is not a JSON
// object fails.
TEST(StateFile, ReadsLenientlyAndRefusesWhatIsNoRecord) {
  auto r = DecodeStateFile(
      R"({"key":"k","running":"yes","tags":["a",1],"startedAt":"never","processes":[3,{"pid":"x",)"
      R"("ports":[1,"2"]}],"usage":{"cpuPercent":1},"unknown":{}})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Key, "k");
  EXPECT_FALSE(r->Running);
  EXPECT_EQ(r->Tags, std::vector<std::string>{"a"});
  EXPECT_FALSE(r->StartedAt.has_value());
  ASSERT_EQ(r->Processes.size(), 1u);
  EXPECT_EQ(r->Processes[0].PID, 0);
  EXPECT_EQ(r->Processes[0].Ports, std::vector<int>{1});
  EXPECT_FALSE(r->Usage.has_value());
  EXPECT_FALSE(DecodeStateFile("[]").has_value());
  EXPECT_FALSE(DecodeStateFile("{").has_value());
}

// name becomes the suffix of each generated test's name.
struct EncodeCase {
  std::string name;
  std::function<void(TaskRecord&)> shape;
};

class DirectEncoding : public testing::TestWithParam<EncodeCase> {};

// The direct writer gives the bytes of the tree encoder for every shape a record can take, and
// the client's reader takes back every field the API writes.
TEST_P(DirectEncoding, GivesTheBytesOfTheTreeEncoderAndReadsBack) {
  TaskRecord t;
  GetParam().shape(t);
  // Both usage levels are compared, since only the detail level adds the per-process list.
  for (auto detail : {UsageDetail::kSummary, UsageDetail::kProcesses}) {
    std::string direct;
    AppendApiJson(direct, t, detail);
    EXPECT_EQ(direct, base::EncodeJson(ApiJson(t, detail)));
  }
  // An empty record between two copies checks the commas between elements and an element with
  // almost no keys.
  std::vector<TaskRecord> list{t, TaskRecord{}, t};
  EXPECT_EQ(EncodeApiList(list), base::EncodeJson(ApiJsonList(list)));

  // ReadApiRecords refuses a record without key or name, so the Empty and OnlyTimes shapes stop
  // here.
  if (t.Key.empty() || t.Name.empty()) return;  // no record for a client
  std::string text;
  // Written with the process detail, so the read-back also has to carry the per-process usage.
  AppendApiJson(text, t, UsageDetail::kProcesses);
  auto back = ReadApiRecords(text, false);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  std::string again;
  AppendApiJson(again, back->front(), UsageDetail::kProcesses);
  // Compared as JSON, not as bytes, because the hostile text need not come back byte for byte.
  ExpectSameJson(again, text);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DirectEncoding,
    testing::Values(
        EncodeCase{"Empty", [](TaskRecord&) {}},
        EncodeCase{"Full", [](TaskRecord& t) { t = FullTask(); }},
        EncodeCase{"ProcessWithoutPortsAndTimes",
                   [](TaskRecord& t) {
                     // A key full of escapes checks that the reader undoes what the writer
                     // escaped.
                     t.Key = kHostile;
                     t.Name = "n";
                     // Neither process has ports or a start time, and each leaves a different text
                     // member empty.
                     t.Processes = {ProcessState{.Cmd = "sleep 1"}, ProcessState{.Name = kHostile}};
                   }},
        EncodeCase{"UsageWithoutProcesses",
                   [](TaskRecord& t) {
                     t.Key = "p:t";
                     t.Name = "t";
                     t.Project = "p";
                     t.Running = true;
                     // 0.1 is already at a tenth, so rounding must leave it unchanged; the usage
                     // has no per-process entries.
                     t.Usage = TaskUsage{.CPUPercent = 0.1, .RSSBytes = 4096};
                   }},
        EncodeCase{"OnlyTimes",
                   [](TaskRecord& t) {
                     t.KeepAliveUntil = kOldTime;
                     t.StartedAt = kNanoTime;
                     // One nanosecond after kNanoTime, so all nine fraction digits (.123456790)
                     // are needed to keep the two times distinct.
                     t.StoppedAt = kNanoTime + std::chrono::nanoseconds(1);
                   }}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

TEST(ApiJson, EmptyListIsAnEmptyArray) {
  EXPECT_EQ(EncodeApiList(std::vector<TaskRecord>{}), "[]");
}

// The UI declares the record in a file made from the field list; a field added to the list
// without `make task-record-ts` fails here.
TEST(FieldList, TheUIsTypeIsMadeFromIt) {
  // VANTOR_TASK_RECORD_TS is the path of the checked-in TypeScript file; the whole file must equal
  // the generated interface.
  std::ifstream in(VANTOR_TASK_RECORD_TS);
  ASSERT_TRUE(in) << VANTOR_TASK_RECORD_TS;
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), TypeScriptInterface()) << "run `make task-record-ts`";
}

TEST(FieldList, KeysAreUniqueAndFoundByTheReader) {
  for (const auto& f : kFields) {
    // Counts the entries with this JSON key, the entry itself included, so exactly one means no
    // duplicate.
    int same = 0;
    for (const auto& g : kFields) same += f.json == g.json;
    EXPECT_EQ(same, 1) << f.json;
    // ApiField must find exactly the fields the API writes, those not limited to the state file.
    EXPECT_EQ(ApiField(f.json).has_value(), f.where != Where::kStateFile) << f.json;
  }
  EXPECT_FALSE(ApiField("nope").has_value());
}

// A definition with every field the record takes from it set, the others left at zero.
struct Definition {
  std::string Name, Description, Version, SourcePath;
  std::vector<std::string> Tags;
  struct Process {
    std::string Name;
    std::vector<int> Ports;
  };
  std::vector<Process> Processes;
  // Probes, the workdir and watched files sit in nested groups, so copying has to reach members
  // below the top level.
  struct {
    struct Probe {
      std::string Name, URL;
    };
    std::vector<Probe> HTTP;
  } Health;
  struct {
    std::string Workdir;
  } Workspace;
  struct {
    std::string StopFile, StateFile;
    std::vector<std::string> RestartFiles;
  } Watch;
  // A member the record never takes, so CopyDefinitionSources must leave it at zero in the
  // summary.
  int Unrelated = 0;
};

// The summary receives only the source members; both records must then encode the same, showing
// that the summary lost nothing the record takes.
TEST(FieldList, DefinitionFieldsAreCopiedAndKeptInSummaries) {
  Definition d{.Name = "n", .Description = "d", .Version = "2", .SourcePath = "/s.yaml"};
  d.Tags = {"t"};
  d.Processes = {{"web", {3000}}};
  d.Health.HTTP = {{"root", "http://x/"}};
  d.Workspace.Workdir = "/w";
  // Aggregate order: StopFile, StateFile, RestartFiles.
  d.Watch = {"stop", "state", {"r"}};
  d.Unrelated = 7;
  Definition summary;
  CopyDefinitionSources(summary, d);
  EXPECT_EQ(summary.Unrelated, 0);
  TaskRecord from_full, from_summary;
  CopyDefinitionFields(from_full, d);
  CopyDefinitionFields(from_summary, summary);
  EXPECT_EQ(EncodeStateFile(from_summary), EncodeStateFile(from_full));
  EXPECT_EQ(from_full.Name, "n");
  EXPECT_EQ(from_full.Workdir, "/w");
  EXPECT_EQ(from_full.RestartFiles, std::vector<std::string>{"r"});
  ASSERT_EQ(from_full.DeclaredProcesses.size(), 1u);
  EXPECT_EQ(from_full.DeclaredProcesses[0].Ports, std::vector<int>{3000});
  ASSERT_EQ(from_full.HTTPProbes.size(), 1u);
  EXPECT_EQ(from_full.HTTPProbes[0].URL, "http://x/");
}

}  // namespace
}  // namespace vantor::taskrecord
