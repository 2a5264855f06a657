/*
 * Tests the run-directory helpers against real files in a temporary directory: path confinement,
 * capped and UTF-8-safe tails, listing filters, refusal of links and special files, SSE framing,
 * change-only polling, backward chunks and search. Most are table-driven parameterized suites
 * whose case names become test names, so each row reads as the behaviour it pins down.
 */
#include "web/logs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "base/fs.h"
#include "base/testutil.h"
#include "runner/run_dir.h"

namespace vantor::web {
namespace {

struct JoinCase {
  const char* name;
  const char* root;
  const char* file;
  const char* want;  // joined path, or the error text prefixed with "!"
};
class SafeJoin : public ::testing::TestWithParam<JoinCase> {};
// The joined path or "!" plus the error is compared as one string, so a single table holds both
// outcomes.
TEST_P(SafeJoin, ConfinesToRoot) {
  auto got = safeJoin(GetParam().root, GetParam().file);
  std::string text = got ? *got : "!" + got.error().Message();
  EXPECT_EQ(text, GetParam().want);
}
// "encoded_dots_stay_literal" shows safeJoin does no percent-decoding, so "%2e%2e" is an ordinary
// name; "absolute_dotdot_folds_at_root" shows cleaning folds "/../x" to "/x" before the leading
// slash is dropped, so it lands inside root instead of escaping.
INSTANTIATE_TEST_SUITE_P(
    Logs, SafeJoin,
    ::testing::Values(JoinCase{"plain", "/r", "a.log", "/r/a.log"},
                      JoinCase{"nested", "/r", "sub/a.log", "/r/sub/a.log"},
                      JoinCase{"inner_dotdot", "/r", "a/../b.log", "/r/b.log"},
                      JoinCase{"absolute_is_relative", "/r", "/etc/passwd", "/r/etc/passwd"},
                      JoinCase{"climbs_out", "/r", "../x", "!escape"},
                      JoinCase{"climbs_out_nested", "/r", "a/../../x", "!escape"},
                      JoinCase{"only_dotdot", "/r", "..", "!escape"},
                      JoinCase{"encoded_dots_stay_literal", "/r", "%2e%2e/x", "/r/%2e%2e/x"},
                      JoinCase{"absolute_dotdot_folds_at_root", "/r", "/../x", "/r/x"},
                      JoinCase{"empty_name", "/r", "", "!missing"},
                      JoinCase{"empty_root", "", "a", "!missing"}),
    [](const auto& i) { return std::string(i.param.name); });

struct TailCase {
  const char* name;
  int64_t offset;
  int64_t max_bytes;
  const char* text;
  int64_t want_offset;
  int64_t want_next;
  bool truncated;
  bool eof;
};
class ReadLogTail : public ::testing::TestWithParam<TailCase> {};
// Every case reads the same 12-byte file, so the table's offsets are positions in "hello world\n".
TEST_P(ReadLogTail, Offsets) {
  testutil::TempDir dir;
  std::string path = dir.Write("out.log", "hello world\n");  // 12 bytes
  const auto& c = GetParam();
  auto got = readLogTail(path, "out.log", c.offset, c.max_bytes);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->File, "out.log");
  EXPECT_EQ(got->Text, c.text);
  EXPECT_EQ(got->Offset, c.want_offset);
  EXPECT_EQ(got->NextOffset, c.want_next);
  EXPECT_EQ(got->Truncated, c.truncated);
  EXPECT_EQ(got->Eof, c.eof);
}
// "beyond_size" asks for offset 50, past 12, so it restarts at 0 with truncated set; "capped"
// reads 5 of 12 bytes and is not at eof; "capped_last_piece" wants min(2, 5) = 2 bytes, which does
// not fill the cap, so no UTF-8 trim applies.
INSTANTIATE_TEST_SUITE_P(
    Logs, ReadLogTail,
    ::testing::Values(
        TailCase{"from_start", 0, kMaxLogReadBytes, "hello world\n", 0, 12, false, true},
        TailCase{"from_middle", 6, kMaxLogReadBytes, "world\n", 6, 12, false, true},
        TailCase{"at_size", 12, kMaxLogReadBytes, "", 12, 12, false, true},
        TailCase{"beyond_size", 50, kMaxLogReadBytes, "hello world\n", 0, 12, true, true},
        TailCase{"capped", 0, 5, "hello", 0, 5, false, false},
        TailCase{"capped_last_piece", 10, 5, "d\n", 10, 12, false, true}),
    [](const auto& i) { return std::string(i.param.name); });

// The file is 5 bytes and a cap of 3 stops after é's lead byte 0xC3, so the read falls back to 2
// bytes; Truncated is false, so the JSON has no truncated key at all.
TEST(Logs, CappedReadDoesNotSplitACharacter) {
  testutil::TempDir dir;
  std::string path = dir.Write("u.log", "ab\xc3\xa9z");  // "abéz"
  auto got = readLogTail(path, "u.log", 0, 3);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text, "ab");
  EXPECT_EQ(got->NextOffset, 2);
  EXPECT_FALSE(got->Eof);
  EXPECT_EQ(base::EncodeJson(ToJson(*got)),
            R"({"file":"u.log","offset":0,"nextOffset":2,"text":"ab","eof":false})");
}

