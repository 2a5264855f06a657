/*
 * Tests the porcelain worktree parser on fixed text, then the git queries against a real
 * repository with linked worktrees, against blank inputs, and against a scripted `git` placed
 * first in PATH to force trimmed output, failed listings, silent failures and a hang. Messages are
 * compared in full, so changes to error wording show up here.
 */
#include "gitrepo/gitrepo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include "base/testutil.h"

namespace vantor::gitrepo {
namespace {

using base::Context;
using testutil::Sh;
using testutil::ShOut;

// One line per worktree, listing root, head, branch and a detached mark, so whole lists compare as
// one string.
std::string Show(const std::vector<Worktree>& list) {
  std::string out;
  for (const auto& w : list) {
    out += w.RootDir + " head=" + w.Head + " branch=" + w.Branch + (w.Detached ? " detached" : "") +
           "\n";
  }
  return out;
}

struct ParseCase {
  const char* name;
  const char* in;
  const char* want;  // Show() of the result
};
// Names each case by its name field in gtest output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class ParseTest : public testing::TestWithParam<ParseCase> {};
TEST_P(ParseTest, Porcelain) { EXPECT_EQ(Show(ParseWorktreeList(GetParam().in)), GetParam().want); }
// The cases expect branch names stripped of refs/heads/ only, other keys ignored, each worktree
// line starting a new entry, CRLF and padding trimmed while spaces inside a root stay, lines
// before any worktree line ignored, and entries with a blank root dropped.
INSTANTIATE_TEST_SUITE_P(
    GitRepo, ParseTest,
    testing::Values(
        ParseCase{"typical",
                  "worktree /r\nHEAD aaa\nbranch refs/heads/main\n\n"
                  "worktree /r-feature\nHEAD bbb\nbranch refs/heads/feature/x\n\n"
                  "worktree /r-det\nHEAD ccc\ndetached\n\n",
                  "/r head=aaa branch=main\n/r-feature head=bbb branch=feature/x\n"
                  "/r-det head=ccc branch= detached\n"},
        ParseCase{"bare_and_prunable_keys_ignored",
                  "worktree /r.git\nbare\n\nworktree /gone\nHEAD d\ndetached\nprunable gitdir "
                  "file points to non-existent location\n",
                  "/r.git head= branch=\n/gone head=d branch= detached\n"},
        ParseCase{"other_refs_whole", "worktree /r\nbranch refs/remotes/o/m\n",
                  "/r head= branch=refs/remotes/o/m\n"},
        ParseCase{"worktree_line_ends_entry", "worktree /a\nHEAD 1\nworktree /b\nHEAD 2",
                  "/a head=1 branch=\n/b head=2 branch=\n"},
        ParseCase{"crlf_and_padding", "  worktree /a b \r\n\tHEAD 1\r\n\r\n",
                  "/a b head=1 branch=\n"},
        ParseCase{"lines_outside_entries_ignored",
                  "HEAD 0\ndetached\nbranch refs/heads/x\n\nworktree /a\n\nHEAD 9\n",
                  "/a head= branch=\n"},
        ParseCase{"empty_root_dropped", "worktree \nHEAD 1\n\nworktree  \nHEAD 2\n", ""},
        ParseCase{"empty", "", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// A repository at <tmp>/r (branch main, one commit, a subdirectory) with linked worktrees:
// r-feature on branch feature, r-det detached at the first commit, and r-gone whose directory
// was deleted behind git's back.
class RepoTest : public testing::Test {
 protected:
  // set -e stops the script at the first failing step; the second commit gives HEAD~1 for the
  // detached worktree, and r-gone stays registered with git after its directory is removed.
  void SetUp() override {
    const std::string t = dir_.path();
    ASSERT_EQ(Sh("set -e; cd '" + t +
                 "' && git init -q -b main r && cd r && mkdir sub && "
                 "touch sub/f && git add . && " +
                 kCommit + " -m one && " + kCommit +
                 " --allow-empty -m two && "
                 "git worktree add -q -b feature ../r-feature && "
                 "git worktree add -q --detach ../r-det HEAD~1 && "
                 "git worktree add -q -b gone ../r-gone && rm -rf ../r-gone"),
              0);
    // The expected hashes are read back from git rather than fixed.
    head_ = ShOut("git -C '" + t + "/r' rev-parse HEAD");
    first_ = ShOut("git -C '" + t + "/r' rev-parse HEAD~1");
  }
  std::string P(std::string_view rel) const { return dir_.Path(rel); }

  // Name and email are passed per command so commits work without any git configuration.
  static constexpr const char* kCommit =
      "git -c user.name=t -c user.email=t@example.invalid commit -q";
  testutil::TempDir dir_;
  std::string head_, first_;
};

// Starting from a subdirectory; the result is in byte order of root, r-gone is left out, and r-det
// shows the first commit.
TEST_F(RepoTest, ListsWorktreesSortedWithMetadata) {
  auto list = ListWorktrees(Context::Background(), P("r/sub"));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(Show(*list), P("r") + " head=" + head_ + " branch=main\n" + P("r-det") +
                             " head=" + first_ + " branch= detached\n" + P("r-feature") +
                             " head=" + head_ + " branch=feature\n");
  // From a linked worktree the same set comes back.
  auto from_linked = ListWorktrees(Context::Background(), P("r-feature"));
  ASSERT_TRUE(from_linked.has_value()) << from_linked.error().Message();
  EXPECT_EQ(Show(*from_linked), Show(*list));
}

// After detaching the main worktree, its entry reports the first commit with no branch and the
// detached mark.
TEST_F(RepoTest, CanonicalWorktreeDetached) {
  ASSERT_EQ(Sh("git -C '" + P("r") + "' checkout -q --detach HEAD~1"), 0);
  auto list = ListWorktrees(Context::Background(), P("r"));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(Show({list->front()}), P("r") + " head=" + first_ + " branch= detached\n");
}

TEST_F(RepoTest, ResolveSharesRepoKeyAcrossWorktrees) {
  auto main_wt = Resolve(Context::Background(), P("r/sub"));
  auto linked = Resolve(Context::Background(), P("r-feature/sub/"));
  ASSERT_TRUE(main_wt.has_value()) << main_wt.error().Message();
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  // Every worktree of one repository maps to the main worktree's .git directory.
  EXPECT_EQ(main_wt->RepoKey, P("r/.git"));
  EXPECT_EQ(main_wt->WorktreeRoot, P("r"));
  EXPECT_EQ(linked->RepoKey, P("r/.git"));
  EXPECT_EQ(linked->WorktreeRoot, P("r-feature"));

  auto common = GitCommonDir(Context::Background(), P("r-det"));
  ASSERT_TRUE(common.has_value()) << common.error().Message();
  EXPECT_EQ(*common, P("r/.git"));
}

// Covers a directory outside any repository, a deleted worktree and a context cancelled before the
// call.
TEST_F(RepoTest, NotAWorktree) {
  testutil::TempDir plain;
  auto list = ListWorktrees(Context::Background(), plain.path());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(),
            "git rev-parse --show-toplevel: fatal: not a git repository (or any of the parent "
            "directories): .git");

  // A worktree whose directory is gone fails at git's own change of directory.
  auto gone = Resolve(Context::Background(), P("r-gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "git rev-parse --show-toplevel: fatal: cannot change to '" +
                                        P("r-gone") + "': No such file or directory");

  // A context cancelled before the call fails with its reason rather than any git output.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto canceled = WorktreeRoot(ctx, P("r"));
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().Message(), "git rev-parse --show-toplevel: context canceled");
}

struct BlankCase {
  const char* name;
  int fn;  // 0 WorktreeRoot, 1 GitCommonDir, 2 ListWorktrees, 3 Resolve
  const char* in;
  const char* want;
};
void PrintTo(const BlankCase& c, std::ostream* os) { *os << c.name; }
class BlankTest : public testing::TestWithParam<BlankCase> {};
// Each function fails before running git, so error() is always present and only the message is
// compared.
TEST_P(BlankTest, Rejected) {
  const auto& c = GetParam();
  const Context bg = Context::Background();
  std::string msg;
  switch (c.fn) {
    case 0:
      msg = WorktreeRoot(bg, c.in).error().Message();
      break;
    case 1:
      msg = GitCommonDir(bg, c.in).error().Message();
      break;
    case 2:
      msg = ListWorktrees(bg, c.in).error().Message();
      break;
    case 3:
      msg = Resolve(bg, c.in).error().Message();
      break;
  }
  EXPECT_EQ(msg, c.want);
}
INSTANTIATE_TEST_SUITE_P(
    GitRepo, BlankTest,
    testing::Values(BlankCase{"worktree_root_empty", 0, "", "path missing"},
                    BlankCase{"worktree_root_blank", 0, " \t\n", "path missing"},
                    BlankCase{"common_dir_blank", 1, "  ", "worktreeRoot missing"},
                    BlankCase{"list_empty", 2, "", "repoRoot missing"},
                    BlankCase{"resolve_blank", 3, " ", "path missing"}),
    [](const auto& i) { return std::string(i.param.name); });

// A stand-in `git` first in PATH, to reach the failure paths a real git rarely takes. It
// answers by the FAKE_GIT variable; the previous environment is restored afterwards.
class FakeGitTest : public testing::Test {
 protected:
  // The script drops -C and its directory, then matches "$FAKE_GIT:args": --show-toplevel answers
  // in every mode, since its pattern comes first, while other queries exit 3 or hang under silent
  // or hang.
  void SetUp() override {
    dir_.Write("bin/git",
               "#!/bin/bash\n"
               "shift 2\n"
               "case \"$FAKE_GIT:$*\" in\n"
               "  *:'rev-parse --show-toplevel') echo '  /x/y/../top  ' ;;\n"
               "  silent:*) exit 3 ;;\n"
               "  hang:*) exec sleep 60 ;;\n"
               "  *:'worktree list --porcelain') echo 'boom' >&2; exit 1 ;;\n"
               "  *:'rev-parse --git-common-dir') echo 'git/../.git/' ;;\n"
               "  *) echo \"unexpected $*\" >&2; exit 2 ;;\n"
               "esac\n");
    ASSERT_EQ(Sh("chmod +x '" + dir_.Path("bin/git") + "'"), 0);
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as empty and restored as such.
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.Path("bin") + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_GIT");
  }
  testutil::TempDir dir_;
  std::string old_path_;
};

TEST_F(FakeGitTest, AnswersTrimmedAndCleaned) {
  auto top = WorktreeRoot(Context::Background(), "/anywhere");
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  // The padded, uncleaned answer "  /x/y/../top  " comes back trimmed and cleaned.
  EXPECT_EQ(*top, "/x/top");
  auto common = GitCommonDir(Context::Background(), "/w");
  ASSERT_TRUE(common.has_value()) << common.error().Message();
  EXPECT_EQ(*common, "/w/.git");
}

TEST_F(FakeGitTest, FailingListDegradesToCanonicalRoot) {
  auto list = ListWorktrees(Context::Background(), "/anywhere");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // The listing fails with "boom", so only the canonical root returns, with no metadata queried.
  EXPECT_EQ(Show(*list), "/x/top head= branch=\n");
}

TEST_F(FakeGitTest, EmptyStderrUsesExitStatus) {
  ::setenv("FAKE_GIT", "silent", 1);
  auto common = GitCommonDir(Context::Background(), "/w");
  ASSERT_FALSE(common.has_value());
  // silent mode exits 3 with nothing on standard error, so the exit status text is the message.
  EXPECT_EQ(common.error().Message(), "git rev-parse --git-common-dir: exit status 3");
}

TEST_F(FakeGitTest, HangingGitIsKilledAtTheDeadline) {
  ::setenv("FAKE_GIT", "hang", 1);
  // The 200 ms deadline, well under the 3 s query limit, ends the 60 s sleep.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto common = GitCommonDir(ctx, "/w");
  cancel();
  ASSERT_FALSE(common.has_value());
  EXPECT_EQ(common.error().Message(), "git rev-parse --git-common-dir: context deadline exceeded");
}

}  // namespace
}  // namespace vantor::gitrepo
