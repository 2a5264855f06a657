/*
 * Tests EventParser on a stream fed one byte at a time, with comments, \r\n line ends and
 * multi-line data, and on an event that completes across two Feed calls.
 */
#include "ctl/sse.h"

#include <gtest/gtest.h>

namespace vantor::ctl {
namespace {

TEST(EventParser, EventsSplitAcrossPiecesComeOutWhole) {
  EventParser p;
  std::string stream =
      "event: task_state\ndata: {\"a\":1}\n\n: ping\n\nevent: log_append\r\ndata: one\r\n"
      "data: two\r\n\r\n";
  std::vector<Event> got;
  for (char c : stream) {  // one byte at a time: the worst split
    for (Event& e : p.Feed(std::string_view(&c, 1))) got.push_back(std::move(e));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "task_state");
  EXPECT_EQ(got[0].data, "{\"a\":1}");
  EXPECT_EQ(got[1].name, "log_append");
  EXPECT_EQ(got[1].data, "one\ntwo");
}

TEST(EventParser, IncompleteEventWaitsAndEmptyDataCounts) {
  EventParser p;
  EXPECT_TRUE(p.Feed("event: x\ndata: 1\n").empty());
  // "data:" with nothing after it still emits event y with empty data, while the event holding
  // only id is dropped because it has no data.
  auto got = p.Feed("\nevent: y\ndata:\n\nid: 7\n\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "x");
  EXPECT_EQ(got[1].name, "y");
  EXPECT_EQ(got[1].data, "");
}

}  // namespace
}  // namespace vantor::ctl