// A missing path must fail with an error for which IsNotExist holds, which is what callers test
// for.
TEST(Logs, MissingFileIsNotExist) {
  testutil::TempDir dir;
  auto got = readLogTail(dir.Path("nope.log"), "nope.log", 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsNotExist());
}

// Beside two regular files the run directory gets a subdirectory, a link to a.log and one entry of
// each special kind, none of which may be listed.
TEST(Logs, ListLogFilesKeepsOnlyRegularFiles) {
  testutil::TempDir dir;
  dir.Write("run/b.log", "bb");
  dir.Write("run/a.log", "a");
  dir.Mkdir("run/sub");
  ASSERT_TRUE(base::fs::Symlink("a.log", dir.Path("run/c.log")).has_value());
  for (const char* kind : testutil::kSpecialKinds) {
    ASSERT_TRUE(testutil::MakeSpecial(dir.Path("run/") + kind, kind)) << kind;
  }
  auto got = listLogFiles(dir.Path("run"));
  ASSERT_TRUE(got.has_value());
  // Only a.log and b.log remain, sorted by name, with sizes taken from the files.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "a.log");
  EXPECT_EQ((*got)[0].Size, 1);
  EXPECT_EQ((*got)[1].Name, "b.log");

  // The run's login env files hold env values unmasked: neither listed nor served.
  for (const auto& name : {runner::RunDir::LoginEnvName(), runner::RunDir::LoginEnvName(2),
                           runner::RunDir::LoginEnvName() + ".tmp-1-0"}) {
    dir.Write("run/" + name, "builtin export SECRET_X='s'\n");
    // Each name is refused both directly and through a path that cleans back to it, and the
    // listing afterwards still holds two files.
    EXPECT_FALSE(openLogFile(dir.Path("run"), name).has_value()) << name;
    EXPECT_FALSE(openLogFile(dir.Path("run"), "./sub/../" + name).has_value()) << name;
  }
  got = listLogFiles(dir.Path("run"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);

  // A missing directory lists as empty, while an empty directory path is the "logDir missing"
  // error.
  auto missing = listLogFiles(dir.Path("nope"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(listLogFiles("").error().Message(), "logDir missing");
}

// Names inside a run directory that must not be opened: every special kind, a link to a file
// outside, a link to a regular file beside it, and a path through a linked directory.
std::vector<std::string> UnservableKinds() {
  std::vector<std::string> kinds(std::begin(testutil::kSpecialKinds),
                                 std::end(testutil::kSpecialKinds));
  for (const char* k : {"outlink", "inlink", "dirlink"}) kinds.push_back(k);
  return kinds;
}

// Creates `kind` as run/<kind>.log (or run/<kind>/x.log for "dirlink"); returns the name to ask.
std::string MakeUnservable(const testutil::TempDir& dir, const std::string& kind) {
  // The links are made under run/ pointing outside, sideways and as a directory part; any other
  // kind is made through MakeSpecial.
  std::string run = dir.Path("run");
  std::string name = kind + ".log";
  if (kind == "outlink") {
    dir.Write("secret.txt", "secret");
    EXPECT_TRUE(base::fs::Symlink(dir.Path("secret.txt"), run + "/" + name).has_value());
  } else if (kind == "inlink") {
    // "inlink" points at plain.log, which the test also writes as an ordinary file, so refusing it
    // shows the link itself is what is rejected.
    EXPECT_TRUE(base::fs::Symlink("plain.log", run + "/" + name).has_value());
  } else if (kind == "dirlink") {
    dir.Write("outside/x.log", "secret");
    EXPECT_TRUE(base::fs::Symlink(dir.Path("outside"), run + "/" + kind).has_value());
    // For "dirlink" the asked name passes through the linked directory, so only a middle part of
    // the path is a link.
    name = kind + "/x.log";
  } else {
    EXPECT_TRUE(testutil::MakeSpecial(run + "/" + name, kind));
  }
  return name;
}

class OpenLogFile : public ::testing::TestWithParam<std::string> {};
// Each unservable name must fail to open, and a stream following it must get no log_append and no
// listing entry naming it; plain and nested files must still open afterwards, showing the refusals
// are specific.
TEST_P(OpenLogFile, RefusesAnythingButARegularFileAtOnce) {
  testutil::TempDir dir;
  dir.Write("run/plain.log", "ok");
  dir.Write("run/sub/nested.log", "nested");
  std::string name = MakeUnservable(dir, GetParam());
  auto got = openLogFile(dir.Path("run"), name);
  EXPECT_FALSE(got.has_value()) << name;
  StreamState st;
  st.file = name;
  // A plain unservable name is absent from the listing, so pollStreamView never opens it;
  // "dirlink/x.log" holds a slash, so it is opened on every poll and fails at the link part.
  auto polled = pollStream(st, taskrecord::TaskRecord{}, dir.Path("run"));
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->find("log_append"), std::string::npos);
  EXPECT_EQ(polled->find(GetParam()), std::string::npos) << "listed: " << *polled;

  auto plain = openLogFile(dir.Path("run"), "plain.log");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(readLogTail(plain->Get(), "plain.log", 0)->Text, "ok");
  auto nested = openLogFile(dir.Path("run"), "sub/nested.log");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(readLogTail(nested->Get(), "sub/nested.log", 0)->Text, "nested");
}
INSTANTIATE_TEST_SUITE_P(Logs, OpenLogFile, ::testing::ValuesIn(UnservableKinds()),
                         [](const auto& i) { return i.param; });

// Three events: a named one, an unnamed one whose payload splits into two data lines, and one with
// an empty payload that still gets a single "data: " line.
TEST(Logs, SSEEventFraming) {
  std::string out;
  writeSSEEvent(out, "task_state", "{}");
  writeSSEEvent(out, "", "a\nb");
  writeSSEEvent(out, "x", "");
  EXPECT_EQ(out, "event: task_state\ndata: {}\n\ndata: a\ndata: b\n\nevent: x\ndata: \n\n");
}

TEST(Logs, PollStreamSendsOnlyChanges) {
  testutil::TempDir dir;
  std::string run = dir.Mkdir("run");
  taskrecord::TaskRecord task;
  task.Key = "w:p:t";
  task.Name = "t";
  StreamState st;
  st.file = "out.log";

  // StreamState has seen nothing yet, so the first poll sends task_state and an empty log_files;
  // out.log does not exist, so nothing is read.
  auto first = pollStream(st, task, run);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first,
            "event: task_state\ndata: "
            R"({"key":"w:p:t","name":"t","running":false,"sourcePath":"","version":""})"
            "\n\nevent: log_files\ndata: []\n\n: ping\n\n");

  // Nothing changed, so only the ping is sent.
  auto quiet = pollStream(st, task, run);
  EXPECT_EQ(*quiet, ": ping\n\n");

  // Writing six bytes changes the listing and makes size 6 differ from offset 0, giving log_files
  // and a log_append from 0 to 6, but no task_state.
  dir.Write("run/out.log", "line1\n");
  auto grown = pollStream(st, task, run);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->find("event: task_state"), std::string::npos);
  EXPECT_NE(grown->find("event: log_files"), std::string::npos);
  EXPECT_NE(
      grown->find("event: log_append\ndata: "
                  R"({"file":"out.log","offset":0,"nextOffset":6,"text":"line1\n","eof":true})"),
      std::string::npos);
  EXPECT_EQ(st.offset, 6);

  // A status change sends task_state again; out.log's size equals the offset 6, so no read is
  // made.
  task.Status = "running";
  auto changed = pollStream(st, task, run);
  EXPECT_NE(changed->find("event: task_state"), std::string::npos);
  EXPECT_EQ(changed->find("log_append"), std::string::npos);

  // An absent task is an error, not an empty poll.
  EXPECT_EQ(pollStream(st, std::nullopt, run).error().Message(), "task not found");
}

