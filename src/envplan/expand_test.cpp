/*
 * Tests envplan's string and set expansion, env file merging and the environment budget, using
 * fixed lookups, one process variable set for each test, and temporary files. The cases pin down
 * the order of sources (a lookup replaces the process environment; builtins and the environment
 * come before a set's own values), how self-references and cycles resolve, where the byte limits
 * lie, and which load failures ignoreMissing excuses.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/testutil.h"
#include "envplan/envplan.h"

namespace vantor::envplan {
namespace {

using testutil::TempDir;

using testutil::ScopedEnv;

constexpr const char* kProc = "VANTOR_ENVPLAN_TEST_PROC";

struct StringCase {
  const char* name;
  const char* in;
  bool with_lookup;
  const char* want;
};
class ExpandStringTest : public testing::TestWithParam<StringCase> {};
TEST_P(ExpandStringTest, Resolves) {
  // Each case sees kProc set to "proc", whether or not a lookup is given.
  ScopedEnv env(kProc, "proc");
  LookupFunc lookup;
  // Without with_lookup the function stays empty, which makes ExpandString read the process
  // environment.
  if (GetParam().with_lookup) {
    lookup = [](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return "/h";
      if (name == "EMPTY") return "";
      return std::nullopt;
    };
  }
  EXPECT_EQ(ExpandString(GetParam().in, lookup), GetParam().want);
}
// In lookup_replaces_process_env a lookup is given, so the process environment is not read and a
// variable unknown to the lookup expands to ""; nested_default keeps "${HOME" as the default and
// the trailing "}" as literal text.
INSTANTIATE_TEST_SUITE_P(
    Envplan, ExpandStringTest,
    testing::Values(
        StringCase{"lookup_hit", "${HOME}/x", true, "/h/x"},
        StringCase{"empty_hit_beats_default", "[${EMPTY:-d}]", true, "[]"},
        StringCase{"default_used", "${NOPE:-d}", true, "d"},
        StringCase{"unresolved_becomes_empty", "a${NOPE}b", true, "ab"},
        StringCase{"lookup_replaces_process_env", "<${VANTOR_ENVPLAN_TEST_PROC}>", true, "<>"},
        StringCase{"no_lookup_uses_process_env", "${VANTOR_ENVPLAN_TEST_PROC}", false, "proc"},
        StringCase{"no_lookup_unset", "${VANTOR_ENVPLAN_TEST_UNSET}", false, ""},
        StringCase{"not_references", "$HOME ${HOME-x} ${1X}", true, "$HOME ${HOME-x} ${1X}"},
        StringCase{"nested_default", "${NOPE:-${HOME}}", true, "${HOME}"}),
    [](const auto& i) { return std::string(i.param.name); });

struct ValuesCase {
  const char* name;
  EnvSet vars;
  EnvSet builtins;
  EnvSet want;
};
class ExpandValuesTest : public testing::TestWithParam<ValuesCase> {};
TEST_P(ExpandValuesTest, Resolves) {
  ScopedEnv env(kProc, "proc");
  EXPECT_EQ(ExpandValues(GetParam().vars, &GetParam().builtins), GetParam().want);
}
// In builtins_first A's ${B} takes the builtin value, while B keeps its own "b" because it holds
// no reference; in unresolved_to_empty_drops_key A expands to "" and leaves the set, while B falls
// back to its default.
INSTANTIATE_TEST_SUITE_P(Envplan, ExpandValuesTest,
                         testing::Values(ValuesCase{"builtins_first",
                                                    {{"A", "${B}/x"}, {"B", "b"}},
                                                    {{"B", "builtin"}},
                                                    {{"A", "builtin/x"}, {"B", "b"}}},
                                         ValuesCase{
                                             "process_env_beats_own_values",
                                             {{"A", "${VANTOR_ENVPLAN_TEST_PROC}"},
                                              {"VANTOR_ENVPLAN_TEST_PROC", "file"}},
                                             {},
                                             {{"A", "proc"}, {"VANTOR_ENVPLAN_TEST_PROC", "file"}}},
                                         ValuesCase{"own_values_in_any_order",
                                                    {{"A", "${Z}1"}, {"Z", "${Y}2"}, {"Y", "y"}},
                                                    {},
                                                    {{"A", "y21"}, {"Y", "y"}, {"Z", "y2"}}},
                                         ValuesCase{"unresolved_to_empty_drops_key",
                                                    {{"A", "${NOPE}"}, {"B", "${NOPE:-d}"}},
                                                    {},
                                                    {{"B", "d"}}},
                                         ValuesCase{"empty_raw_dropped", {{"A", ""}}, {}, {}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ExpandValues, NullBuiltinsAndEmptySet) {
  EXPECT_TRUE(ExpandValues({}, nullptr).empty());
  EXPECT_EQ(ExpandValues({{"A", "${B}"}, {"B", "b"}}, nullptr), (EnvSet{{"A", "b"}, {"B", "b"}}));
}

// A and B refer to each other, so both stay as written and are reported as one cycle; C, outside
// the cycle, takes A's text as written, so it is exactly as long as A.
TEST(ExpandValues, CyclesAcrossFilesAreBounded) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "${B}";
  envfile::ExpandIssues issues;
  EnvSet got = ExpandValues({{"A", many}, {"B", "${A}${A}"}, {"C", "${A}"}}, nullptr, &issues);
  EXPECT_EQ(got, (EnvSet{{"A", many}, {"B", "${A}${A}"}, {"C", many}}));
  EXPECT_EQ(issues.cycles, (std::vector<std::vector<std::string>>{{"A", "B"}}));
}

// In a merged set a key's reference to itself is resolved from outside the set only.
TEST(ExpandValues, SelfReferenceLooksOutside) {
  ScopedEnv env(kProc, "proc");
  EnvSet builtins{{"PROJECT_ROOT", "/p"}};
  // kProc's value refers to itself and takes "proc" from the process environment, PROJECT_ROOT's
  // takes the builtin "/p", and A, with nothing outside to refer to, expands to "" and is dropped.
  EnvSet got = ExpandValues({{kProc, "${VANTOR_ENVPLAN_TEST_PROC}:x"},
                             {"PROJECT_ROOT", "${PROJECT_ROOT}/sub"},
                             {"A", "${A}${A}"}},
                            &builtins);
  EXPECT_EQ(got, (EnvSet{{kProc, "proc:x"}, {"PROJECT_ROOT", "/p/sub"}}));
}

// A file's reference to its own key takes the value the layers below it left.
TEST(MergeEnvFile, SelfReferenceAppendsToTheLayerBelow) {
  ScopedEnv env(kProc, "proc");
  TempDir dir;
  // a.env wraps the key around itself and b.env wraps it again; the final ExpandValues fills the
  // innermost self-reference from the process environment, giving "/a:proc:/b", while D, with
  // nothing below it, is dropped.
  std::string a = dir.Write("a.env", std::string(kProc) + "=/a:${" + kProc + "}\n");
  std::string b = dir.Write("b.env", std::string(kProc) + "=${" + kProc + "}:/b\nD=${D}${D}\n");
  EnvSet raw;
  ASSERT_TRUE(MergeEnvFile(&raw, a, false));
  ASSERT_TRUE(MergeEnvFile(&raw, b, false));
  EXPECT_EQ(ExpandValues(raw, nullptr), (EnvSet{{kProc, "/a:proc:/b"}}));
}

TEST(ExpandStringWithin, StopsAtTheLimit) {
  LookupFunc lookup = [](std::string_view) -> std::optional<std::string> {
    return std::string(10, 'v');
  };
  // "a", ten bytes and "b" make 12 bytes: a limit of 12 fits, 11 does not.
  EXPECT_EQ(ExpandStringWithin("a${X}b", lookup, 12), "avvvvvvvvvvb");
  EXPECT_EQ(ExpandStringWithin("a${X}b", lookup, 11), std::nullopt);
  EXPECT_EQ(ExpandStringWithin("plain", lookup, 4), std::nullopt);
  EXPECT_EQ(ExpandStringWithin("plain", lookup, 5), "plain");
}

struct BudgetCase {
  const char* name;
  std::vector<std::string> inherited;
  std::vector<std::string> injected;
  std::optional<EnvSet> own;
  std::string err;  // empty: fits
};
class EnvBudget : public testing::TestWithParam<BudgetCase> {};
TEST_P(EnvBudget, NamesTheVariableAndItsSize) {
  const BudgetCase& c = GetParam();
  auto st = CheckEnvBudget(c.inherited, c.injected, c.own ? &*c.own : nullptr);
  if (c.err.empty()) {
    EXPECT_TRUE(st) << st.error().Message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
  }
}
// "A=" plus this value and the NUL is exactly the per-variable limit.
const std::string kFits(envfile::kMaxValueBytes - 3, 'v');
const std::string kTenth(100 * 1024, 'w');
// total_over_limit: each "X=" entry with a 102400-byte value counts 102403 bytes with its NUL, and
// J two more, so 10 × 102403 + 102405 = 1126435, with J named at 102404, its size without the NUL.
// In cut_value_has_no_exact_size the entry reaches kExpandValueCap, so the message says "more
// than". In replaced_names_count_once the five names count once each, 5 × 102403 bytes, although
// counting all twelve entries would pass the limit.
INSTANTIATE_TEST_SUITE_P(
    Envplan, EnvBudget,
    testing::Values(
        BudgetCase{"value_at_limit", {}, {"A=" + kFits}, std::nullopt, ""},
        BudgetCase{"value_over_limit",
                   {},
                   {"B=1", "A=" + kFits + "x"},
                   std::nullopt,
                   "env A is 131072 bytes, over the limit of 131072"},
        BudgetCase{"own_value_over_limit",
                   {},
                   {"B=1"},
                   EnvSet{{"P", kFits + "xy"}},
                   "env P is 131073 bytes, over the limit of 131072"},
        BudgetCase{"cut_value_has_no_exact_size",
                   {},
                   {"C=" + std::string(envfile::kExpandValueCap, 'c')},
                   std::nullopt,
                   "env C is more than 1048578 bytes, over the limit of 131072"},
        BudgetCase{"inherited_value_not_judged", {"H=" + kFits + "xx"}, {}, std::nullopt, ""},
        BudgetCase{
            "total_over_limit",
            {"H=" + kTenth},
            {"A=" + kTenth, "B=" + kTenth, "C=" + kTenth, "D=" + kTenth, "E=" + kTenth,
             "F=" + kTenth, "G=" + kTenth, "I=" + kTenth, "K=" + kTenth, "J=" + kTenth + "jj"},
            std::nullopt,
            "environment is 1126435 bytes, over the limit of 1048576 (largest: J, 102404 "
            "bytes)"},
        BudgetCase{"replaced_names_count_once",
                   {"A=" + kTenth, "B=" + kTenth, "C=" + kTenth, "D=" + kTenth, "E=" + kTenth},
                   {"A=" + kTenth, "B=" + kTenth, "C=" + kTenth, "D=" + kTenth, "E=" + kTenth},
                   EnvSet{{"A", kTenth}, {"B", kTenth}},
                   ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(MergeEnvFile, CopiesExpandedValuesAndHandlesMissing) {
  TempDir dir;
  std::string a = dir.Write("a.env", "A=${B}\nB=b\nC=${LATER}\nD=${NOPE:-d}\n");
  EnvSet raw{{"A", "old"}, {"K", "keep"}};
  // A's ${B} takes B from a later line of the same file; ${LATER}, unknown there, is kept for a
  // later layer, the existing A is replaced and K stays.
  ASSERT_TRUE(MergeEnvFile(&raw, a, false));
  EXPECT_EQ(raw, (EnvSet{{"A", "b"}, {"B", "b"}, {"C", "${LATER}"}, {"D", "d"}, {"K", "keep"}}));

  EnvSet before = raw;
  std::string missing = dir.Path("missing.env");
  // A missing file with ignoreMissing changes nothing, while the same file without it fails with a
  // not-exist error.
  EXPECT_TRUE(MergeEnvFile(&raw, missing, true));
  EXPECT_EQ(raw, before);
  auto st = MergeEnvFile(&raw, missing, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(st.error().IsNotExist());

  // Other failures are not excused by ignoreMissing.
  auto as_dir = MergeEnvFile(&raw, dir.path(), true);
  // A directory fails when it is read, and ignoreMissing does not excuse that error.
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().Message(), "read " + dir.path() + ": is a directory");

  // A null set and a path of only spaces both return Ok without changing anything.
  EXPECT_TRUE(MergeEnvFile(nullptr, a, false));
  EXPECT_TRUE(MergeEnvFile(&raw, " ", false));
  EXPECT_EQ(raw, before);
}

// A default is settled inside its own file, before builtins are consulted.
TEST(MergeEnvFile, DefaultSettledBeforeBuiltins) {
  TempDir dir;
  // ROOT keeps ${PROJECT_ROOT} through the load and gets "/proj" from the builtins later, while
  // ROOT2's default "/tmp" is already chosen inside the file.
  std::string f = dir.Write("p.env", "ROOT=${PROJECT_ROOT}\nROOT2=${PROJECT_ROOT:-/tmp}\n");
  EnvSet raw;
  ASSERT_TRUE(MergeEnvFile(&raw, f, false));
  EnvSet builtins{{"PROJECT_ROOT", "/proj"}};
  EXPECT_EQ(ExpandValues(raw, &builtins), (EnvSet{{"ROOT", "/proj"}, {"ROOT2", "/tmp"}}));
}

}  // namespace
}  // namespace vantor::envplan
