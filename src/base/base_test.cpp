/*
 * Tests the base library: error wrapping and codes, Go-style quoting, Unicode-aware trimming,
 * UTF-8 repair, RFC 3339 parsing and formatting, file reads with size caps and link checks,
 * containment of resolved paths, plain-name validation and the exception-catching thread runner.
 * Expected messages are compared exactly, so they pin down the wording callers and logs see.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <stdexcept>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "base/timefmt.h"

namespace vantor::base {
namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  Error root = Error::Errno("open /x", ENOENT);
  EXPECT_EQ(root.Message(), "open /x: no such file or directory");
  Error wrapped = Error::Wrap(root, "load project");
  EXPECT_EQ(wrapped.Message(), "load project: open /x: no such file or directory");
  // IsNotExist looks through the wrap to the ENOENT code carried by the cause.
  EXPECT_TRUE(wrapped.IsNotExist());
  EXPECT_FALSE(Error::New("plain").IsNotExist());
  EXPECT_TRUE(Error().Empty());
}

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};
// Makes gtest print the case name instead of raw bytes when a case fails.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
class QuoteTest : public testing::TestWithParam<QuoteCase> {};
TEST_P(QuoteTest, GoStyle) { EXPECT_EQ(Quote(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Strings, QuoteTest,
                         testing::Values(QuoteCase{"plain", "Standalone", "\"Standalone\""},
                                         QuoteCase{"escapes", "a\"b\\c\n\t",
                                                   "\"a\\\"b\\\\c\\n\\t\""},
                                         QuoteCase{"control", std::string("\x01", 1), "\"\\x01\""},
                                         QuoteCase{"utf8_kept", "h\xC3\xA9", "\"h\xC3\xA9\""},
                                         QuoteCase{"invalid_byte", "\xff", "\"\\xff\""},
                                         QuoteCase{"line_sep", "\xE2\x80\xA8", "\"\\u2028\""}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Strings, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  // Multi-byte UTF-8 space characters are trimmed too, while an invalid byte is kept and only the
  // ASCII space after it is removed.
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(Strings, ToValidUtf8ReplacesEachBadByte) {
  // Each invalid byte becomes its own replacement character, so two bad bytes give two.
  EXPECT_EQ(ToValidUtf8("a\xff\xfe"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("ok"), "ok");
}

TEST(Time, Rfc3339RoundTrip) {
  auto t = ParseRFC3339("2026-03-04T05:06:07.120000000Z");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction are dropped: .120000000 prints as .12.
  EXPECT_EQ(FormatRFC3339NanoUTC(*t), "2026-03-04T05:06:07.12Z");
  EXPECT_EQ(FormatRFC3339UTC(*t), "2026-03-04T05:06:07Z");
  auto off = ParseRFC3339("2026-03-04T06:06:07+01:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(FormatRFC3339UTC(*off), "2026-03-04T05:06:07Z");
  // A space in place of the T separator is rejected.
  EXPECT_FALSE(ParseRFC3339("2026-03-04 05:06:07Z"));
  EXPECT_FALSE(ParseRFC3339("garbage"));
}

TEST(Time, Rfc3339CalendarEdges) {
  struct Case {
    const char* in;
    const char* utc;
  };
  const Case cases[] = {
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},       // leap day
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},       // before the epoch
      {"2025-02-30T00:00:00Z", "2025-03-02T00:00:00Z"},       // rolls over like timegm
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},  // offset crosses the year
      {"2000-01-01T00:15:00+00:30", "1999-12-31T23:45:00Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339UTC(*t), c.utc) << c.in;
  }
}

TEST(Fs, AtomicWriteAndReadErrors) {
  testutil::TempDir dir;
  std::string p = dir.Path("a/b/state.json");
  ASSERT_TRUE(fs::MkdirAll(dir.Path("a/b")));
  ASSERT_TRUE(fs::WriteFileAtomic(p, "{}"));
  EXPECT_EQ(*fs::ReadFile(p), "{}");
  auto entries = fs::ReadDir(dir.Path("a/b"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary file left behind
  auto missing = fs::ReadFile(dir.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.Path("nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());
}

class NonRegularRead : public testing::TestWithParam<const char*> {};
TEST_P(NonRegularRead, FailsAtOnceNamingThePath) {
  testutil::TempDir dir;
  std::string p = dir.Path("f");
  // MakeSpecial creates each kind listed in kSpecialKinds at the path; reading it must fail at
  // once with an error naming the path.
  ASSERT_TRUE(testutil::MakeSpecial(p, GetParam()));
  auto r = fs::ReadFile(p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(p), std::string::npos) << r.error().Message();
}
INSTANTIATE_TEST_SUITE_P(Fs, NonRegularRead, testing::ValuesIn(testutil::kSpecialKinds));

TEST(Fs, ReadCapsAndLinksInsideDirectories) {
  testutil::TempDir dir;
  std::string p = dir.Write("big", std::string(100, 'x'));
  // A cap of 10 on a 100-byte file fails with file_too_large, while a cap equal to the size
  // succeeds.
  auto big = fs::ReadFile(p, 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + p + ": file too large");
  EXPECT_TRUE(big.error().Is(std::errc::file_too_large));
  EXPECT_EQ(*fs::ReadFile(p, 100), std::string(100, 'x'));

  ASSERT_EQ(::symlink(p.c_str(), dir.Path("link").c_str()), 0);
  EXPECT_TRUE(fs::OpenRegular(dir.Path("link")));
  // With false the final symlink is not followed, so opening the link fails.
  EXPECT_FALSE(fs::OpenRegular(dir.Path("link"), false));
  auto d = OpenFile(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(d);
  EXPECT_TRUE(fs::OpenRegularAt(d->Get(), "big", "big"));
  // OpenRegularAt does not follow a final link and reports the loop under the display name passed
  // as the third argument.
  auto via_link = fs::OpenRegularAt(d->Get(), "link", "link");
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().Message(), "open link: too many levels of symbolic links");
}

// Paths a checkout may name: where each really leads once links are followed, and whether a
// file there may be opened as one inside the project.
TEST(Fs, ResolveAndOpenInside) {
  testutil::TempDir dir;
  std::string root = dir.Path("p");
  std::string outside = dir.Write("notes.txt", "STOP");
  dir.Write("p/ctl/stop", "STOP");
  ASSERT_TRUE(fs::Symlink(outside, dir.Path("p/ctl/link")));
  ASSERT_TRUE(fs::Symlink(dir.path(), dir.Path("p/up")));
  ASSERT_TRUE(fs::Symlink(dir.Path("gone"), dir.Path("p/dangling")));
  ASSERT_TRUE(fs::MkdirAll(dir.Path("p/sub")));
  struct Row {
    const char* path;  // relative to the project
    bool inside;
  };
  // ctl/new/deeper need not exist; up/p/ctl/stop leaves the root and re-enters it, so it counts as
  // inside; missing/../../notes.txt climbs above the root through a directory that does not exist.
  for (auto [rel, inside] :
       {Row{"ctl/stop", true}, Row{"ctl/new/deeper", true}, Row{"ctl/link", false},
        Row{"up/notes.txt", false}, Row{"up/p/ctl/stop", true}, Row{"../notes.txt", false},
        Row{"sub/../ctl/stop", true}, Row{"dangling/x", false},
        Row{"missing/../../notes.txt", false}}) {
    EXPECT_EQ(fs::ResolvesInside(root + "/" + rel, {root}), inside) << rel;
  }
  // With no allowed roots nothing is inside; an empty entry in the list does not stop a later root
  // from matching.
  EXPECT_FALSE(fs::ResolvesInside(root + "/ctl/stop", {}));
  EXPECT_TRUE(fs::ResolvesInside(outside, {"", root, dir.path()}));
  EXPECT_TRUE(fs::IsWithin("/a/b", "/a"));
  EXPECT_TRUE(fs::IsWithin("/a", "/a"));
  // IsWithin compares whole path components, so /ab is not within /a, but everything is within /.
  EXPECT_FALSE(fs::IsWithin("/ab", "/a"));
  EXPECT_TRUE(fs::IsWithin("/ab", "/"));

  EXPECT_TRUE(fs::OpenRegularInside(root + "/ctl/stop", {root}));
  auto via_link = fs::OpenRegularInside(root + "/ctl/link", {root});
  ASSERT_FALSE(via_link);
  // A final-component link that leads outside fails with the symlink-loop code.
  EXPECT_TRUE(via_link.error().Is(std::errc::too_many_symbolic_link_levels));
  // A link on the way, not at the end: the kernel's name for the file gives it away.
  auto through_dir = fs::OpenRegularInside(root + "/up/notes.txt", {root}, O_WRONLY);
  ASSERT_FALSE(through_dir);
  EXPECT_EQ(through_dir.error().Message(),
            "open " + root + "/up/notes.txt: outside the allowed directories");
  EXPECT_TRUE(through_dir.error().Is(std::errc::operation_not_permitted));
  EXPECT_FALSE(fs::OpenRegularInside(root + "/sub", {root}));  // not a regular file
  // The refused write-open left the outside file unchanged.
  EXPECT_EQ(*fs::ReadFile(outside), "STOP");
}

TEST(Paths, PlainNames) {
  for (std::string_view ok :
       {std::string_view("web"), std::string_view("a b"), std::string_view("v1.2"),
        std::string_view("..."), std::string_view("名前")}) {
    EXPECT_TRUE(path::IsPlainName(ok)) << ok;
  }
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("../x"), std::string_view("a\\b"),
        std::string_view("a\nb"), std::string_view("\x7f"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(path::IsPlainName(bad)) << bad;
  }
  auto st = path::CheckPlainName("task.name", "../x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "task.name \"../x\": a name may not contain \"/\", \"\\\" or control characters, "
            "nor be \".\" or \"..\"");
}

// A thread body that throws is logged and run again until it returns; nothing escapes.
TEST(RunUntilReturns, LogsEachEscapedExceptionAndRunsAgain) {
  int calls = 0;
  testing::internal::CaptureStderr();
  RunUntilReturns("pump", [&] {
    ++calls;
    if (calls == 1) throw std::runtime_error("first");
    if (calls == 2) throw 7;
  });
  // Two throws followed by a normal return give three runs; the int throw is reported as unknown
  // exception.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vantor: pump: first\nvantor: pump: unknown exception\n");
}

}  // namespace
}  // namespace vantor::base