// With an empty log directory the listing is skipped and encodes as [], and no file is read.
TEST(Logs, PollStreamWithoutLogDirSendsEmptyListingAndNoAppend) {
  StreamState st;
  st.file = "out.log";
  taskrecord::TaskRecord task;
  task.Key = "k";
  auto first = pollStream(st, task, "");
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("event: log_files\ndata: []\n\n"), std::string::npos);
  EXPECT_EQ(first->find("log_append"), std::string::npos);
}

// "../secret.log" holds a slash, so a read is tried on every poll, but safeJoin rejects it as
// escaping and nothing from outside run is sent.
TEST(Logs, PollStreamSkipsEscapingFile) {
  testutil::TempDir dir;
  dir.Write("secret.log", "x");
  std::string run = dir.Mkdir("run");
  StreamState st;
  st.file = "../secret.log";
  auto first = pollStream(st, taskrecord::TaskRecord{}, run);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->find("log_append"), std::string::npos);
}

struct ChunkCase {
  const char* name;
  const char* file;
  int64_t before;
  int64_t bytes;
  const char* text;
  int64_t want_start;
  bool eof;
};
class ChunkBefore : public ::testing::TestWithParam<ChunkCase> {};
// NextOffset is checked as start plus the text's length, so every case also pins the chunk's end.
TEST_P(ChunkBefore, StartsOnALine) {
  testutil::TempDir dir;
  const auto& c = GetParam();
  auto fd = base::fs::OpenRegular(dir.Write("a.log", c.file));
  ASSERT_TRUE(fd.has_value());
  auto got = readLogChunkBefore(fd->Get(), "a.log", c.before, c.bytes);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Text, c.text);
  EXPECT_EQ(got->Offset, c.want_start);
  EXPECT_EQ(got->NextOffset, c.want_start + static_cast<int64_t>(std::string(c.text).size()));
  EXPECT_EQ(got->Eof, c.eof);
}
// "before_inside_a_line" reads bytes 3 to 9, "\ntwo\nth"; byte 2 is 'e', so the text through the
// first newline is dropped and start becomes 4, with eof false since 10 < 14.
// "last_line_unterminated" reads "e\ntwo" from 2 and keeps "two" from 4. "before_zero" gives an
// empty chunk whose eof is false because 0 < 4.
INSTANTIATE_TEST_SUITE_P(
    Logs, ChunkBefore,
    ::testing::Values(
        // "one\ntwo\nthree\n" is 14 bytes; lines start at 0, 4 and 8.
        ChunkCase{"whole_file", "one\ntwo\nthree\n", 14, 100, "one\ntwo\nthree\n", 0, true},
        ChunkCase{"cut_mid_line_drops_the_part", "one\ntwo\nthree\n", 14, 8, "three\n", 8, true},
        ChunkCase{"cut_exactly_on_a_line", "one\ntwo\nthree\n", 14, 10, "two\nthree\n", 4, true},
        ChunkCase{"before_inside_a_line", "one\ntwo\nthree\n", 10, 7, "two\nth", 4, false},
        ChunkCase{"before_beyond_size", "one\ntwo\n", 99, 4, "two\n", 4, true},
        ChunkCase{"before_zero", "one\n", 0, 10, "", 0, false},
        ChunkCase{"no_line_break_keeps_the_piece", "abcdefghij", 10, 4, "ghij", 6, true},
        ChunkCase{"last_line_unterminated", "one\ntwo", 7, 5, "two", 4, true}),
    [](const auto& i) { return std::string(i.param.name); });

