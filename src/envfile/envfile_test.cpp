/*
 * Tests parsing and expanding env files. Table-driven cases compare Parse results with expected
 * sets for syntax and for expansion, with one process variable set through ScopedEnv. Further
 * tests push expansion to its limits with self-multiplying values, 50000-key chains, exponential
 * growth and cycle reports. Others check that chunking and line limits behave the same however
 * input arrives, and run Load against real files in a temporary directory.
 */
#include "envfile/envfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testutil.h"
#include "envfile/reference.h"

namespace vantor::envfile {
namespace {

using testutil::TempDir;

// Sets a process variable for the life of one test.
using testutil::ScopedEnv;

struct Case {
  const char* name;
  std::string in;
  EnvSet want;
};

class Syntax : public testing::TestWithParam<Case> {};
TEST_P(Syntax, Parses) {
  auto got = Parse(GetParam().in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, GetParam().want);
}
// In the first case, E has no '=' and =F has an empty key, so both lines are dropped; export and
// the blanks around '=' and at the end are stripped. A byte-order mark is removed at a value's
// start but kept in a key. Unbalanced, lone or mixed quotes stay. A tab after export leaves it in
// the key. binary_junk builds its string with length 12 so the NULs count: A keeps four bytes, and
// the next two lines give no entry.
INSTANTIATE_TEST_SUITE_P(
    Envfile, Syntax,
    testing::Values(
        Case{"crlf_comments_export_quotes",
             "\r\n# comment\r\nexport A=1\r\nB = two words \r\nC='x y'\r\nD=\"q\"\r\nE\r\n=F\r\n",
             {{"A", "1"}, {"B", "two words"}, {"C", "x y"}, {"D", "q"}}},
        Case{"later_key_wins", "A=1\nA=2", {{"A", "2"}}},
        Case{"no_comment_after_value", "A=1 # note", {{"A", "1 # note"}}},
        Case{"indented_comment", "  # A=1\n\t#B=2", {}},
        Case{"bom_at_file_start_stays_in_key",
             "\xEF\xBB\xBF"
             "A=1",
             {{"\xEF\xBB\xBF"
               "A",
               "1"}}},
        Case{"bom_at_value_start_removed", "A=\xEF\xBB\xBF\"q\"", {{"A", "q"}}},
        Case{"unbalanced_quote_kept", "X=\"abc", {{"X", "\"abc"}}},
        Case{"lone_quote_kept", "X=\"", {{"X", "\""}}},
        Case{"mixed_quotes_kept", "X=\"a'", {{"X", "\"a'"}}},
        Case{"inner_quotes_and_no_escapes",
             "X='a\"b'\nY=\"a\\nb\"",
             {{"X", "a\"b"}, {"Y", "a\\nb"}}},
        Case{"export_needs_one_blank",
             "export\tA=1\nexport   B=2",
             {{"export\tA", "1"}, {"B", "2"}}},
        Case{"keys_not_validated", "my.key-x y = v", {{"my.key-x y", "v"}}},
        Case{"first_equals_splits", "A=b=c", {{"A", "b=c"}}},
        Case{"empty_values_dropped", "A=\nB=\"\"\nC=''\nD=   ", {}},
        Case{"unicode_space_trimmed",
             "\xC2\xA0"
             "A=\xE3\x80\x80v\xC2\xA0",
             {{"A", "v"}}},
        Case{"no_final_line_end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        Case{"binary_junk",
             std::string("A=\0\xff\x01z\n\xfe\xfd\n=\n", 12),
             {{"A", std::string("\0\xff\x01z", 4)}}}),
    [](const auto& i) { return std::string(i.param.name); });

class Expansion : public testing::TestWithParam<Case> {};
TEST_P(Expansion, ResolvesWithinFile) {
  ScopedEnv env("VANTOR_ENVFILE_TEST_PROC", "proc");
  auto got = Parse(GetParam().in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, GetParam().want);
}
// In chain_against_key_order, map order visits A first, yet each key takes the next key's fully
// expanded value, so A becomes d/c/b/a. Within a cycle, references between members stay as
// written, so C in the doubling case is A's text plus '.', while a member's reference to X outside
// the cycle still resolves. In the last case A expands to "" but still counts as found, so B
// becomes xy and A is dropped only afterwards.
INSTANTIATE_TEST_SUITE_P(
    Envfile, Expansion,
    testing::Values(
        Case{"forward_reference", "P=${Q}\nQ=v", {{"P", "v"}, {"Q", "v"}}},
        Case{"backward_reference", "Q=v\nP=${Q}", {{"P", "v"}, {"Q", "v"}}},
        Case{"chain_against_key_order",
             "A=${B}/a\nB=${C}/b\nC=${D}/c\nD=d",
             {{"A", "d/c/b/a"}, {"B", "d/c/b"}, {"C", "d/c"}, {"D", "d"}}},
        Case{"unresolved_stays", "P=${NOPE}", {{"P", "${NOPE}"}}},
        Case{"default", "P=${NOPE:-fallback}", {{"P", "fallback"}}},
        Case{"empty_default_drops_key", "P=${NOPE:-}", {}},
        Case{"process_env", "P=${VANTOR_ENVFILE_TEST_PROC}", {{"P", "proc"}}},
        Case{"file_wins_over_process_env",
             "P=${VANTOR_ENVFILE_TEST_PROC}\nVANTOR_ENVFILE_TEST_PROC=file",
             {{"P", "file"}, {"VANTOR_ENVFILE_TEST_PROC", "file"}}},
        Case{"single_quotes_expand_too", "Q=v\nP='${Q}'", {{"P", "v"}, {"Q", "v"}}},
        Case{"cycle_keeps_reference_text", "A=${B}\nB=${A}", {{"A", "${B}"}, {"B", "${A}"}}},
        Case{"doubling_cycle_does_not_grow",
             "A=${B}${B}\nB=${A}${A}\nC=${A}.",
             {{"A", "${B}${B}"}, {"B", "${A}${A}"}, {"C", "${B}${B}."}}},
        Case{"cycle_sees_outside_keys",
             "A=${B}${X}\nB=${A}\nX=x",
             {{"A", "${B}x"}, {"B", "${A}"}, {"X", "x"}}},
        Case{"self_reference_without_earlier_value", "A=${A}${A}\nB=[${B}]", {{"B", "[]"}}},
        Case{"self_reference_takes_process_env",
             "VANTOR_ENVFILE_TEST_PROC=${VANTOR_ENVFILE_TEST_PROC}:/x",
             {{"VANTOR_ENVFILE_TEST_PROC", "proc:/x"}}},
        Case{"self_reference_default", "A=${A:-d}/x", {{"A", "d/x"}}},
        Case{"reference_to_key_expanding_to_empty", "A=${NOPE:-}\nB=x${A}y", {{"B", "xy"}}}),
    [](const auto& i) { return std::string(i.param.name); });

// A value made of references to itself refers to what came before it: nothing here, so it is
// empty however many references it holds, and so are the keys built from it.
TEST(Expansion, SelfMultiplyingValueIsBounded) {
  // The 10000 self-references add nothing here, so A expands to "" and is dropped. B still finds
  // A's empty value instead of looking further, so B ends empty too.
  std::string line = "A=";
  for (int i = 0; i < 10000; ++i) line += "${A}";
  auto got = Parse(line + "\nB=${A}${A}\nC=plain");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (EnvSet{{"C", "plain"}}));
}

// A reference of a key to itself takes the value of the layers below the file, before the
// process environment.
TEST(Expansion, SelfReferenceTakesTheLayerBelow) {
  ScopedEnv env("VANTOR_ENVFILE_TEST_PROC", "proc");
  // A from the layer below is inserted as it stands, not expanded again, so ${OTHER} appears
  // twice. The file's VANTOR_ENVFILE_TEST_PROC takes below rather than the process value proc.
  EnvSet below{{"VANTOR_ENVFILE_TEST_PROC", "below"}, {"A", "${OTHER}/a"}};
  auto got = Parse("VANTOR_ENVFILE_TEST_PROC=${VANTOR_ENVFILE_TEST_PROC}:/x\nA=${A}:${A}", &below);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            (EnvSet{{"A", "${OTHER}/a:${OTHER}/a"}, {"VANTOR_ENVFILE_TEST_PROC", "below:/x"}}));
}

