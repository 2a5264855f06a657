#include "runner/retention.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testutil.h"
#include "runner/run_dir.h"
#include "runner/test_helpers.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;

std::string RunID(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "20260101-1200%02d.%09d", i / 10, i);
  return buf;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = fs::ReadDir(dir).value_or(std::vector<fs::DirEntry>{});
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The newest runs stay up to the count and the size; the run latest names and the runs the caller
// protects stay whatever their age; links and foreign directories are never touched.
TEST(Retention, KeepsTheNewestAndWhatIsInUse) {
  testutil::TempDir d;
  for (int i = 0; i < 30; ++i) d.Write("web/" + RunID(i) + "/p.stdout.log", std::string(100, 'x'));
  TaskLogDir(d.Path("web")).MarkLatest(RunID(3));
  d.Write("web/notes/keep.txt", "mine");
  d.Write("elsewhere/" + RunID(50) + "/x", "x");
  ASSERT_TRUE(fs::Symlink(d.Path("elsewhere/" + RunID(50)), d.Path("web/" + RunID(99))));

  EXPECT_EQ(pruneRunDirs(d.Path("web"), {5, 1 << 20}, {RunID(1)}), 23u);
  std::vector<std::string> want = {RunID(1), RunID(3)};
  for (int i = 25; i < 30; ++i) want.push_back(RunID(i));
  want.push_back(RunID(99));
  for (const char* extra : {"latest", "latest.txt", "notes"}) want.push_back(extra);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(d.Path("web")), want);
  EXPECT_TRUE(fs::Exists(d.Path("elsewhere/" + RunID(50) + "/x")));

  // The size cap: 100 bytes a run, 250 bytes allowed: the two newest (and latest) stay; the run
  // protected before is no longer protected.
  EXPECT_EQ(pruneRunDirs(d.Path("web"), {20, 250}, {}), 4u);
  EXPECT_FALSE(fs::Exists(d.Path("web/" + RunID(27))));
  EXPECT_FALSE(fs::Exists(d.Path("web/" + RunID(1))));
  EXPECT_TRUE(fs::Exists(d.Path("web/" + RunID(28))));
  EXPECT_TRUE(fs::Exists(d.Path("web/" + RunID(3))));  // latest
}

// Restarts keep exactly the newest N runs, the running one among them.
TEST(Retention, RestartsKeepTheNewestRuns) {
  testutil::TempDir d;
  testing::FakeLoader loader;
  Manager m(loader.Loader());
  m.SetRetention({3, 1 << 30});
  auto t = testing::MakeTask(d.path(), "svc");
  t.Processes = {testing::Proc("p", "sleep 330; true")};
  loader.Set(t);
  ASSERT_TRUE(m.UpsertTaskWithDefaults("", "proj", &t, {}));
  std::vector<std::string> runs;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(m.Restart(base::Context::Background(), "svc"));
    runs.push_back(m.SnapshotTask("svc")->RunID);
  }
  auto count_runs = [&] {
    size_t n = 0;
    for (const auto& name : Names(d.Path("logs/svc"))) n += looksLikeRunID(name);
    return n;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return count_runs() == 3; }));
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(fs::IsDir(d.Path("logs/svc/" + runs[i]))) << i;
  m.SetRetention({1, 1 << 30});
  EXPECT_EQ(m.PruneAllRuns(), 2u);
  EXPECT_TRUE(fs::IsDir(d.Path("logs/svc/" + runs[5])));
  m.StopAll(base::Context::Background());
}

}  // namespace
}  // namespace vantor::runner