struct SearchCase {
  const char* name;
  std::string file;
  const char* query;
  int64_t from;
  size_t limit;
  std::vector<std::tuple<int64_t, int64_t, std::string>> want;  // offset, line, text
  bool truncated;
};
// One line of n 'x' bytes, n + 1 bytes with its newline.
std::string Filler(size_t n) { return std::string(n, 'x') + "\n"; }
class SearchLog : public ::testing::TestWithParam<SearchCase> {};
TEST_P(SearchLog, Matches) {
  testutil::TempDir dir;
  const auto& c = GetParam();
  auto fd = base::fs::OpenRegular(dir.Write("a.log", c.file));
  ASSERT_TRUE(fd.has_value());
  auto got = searchLog(fd->Get(), c.query, c.from, c.limit);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::tuple<int64_t, int64_t, std::string>> seen;
  for (const auto& m : got->Matches) seen.emplace_back(m.Offset, m.Line, m.Text);
  EXPECT_EQ(seen, c.want);
  EXPECT_EQ(got->Truncated, c.truncated);
  // Size must be the whole file's size in every case, even when the search stops early.
  EXPECT_EQ(got->Size, static_cast<int64_t>(c.file.size()));
}
// "from_skips_earlier_lines" with from 1 drops the line at 0 and keeps those at 2 and 4;
// "limit_then_truncated" finds a third match past limit 2; "first_and_unterminated_last_line"
// finds its third line only in the final leftover scan; "empty_file" never enters the read loop
// and reports Size 0.
INSTANTIATE_TEST_SUITE_P(
    Logs, SearchLog,
    ::testing::Values(
        SearchCase{
            "case_folded", "a\nHello World\nb\n", "wORLD", 0, 10, {{2, 2, "Hello World"}}, false},
        SearchCase{"one_match_per_line",
                   "ab ab ab\nab\n",
                   "ab",
                   0,
                   10,
                   {{0, 1, "ab ab ab"}, {9, 2, "ab"}},
                   false},
        SearchCase{"first_and_unterminated_last_line",
                   "needle\nx\nneedle",
                   "needle",
                   0,
                   10,
                   {{0, 1, "needle"}, {9, 3, "needle"}},
                   false},
        SearchCase{
            "limit_then_truncated", "k\nk\nk\n", "k", 0, 2, {{0, 1, "k"}, {2, 2, "k"}}, true},
        SearchCase{"limit_met_exactly_is_not_truncated",
                   "k\nk\n",
                   "k",
                   0,
                   2,
                   {{0, 1, "k"}, {2, 2, "k"}},
                   false},
        SearchCase{
            "from_skips_earlier_lines", "k\nk\nk\n", "k", 1, 10, {{2, 2, "k"}, {4, 3, "k"}}, false},
        // A line across the 256 KiB read boundary is found whole, with the right number.
        SearchCase{"line_across_read_boundary",
                   Filler(262140) + "xx boundary hit\n",
                   "boundary",
                   0,
                   10,
                   {{262141, 2, "xx boundary hit"}},
                   false},
        SearchCase{"no_match", "abc\n", "abd", 0, 10, {}, false},
        SearchCase{"empty_file", "", "a", 0, 10, {}, false}),
    [](const auto& i) { return std::string(i.param.name); });

// A 5004-byte line matched by the upper-case query "HIT" must come back cut to exactly
// kMaxMatchText bytes.
TEST(Logs, SearchCutsLongMatchLines) {
  testutil::TempDir dir;
  auto fd = base::fs::OpenRegular(dir.Write("a.log", "hit" + std::string(5000, 'y') + "\n"));
  ASSERT_TRUE(fd.has_value());
  auto got = searchLog(fd->Get(), "HIT", 0, 10);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Matches.size(), 1u);
  EXPECT_EQ(got->Matches[0].Text.size(), kMaxMatchText);
}

}  // namespace
}  // namespace vantor::web
