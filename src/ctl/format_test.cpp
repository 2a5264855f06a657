#include "ctl/format.h"

#include <gtest/gtest.h>

namespace vantor::ctl {
namespace {

using std::chrono::seconds;

TEST(FormatDuration, PicksTwoUnits) {
  EXPECT_EQ(FormatDuration(seconds(-5)), "0s");
  EXPECT_EQ(FormatDuration(seconds(59)), "59s");
  EXPECT_EQ(FormatDuration(seconds(185)), "3m05s");
  EXPECT_EQ(FormatDuration(seconds(7620)), "2h07m");
  EXPECT_EQ(FormatDuration(seconds(273600)), "3d04h");
}

TEST(FormatBytes, ScalesUnits) {
  EXPECT_EQ(FormatBytes(512), "512B");
  EXPECT_EQ(FormatBytes(1536), "1.5K");
  EXPECT_EQ(FormatBytes(230LL << 20), "230M");
  EXPECT_EQ(FormatBytes(1288490189), "1.2G");
}

TEST(UseColour, OnlyOnATerminalWithoutNoColor) {
  EXPECT_TRUE(UseColour(true, nullptr));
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
  EXPECT_EQ(RenderTable(header, rows, true, false), "A     BB   C\nlong  x\ns     yyy  z\n");
  EXPECT_EQ(RenderTable(header, rows, false, true), "long\tx\t\ns\tyyy\tz\n");
  // Colour codes do not count towards the width.
  EXPECT_EQ(RenderTable(header, rows, true, true),
            "A     BB   C\nlong  \x1b[31mx\x1b[0m\ns     yyy  z\n");
}

TaskRecord Running(const std::string& key, base::SysTime started) {
  auto t = ParseTask(nlohmann::json{
      {"key", key},
      {"name", key.substr(key.rfind(':') + 1)},
      {"running", true},
      {"status",
       "running"}}.dump());
  t->started_at = started;
  t->processes = {{"main", 41, {3000}}, {"worker", 42, {}}};
  return *t;
}

TEST(BuildTaskTable, ShowsUsageColumnsOnlyWhenOffered) {
  base::SysTime now = std::chrono::system_clock::now();
  std::vector<TaskRecord> tasks{Running("ws1:shop:web", now - seconds(125))};
  std::map<std::string, WorkspaceRecord> ws{{"ws1", {"ws1", "/src/shop", "main", ""}}};
  TaskTable plain = BuildTaskTable(tasks, ws, now);
  ASSERT_EQ(plain.header.size(), 8u);
  std::string row = RenderTable(plain.header, plain.rows, false, false);
  EXPECT_EQ(row, "shop\tmain\tweb\trunning\t41,42\t3000\t2m05s ago\t2m05s\n");

  tasks.push_back(Running("ws1:shop:db", now));
  tasks.back().usage = Usage{12.34, 3 << 20, 2};
  TaskTable with_usage = BuildTaskTable(tasks, ws, now);
  ASSERT_EQ(with_usage.header.size(), 10u);
  EXPECT_EQ(with_usage.header[8].text, "CPU");
  EXPECT_EQ(with_usage.rows[0][8].text, "-");
  EXPECT_EQ(with_usage.rows[1][8].text, "12.3%");
  EXPECT_EQ(with_usage.rows[1][9].text, "3.0M");
}

}  // namespace
}  // namespace vantor::ctl
