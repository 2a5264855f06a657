/*
 * Checks the client's text formatting against fixed expectations: durations with two units, byte
 * sizes with one decimal, when colour is on, cutting the tail of a text, table layout at a
 * terminal versus piped, and the ls and runs tables built from task records and a JSON run list.
 * The table tests render through RenderTable in piped, colourless mode, so a whole row can be
 * compared as one tab-separated string. Running builds a task record by parsing JSON with
 * ParseTask and then sets its start time and two processes directly.
 */
#include "ctl/format.h"

#include <gtest/gtest.h>

namespace vantor::ctl {
namespace {

using std::chrono::seconds;
using taskrecord::TaskUsage;

TEST(FormatDuration, PicksTwoUnits) {
  EXPECT_EQ(FormatDuration(seconds(-5)), "0s");
  EXPECT_EQ(FormatDuration(seconds(59)), "59s");
  // 185 s is 3 minutes and 5 seconds; the smaller unit is padded to two digits.
  EXPECT_EQ(FormatDuration(seconds(185)), "3m05s");
  // 7620 s is 2 hours and 7 minutes; the seconds are dropped once hours are shown.
  EXPECT_EQ(FormatDuration(seconds(7620)), "2h07m");
  // 273600 s is 3 days (259200 s) plus 14400 s, which is 4 hours.
  EXPECT_EQ(FormatDuration(seconds(273600)), "3d04h");
}

TEST(FormatBytes, ScalesUnits) {
  EXPECT_EQ(FormatBytes(512), "512B");
  EXPECT_EQ(FormatBytes(1536), "1.5K");
  EXPECT_EQ(FormatBytes(230LL << 20), "230M");
  // 1288490189 / 2^30 is just over 1.2, so one decimal of gigabytes is shown.
  EXPECT_EQ(FormatBytes(1288490189), "1.2G");
}

TEST(UseColour, OnlyOnATerminalWithoutNoColor) {
  EXPECT_TRUE(UseColour(true, nullptr));
  // An empty NO_COLOR counts as unset: only a non-empty value turns colour off.
  EXPECT_TRUE(UseColour(true, ""));
  EXPECT_FALSE(UseColour(true, "1"));
  EXPECT_FALSE(UseColour(false, nullptr));
  EXPECT_EQ(Paint("x", Colour::kRed, false), "x");
  EXPECT_EQ(Paint("x", Colour::kRed, true), "\x1b[31mx\x1b[0m");
}

TEST(LastLines, CountsFromTheEnd) {
  EXPECT_EQ(LastLines("a\nb\nc\n", 2), "b\nc\n");
  EXPECT_EQ(LastLines("a\nb\nc", 1), "c");
  EXPECT_EQ(LastLines("a\nb\n", 5), "a\nb\n");
  EXPECT_EQ(LastLines("a\nb\n", 0), "a\nb\n");
  EXPECT_EQ(LastLines("", 3), "");
}

TEST(RenderTable, AlignsAtATerminalAndTabsWhenPiped) {
  Row header{{"A"}, {"BB"}, {"C"}};
  std::vector<Row> rows{{{"long"}, {"x", Colour::kRed}, {""}}, {{"s"}, {"yyy"}, {"z"}}};
  // The first column is as wide as "long" plus two spaces, so "A" is padded to six characters. The
  // empty third cell of the first row leaves only trailing blanks, which are cut after "x".
  EXPECT_EQ(RenderTable(header, rows, true, false), "A     BB   C\nlong  x\ns     yyy  z\n");
  // Piped output drops the header, and the empty third cell still leaves its tab, so every row has
  // the same number of fields.
  EXPECT_EQ(RenderTable(header, rows, false, true), "long\tx\t\ns\tyyy\tz\n");
  // Colour codes do not count towards the width.
  EXPECT_EQ(RenderTable(header, rows, true, true),
            "A     BB   C\nlong  \x1b[31mx\x1b[0m\ns     yyy  z\n");
}

// Builds a running task whose name is the part of the key after its last ':', with two processes:
// PIDs 41 and 42, and port 3000 on the first.
TaskRecord Running(const std::string& key, base::SysTime started) {
  auto t = ParseTask(nlohmann::json{
      {"key", key},
      {"name", key.substr(key.rfind(':') + 1)},
      {"running", true},
      {"status",
       "running"}}.dump());
  t->StartedAt = started;
  t->Processes = {{.Name = "main", .Ports = {3000}, .PID = 41}, {.Name = "worker", .PID = 42}};
  return *t;
}

TEST(BuildTaskTable, EveryRowHasTheUsageCellsWhetherOrNotAnyHasFigures) {
  base::SysTime now = std::chrono::system_clock::now();
  std::vector<TaskRecord> tasks{Running("ws1:shop:web", now - seconds(125))};
  std::map<std::string, WorkspaceRecord> ws{{"ws1", {"ws1", "/src/shop", "main", ""}}};
  TaskTable plain = BuildTaskTable(tasks, ws, now);
  ASSERT_EQ(plain.header.size(), 11u);
  std::string row = RenderTable(plain.header, plain.rows, false, false);
  // 125 s shows as "2m05s" in both the started and duration cells. The PIDs are joined by commas,
  // CPU and MEM are "-" without usage figures, and a running task that is not ready shows "no".
  EXPECT_EQ(row, "shop\tmain\tweb\trunning\t41,42\t3000\t2m05s ago\t2m05s\t-\t-\tno\n");

  tasks.push_back(Running("ws1:shop:db", now));
  tasks.back().Ready = true;
  // 3 << 20 bytes is 3 MiB, shown as "3.0M", and 12.34 percent is rounded to "12.3%".
  tasks.back().Usage = TaskUsage{.CPUPercent = 12.34, .RSSBytes = 3 << 20, .ProcessCount = 2};
  // A task of a workspace the list does not name shows the key's part.
  tasks.push_back(Running("ws9:blog:build", now));
  tasks.back().Running = false;
  tasks.back().Status = "done";
  TaskTable mixed = BuildTaskTable(tasks, ws, now);
  ASSERT_EQ(mixed.header.size(), 11u);
  EXPECT_EQ(mixed.header[8].text, "CPU");
  EXPECT_EQ(mixed.header[10].text, "READY");
  for (const Row& r : mixed.rows) EXPECT_EQ(r.size(), 11u);
  EXPECT_EQ(mixed.rows[0][8].text, "-");
  EXPECT_EQ(mixed.rows[1][8].text, "12.3%");
  EXPECT_EQ(mixed.rows[1][9].text, "3.0M");
  EXPECT_EQ(mixed.rows[1][10].text, "yes");
  // Workspace "ws9" is not in the map, so the workspace column falls back to the first part of the
  // key.
  EXPECT_EQ(mixed.rows[2][1].text, "ws9");
  EXPECT_EQ(mixed.rows[2][4].text, "-");   // no PIDs once it no longer runs
  EXPECT_EQ(mixed.rows[2][10].text, "-");  // readiness is a running task's
}

TEST(RunRows, StatusTimesAndTheCurrentRunsDurationSoFar) {
  // A fixed "now" makes the "ago" and duration cells predictable.
  base::SysTime now = *base::ParseRFC3339("2026-03-01T12:00:00Z");
  auto runs = nlohmann::json::parse(R"([
    {"runId":"20260301-115900.000000003","status":"running","startedAt":"2026-03-01T11:59:00Z",
     "current":true,"logs":[]},
    {"runId":"20260301-110000.000000002","status":"error","startedAt":"2026-03-01T11:00:00Z",
     "stoppedAt":"2026-03-01T11:00:02.5Z","durationMs":2500,"current":false,"logs":[]},
    {"runId":"20260301-100000.000000001","status":"unknown","current":false,"logs":[]},
    {"runId":"20260301-090000.000000000","status":"stopped","startedAt":"2026-03-01T09:00:00Z",
     "current":false,"logs":[]}])");
  // The current run started one minute before now, so it shows "1m00s" so far. 2500 ms shows as
  // "2s". A run without startedAt shows "-" twice, and a finished run without a duration shows "-"
  // for its length.
  std::string table = RenderTable(RunsHeader(), RunRows(runs, now), false, false);
  EXPECT_EQ(table,
            "20260301-115900.000000003\trunning\t1m00s ago\t1m00s\n"
            "20260301-110000.000000002\terror\t1h00m ago\t2s\n"
            "20260301-100000.000000001\tunknown\t-\t-\n"
            "20260301-090000.000000000\tstopped\t3h00m ago\t-\n");
}

}  // namespace
}  // namespace vantor::ctl
