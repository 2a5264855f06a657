/*
 * Tests parsing of state files across cases, reading and clearing of stop files, including paths
 * that leave an allowed root through links, and ControlDirCache's answers for absent directories,
 * settled listings and directories too large to list.
 */
#include "runner/control_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/testutil.h"

namespace vantor::runner {
namespace {

// One parsing case: `name` becomes the test's suffix, and the expected action and fingerprint are
// compared as strings.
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
  // A null content leaves the file unwritten, which is the "missing" case.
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
  // An empty path and a missing file both read as false, not as errors.
  EXPECT_FALSE(*readStopFile(""));
  EXPECT_FALSE(*readStopFile(d.Path("none")));
  EXPECT_TRUE(*readStopFile(d.Write("a", "please STOP now")));
  // The search is case-sensitive, so a lowercase "stop" asks for nothing.
  EXPECT_FALSE(*readStopFile(d.Write("b", "stop")));
  clearStopFile(d.Path("a"));
  EXPECT_EQ(*base::fs::ReadFile(d.Path("a")), "");
  // A directory gives an error, not false.
  EXPECT_FALSE(readStopFile(d.path()));  // a directory cannot be read
}

// A checkout decides what its control paths are; the daemon must only ever empty a regular file
// of the project.
TEST(StopFile, OutsideTheProjectIsNeitherReadNorCleared) {
  testutil::TempDir d;
  std::string root = d.Path("p");
  std::string notes = d.Write("notes.txt", "keep STOP\n");
  d.Write("p/ctl/inside", "STOP");
  // A link as the file's last element, and a link in the middle of the path leading out of the
  // root.
  ASSERT_TRUE(base::fs::Symlink(notes, d.Path("p/ctl/link")));
  ASSERT_TRUE(base::fs::Symlink(d.path(), d.Path("p/up")));
  // Reached directly through the first link, through the outward link, or by its own path outside
  // the root, the notes file must read as nothing.
  for (const std::string& p : {d.Path("p/ctl/link"), d.Path("p/up/notes.txt"), notes}) {
    auto asked = readStopFile(p, {root});
    ASSERT_TRUE(asked) << p;
    EXPECT_FALSE(*asked) << p;
    clearStopFile(p, {root});
    auto state = readStateFileCommand(p, {root});
    ASSERT_TRUE(state) << p;
    EXPECT_EQ(state->action, "") << p;
  }
  // The notes file keeps its contents after being cleared through all three paths.
  EXPECT_EQ(*base::fs::ReadFile(notes), "keep STOP\n");
  EXPECT_TRUE(*readStopFile(d.Path("p/ctl/inside"), {root}));
  clearStopFile(d.Path("p/ctl/inside"), {root});
  EXPECT_EQ(*base::fs::ReadFile(d.Path("p/ctl/inside")), "");
  // A file that went away stays away.
  clearStopFile(d.Path("p/ctl/vanished"), {root});
  EXPECT_FALSE(base::fs::Exists(d.Path("p/ctl/vanished")));
}

}  // namespace
}  // namespace vantor::runner

namespace vantor::runner {
namespace {

TEST(ControlDirCache, AbsentDirectoryThenFilesAppearing) {
  testutil::TempDir d;
  ControlDirCache c;
  std::string file = d.Path("ctl/a.stop");
  c.BeginPass();
  EXPECT_FALSE(c.MayExist(file));
  EXPECT_FALSE(c.MayExist(""));
  d.Write("ctl/b.stop", "");
  // Within the same pass the directory's earlier look is reused, so the file written just now is
  // not seen yet.
  EXPECT_FALSE(c.MayExist(file));  // one look per directory and pass
  c.BeginPass();
  EXPECT_FALSE(c.MayExist(file));
  EXPECT_TRUE(c.MayExist(d.Path("ctl/b.stop")));
  // Made right after the listing, within the directory's timestamp granularity.
  d.Write("ctl/a.stop", "STOP");
  c.BeginPass();
  EXPECT_TRUE(c.MayExist(file));
  // A parent that is a file holds nothing.
  EXPECT_FALSE(c.MayExist(d.Path("ctl/a.stop/x")));
}

TEST(ControlDirCache, SettledListingIsReusedUntilTheDirectoryChanges) {
  testutil::TempDir d;
  d.Write("ctl/other", "");
  // A zero settle lets a listing be reused as soon as the directory's times are unchanged.
  ControlDirCache c(std::chrono::milliseconds(0));
  std::string file = d.Path("ctl/a.state");
  c.BeginPass();
  EXPECT_FALSE(c.MayExist(file));
  uint64_t listed = c.Listings();
  for (int i = 0; i < 3; ++i) {
    c.BeginPass();
    EXPECT_FALSE(c.MayExist(file));
  }
  // Three further passes over the unchanged directory list nothing new.
  EXPECT_EQ(c.Listings(), listed);
  // The sleep makes the directory's new mtime differ from the recorded one, forcing a new listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the timestamp granularity
  d.Write("ctl/a.state", "RESTART");
  c.BeginPass();
  EXPECT_TRUE(c.MayExist(file));
  ::unlink(file.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  c.BeginPass();
  EXPECT_FALSE(c.MayExist(file));
}

TEST(ControlDirCache, LargeDirectoriesAreNotListed) {
  testutil::TempDir d;
  // The loop runs through kMaxListed inclusive, making 257 files, one more than can be listed.
  for (size_t i = 0; i <= ControlDirCache::kMaxListed; ++i)
    d.Write("big/f" + std::to_string(i), "");
  ControlDirCache c;
  c.BeginPass();
  // With no listing, absence cannot be proved, so the path is left to the open.
  EXPECT_TRUE(c.MayExist(d.Path("big/none")));  // left to the open
}

}  // namespace
}  // namespace vantor::runner
