#include "envfile/envfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/testutil.h"

namespace vantor::envfile {
namespace {

using testutil::TempDir;

// Sets a process variable for the life of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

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
        Case{"cycle_ends_with_reference_text", "A=${B}\nB=${A}", {{"A", "${A}"}, {"B", "${A}"}}}),
    [](const auto& i) { return std::string(i.param.name); });

// A value that doubles itself on every pass must end, bounded, with reference text left.
TEST(Expansion, SelfMultiplyingCycleIsBounded) {
  std::string line = "A=";
  for (int i = 0; i < 10000; ++i) line += "${A}";
  auto got = Parse(line + "\nB=${A}${A}\nC=plain");
  ASSERT_TRUE(got) << got.error().Message();
  size_t total = 0;
  for (const auto& [k, v] : *got) total += v.size();
  EXPECT_LE(total, kMaxExpandedBytes + 2 * line.size());
  EXPECT_NE(got->at("A").find("${A}"), std::string::npos);
  EXPECT_EQ(got->at("C"), "plain");
}

TEST(Expansion, SmallSelfMultiplyingCycleRunsTenPasses) {
  auto got = Parse("A=${A}${A}");
  ASSERT_TRUE(got);
  // Pass n holds 2^(n+1) references.
  EXPECT_EQ(got->at("A").size(), (size_t{1} << 11) * 4);
}

// The result must not depend on how the input is split into chunks.
TEST(Parser, ChunkingDoesNotMatter) {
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
  auto got = Load(p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (EnvSet{{"A", "1"}, {"B", "12"}}));

  auto missing = Load(dir.Path("nope.env"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Path("nope.env") + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());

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
