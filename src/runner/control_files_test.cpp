#include "runner/control_files.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testutil.h"

namespace vantor::runner {
namespace {

struct StateCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* action;
  const char* fingerprint;
};

class StateFileCommandTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateFileCommandTest, Parses) {
  testutil::TempDir d;
  std::string p = d.Path("state");
  if (GetParam().content) d.Write("state", GetParam().content);
  auto cmd = readStateFileCommand(p);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->action, GetParam().action);
  EXPECT_EQ(cmd->fingerprint, GetParam().fingerprint);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateFileCommandTest,
    ::testing::Values(StateCase{"missing", nullptr, "", ""}, StateCase{"empty", "  \n\t", "", ""},
                      StateCase{"restart_token", "restart build-7\n", "RESTART", "RESTART build-7"},
                      StateCase{"bare_verb", "RESTART", "RESTART", "RESTART"},
                      StateCase{"extra_words", "stop  a b c", "STOP", "STOP a"},
                      StateCase{"other_verb", "start now", "", ""},
                      StateCase{"leading_blank_line", "\n  STOP\nRESTART 2", "STOP", "STOP"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopFile, RequestsOnCapitalStopAnywhere) {
  testutil::TempDir d;
  EXPECT_FALSE(*readStopFile(""));
  EXPECT_FALSE(*readStopFile(d.Path("none")));
  EXPECT_TRUE(*readStopFile(d.Write("a", "please STOP now")));
  EXPECT_FALSE(*readStopFile(d.Write("b", "stop")));
  clearStopFile(d.Path("a"));
  EXPECT_EQ(*base::fs::ReadFile(d.Path("a")), "");
  EXPECT_FALSE(readStopFile(d.path()));  // a directory cannot be read
}

}  // namespace
}  // namespace vantor::runner