// Under marks, a reference of a value to itself that would take the inherited value (or none)
// takes the mark; the layer below, another key's value and a default stay as they were.
TEST(Expansion, MarksSelfReferencesThatReachTheInheritedValue) {
  ScopedEnv env("VANTOR_ENVFILE_TEST_PROC", "proc");
  SelfReferenceMarks marks;
  std::string proc = marks.Mark("VANTOR_ENVFILE_TEST_PROC");
  // CROSS is no self-reference: it takes the file key's expanded value, which already holds the
  // mark, not proc. DEFAULTED has no inherited value, so it keeps its default d.
  auto got = Parse(
      "VANTOR_ENVFILE_TEST_PROC=${VANTOR_ENVFILE_TEST_PROC}:/x\n"
      "CROSS=${VANTOR_ENVFILE_TEST_PROC}\nUNSET=${UNSET}:/u\nDEFAULTED=${DEFAULTED:-d}\n"
      "BELOW=[${BELOW}]\n",
      nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (EnvSet{{"BELOW", "[" + marks.Mark("BELOW") + "]"},
                          {"CROSS", proc + ":/x"},
                          {"DEFAULTED", "d"},
                          {"UNSET", marks.Mark("UNSET") + ":/u"},
                          {"VANTOR_ENVFILE_TEST_PROC", proc + ":/x"}}));
  // With a layer below, the self-reference takes b and no mark appears.
  EnvSet below{{"BELOW", "b"}};
  got = Parse("BELOW=[${BELOW}]\n", &below);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at("BELOW"), "[b]");
}

// Chains resolve fully whatever their length and the order of their keys; the search is not
// recursive, so depth costs no stack.
TEST(Expansion, LongChainsResolveInBothDirections) {
  // Two chains of 50001 keys each, every chain ending in its literal key, give 100002 entries.
  constexpr int kLen = 50000;
  std::string text;
  char name[16], next[16];
  for (int i = 0; i < kLen; ++i) {
    std::snprintf(name, sizeof name, "%05d", i);
    std::snprintf(next, sizeof next, "%05d", i + 1);
    // K00000 refers to K00001 (later in key order); J00001 refers to J00000 (earlier).
    text += "K" + std::string(name) + "=${K" + next + "}\n";
    text += "J" + std::string(next) + "=${J" + name + "}\n";
  }
  text += "K" + std::to_string(kLen) + "=end\nJ00000=start\n";
  auto got = Parse(text);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 2u * (kLen + 1));
  EXPECT_EQ(got->at("K00000"), "end");
  EXPECT_EQ(got->at("K25000"), "end");
  EXPECT_EQ(got->at("J00002"), "start");
  EXPECT_EQ(got->at("J50000"), "start");
}

// Growth without a cycle (each key doubling the one before) stops at the value ceiling.
TEST(Expansion, ExponentialChainIsCut) {
  // A0 has 16 bytes and each Ai doubles the previous key. A10 is 16 << 10 = 16384 bytes, and A16
  // is 16 << 16 = 1048576, exactly kExpandValueCap. A17 would be twice that and is cut to the cap.
  std::string text = "A0=xxxxxxxxxxxxxxxx\n";
  for (int i = 1; i <= 40; ++i) {
    std::string prev = "${A" + std::to_string(i - 1) + "}";
    text += "A" + std::to_string(i) + "=" + prev + prev + "\n";
  }
  auto raw = ParseRaw(text);
  ASSERT_TRUE(raw);
  ExpandIssues issues;
  ExpandFileValuesInPlace(*raw, nullptr, &issues);
  size_t total = 0;
  for (const auto& [k, v] : *raw) {
    EXPECT_LE(v.size(), kExpandValueCap) << k;
    total += v.size();
  }
  // The ceiling limits growth past the raw values, so the total may exceed it by at most their
  // size, which the file text bounds.
  EXPECT_LE(total, kExpandGrowthCap + text.size());
  EXPECT_EQ(raw->at("A10").size(), 16u << 10);
  EXPECT_EQ(raw->at("A16").size(), kExpandValueCap);
  EXPECT_EQ(raw->at("A17").size(), kExpandValueCap);
  EXPECT_FALSE(issues.capped.empty());
  EXPECT_TRUE(issues.cycles.empty());
}

TEST(Expansion, ReportsCycles) {
  // A, B and C refer around a loop. D refers only to itself, which makes no edge and no cycle. E,
  // F and G form a cycle even though G's reference has a default. H lies outside and takes A's
  // result, which keeps ${B} as written.
  auto raw = ParseRaw("A=${B}\nB=${C}${A}\nC=${B}\nD=${D}\nE=${F}\nF=${G}\nG=${E:-x}\nH=${A}");
  ASSERT_TRUE(raw);
  ExpandIssues issues;
  ExpandFileValuesInPlace(*raw, nullptr, &issues);
  // Keys are sorted within each cycle, but cycles arrive in component order, so the list is sorted
  // before the comparison.
  std::sort(issues.cycles.begin(), issues.cycles.end());
  EXPECT_EQ(issues.cycles,
            (std::vector<std::vector<std::string>>{{"A", "B", "C"}, {"E", "F", "G"}}));
  EXPECT_TRUE(issues.capped.empty());
  EXPECT_EQ(raw->at("H"), raw->at("A"));
}

// The result must not depend on how the input is split into chunks.
TEST(Parser, ChunkingDoesNotMatter) {
  // A step of 1 splits each CRLF pair across two chunks; every split must match the raw set from
  // one Feed.
  std::string text = "export A=1\r\n# c\nB = 'two'\nA=3\r\n\nC=\"x\"";
  auto whole = ParseRaw(text);
  ASSERT_TRUE(whole);
  for (size_t step : {1, 2, 3, 7}) {
    Parser p;
    for (size_t i = 0; i < text.size(); i += step) {
      ASSERT_TRUE(p.Feed(std::string_view(text).substr(i, step)));
    }
    p.Finish();
    EXPECT_EQ(p.Take(), *whole) << "step " << step;
  }
}

struct LineCase {
  const char* name;
  std::string in;
  std::string err;  // empty: parses
};
class LineLimit : public testing::TestWithParam<LineCase> {};
TEST_P(LineLimit, CountsTheLineEnd) {
  auto got = ParseRaw(GetParam().in);
  if (GetParam().err.empty()) {
    EXPECT_TRUE(got) << got.error().Message();
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), GetParam().err);
  }
}
const std::string kFill(kMaxLineBytes - 3, 'x');  // "A=" plus this is one byte short of the limit
INSTANTIATE_TEST_SUITE_P(
    Envfile, LineLimit,
    testing::Values(LineCase{"at_limit_with_lf", "A=" + kFill + "\n", ""},
                    LineCase{"over_limit_with_lf", "B=1\nA=" + kFill + "x\n", "line 2 too long"},
                    LineCase{"crlf_counts_both", "A=" + kFill + "\r\n", "line 1 too long"},
                    LineCase{"last_line_at_limit", "A=" + kFill + "x", ""},
                    LineCase{"last_line_over_limit", "A=" + kFill + "xx", "line 1 too long"},
                    LineCase{"huge_junk", std::string(10 * kMaxLineBytes, '\0'),
                             "line 1 too long"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Load, ReadsFileAndReportsErrors) {
  TempDir dir;
  std::string p = dir.Write("a.env", "A=1\nB=${A}2\n");
  // B's reference resolves to A from the same file, giving 12.
  auto got = Load(p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (EnvSet{{"A", "1"}, {"B", "12"}}));

  auto missing = Load(dir.Path("nope.env"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Path("nope.env") + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());

  // The directory's error carries the read prefix, so it comes from reading, not from opening.
  auto as_dir = Load(dir.path());
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().Message(), "read " + dir.path() + ": is a directory");

  for (const char* blank : {"", "  \t"}) {
    auto b = Load(blank);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), "env file path missing");
  }
}

TEST(Load, TooLongLineFailsWholeFile) {
  TempDir dir;
  std::string p = dir.Write("long.env", "A=1\n" + std::string(3 * kMaxLineBytes, 'y') + "\nB=2\n");
  auto got = Load(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read " + p + ": line 2 too long");
}

}  // namespace
}  // namespace vantor::envfile
