/*
 * Tests the ordered env file name parser, directory discovery and selector evaluation. Name cases
 * run through both ParseOrderedEnvFileName and IsOrderedEnvFileName; discovery runs against real
 * files in a temporary directory; selector cases set or unset one process variable before each
 * check and unset it afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/fs.h"
#include "base/testutil.h"
#include "envplan/envplan.h"

namespace vantor::envplan {
namespace {

using testutil::TempDir;

// One name case; order, key and value are checked only when ok is true, and a parsed name is
// expected to have an empty Path.
struct NameCase {
  const char* name;
  std::string file;
  bool ok;
  int order;
  std::string key;
  std::string value;
};
class OrderedName : public testing::TestWithParam<NameCase> {};
TEST_P(OrderedName, Parses) {
  const auto& c = GetParam();
  auto got = ParseOrderedEnvFileName(c.file);
  EXPECT_EQ(IsOrderedEnvFileName(c.file), c.ok);
  ASSERT_EQ(got.has_value(), c.ok);
  if (!got) return;
  EXPECT_EQ(got->Name, c.file);
  EXPECT_EQ(got->Path, "");
  EXPECT_EQ(got->Order, c.order);
  EXPECT_EQ(got->SelectorKey, c.key);
  EXPECT_EQ(got->SelectorValue, c.value);
}
// In shortest_description the descriptive part is just "x", so everything after "@A=" is the
// value; in selector_alone_is_description the description needs one character, which leaves "K=v"
// rather than a selector; in slash_in_value_is_description no "@K=" can start a value past the
// "/".
INSTANTIATE_TEST_SUITE_P(
    Envplan, OrderedName,
    testing::Values(
        NameCase{"plain", "000-defaults.env", true, 0, "", ""},
        NameCase{"selector", "010_db@APP_ENV=dev.env", true, 10, "APP_ENV", "dev"},
        NameCase{"dotted_value", "010-x@K=a.b.env", true, 10, "K", "a.b"},
        NameCase{"value_with_at_and_equals", "020-x@K=a=b@c.env", true, 20, "K", "a=b@c"},
        NameCase{"shortest_description", "010-x@A=b@C=d.env", true, 10, "A", "b@C=d"},
        NameCase{"lower_case_at_part_in_description", "020-a@b@K=v.env", true, 20, "K", "v"},
        NameCase{"description_with_at", "020-a@K@K=v.env", true, 20, "K", "v"},
        NameCase{"value_trimmed", "030-x@K= v .env", true, 30, "K", "v"},
        NameCase{"lower_case_key_is_description", "010-x@app_env=dev.env", true, 10, "", ""},
        NameCase{"slash_in_value_is_description", "010-x@K=a/b.env", true, 10, "", ""},
        NameCase{"three_digits", "999_z.env", true, 999, "", ""},
        NameCase{"leading_zeros", "010-a.env", true, 10, "", ""},
        NameCase{"selector_alone_is_description", "010-@K=v.env", true, 10, "", ""},
        NameCase{"one_digit", "1-x.env", false, 0, "", ""},
        NameCase{"four_digits", "1000-x.env", false, 0, "", ""},
        NameCase{"empty_description", "010-.env", false, 0, "", ""},
        NameCase{"upper_case_suffix", "010-x.ENV", false, 0, "", ""},
        NameCase{"no_separator", "010x.env", false, 0, "", ""},
        NameCase{"newline_in_description", "010-a\nb.env", false, 0, "", ""},
        NameCase{"newline_in_value", "010-a@K=x\ny.env", true, 10, "K", "x\ny"},
        NameCase{"only_suffix", ".env", false, 0, "", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// Adversarial names must parse in linear time.
TEST(OrderedName, LongNamesStayFast) {
  // The "@A" run never gives a selector (no "="), so the whole tail is description.
  std::string n = "01-";
  for (int i = 0; i < 100000; ++i) n += "@A";
  EXPECT_TRUE(IsOrderedEnvFileName(n + ".env"));
  // Every earlier "@K=" candidate has a "/" in its value and fails; only the final "@K=v" matches.
  std::string s = "01-x";
  for (int i = 0; i < 100000; ++i) s += "@K=/";
  EXPECT_EQ(ParseOrderedEnvFileName(s + "@K=v.env")->SelectorValue, "v");
}

TEST(DiscoverOrderedEnvFiles, SortsByOrderThenName) {
  TempDir dir;
  std::string envs = dir.Mkdir("envs");
  // Of these, "notes.txt" and "1-x.env" fail to parse and are left out.
  for (const char* f : {"10-x.env", "010-a.env", "000-defaults.env", "020-y@MODE=dev.env",
                        "notes.txt", "1-x.env"}) {
    dir.Write(std::string("envs/") + f, "A=1\n");
  }
  // A directory with a valid name is skipped, while the symlink to a file below is listed.
  dir.Mkdir("envs/005-dir.env");
  ASSERT_TRUE(base::fs::Symlink(dir.Path("envs/000-defaults.env"), envs + "/015-link.env"));
  auto got = DiscoverOrderedEnvFiles(envs);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> names;
  for (const auto& f : *got) {
    names.push_back(f.Name);
    EXPECT_EQ(f.Path, envs + "/" + f.Name);
  }
  // Order 10 ties are broken by name, putting "010-a.env" before "10-x.env".
  EXPECT_EQ(names, (std::vector<std::string>{"000-defaults.env", "010-a.env", "10-x.env",
                                             "015-link.env", "020-y@MODE=dev.env"}));
  EXPECT_EQ(got->back().SelectorKey, "MODE");
}

TEST(DiscoverOrderedEnvFiles, MissingDirIsEmptyFileIsError) {
  TempDir dir;
  // A missing directory succeeds with no files, but a regular file in its place is an error.
  auto missing = DiscoverOrderedEnvFiles(dir.Path("nope"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  std::string file = dir.Write("plain", "");
  auto bad = DiscoverOrderedEnvFiles(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "open " + file + ": not a directory");
}

// process is the value put in the test variable, or nullptr to unset it; has_builtins picks
// whether the builtin set, holding "builtin", is passed.
struct SelectorCase {
  const char* name;
  const char* selector_value;
  bool has_builtins;
  EnvSet current;
  const char* process;  // nullptr: unset
  bool want;
};
class Selector : public testing::TestWithParam<SelectorCase> {};
TEST_P(Selector, FirstSourceWithKeyDecides) {
  const auto& c = GetParam();
  constexpr const char* kKey = "VANTOR_ENVPLAN_TEST_MODE";
  if (c.process) {
    ::setenv(kKey, c.process, 1);
  } else {
    ::unsetenv(kKey);
  }
  // Fields in declaration order: empty Path, Name, Order 20, the test key as selector key, the
  // case's value.
  OrderedEnvFile f{"", "020-x.env", 20, kKey, c.selector_value};
  EnvSet builtins{{kKey, "builtin"}};
  EXPECT_EQ(OrderedEnvEnabled(f, &c.current, c.has_builtins ? &builtins : nullptr), c.want);
  ::unsetenv(kKey);
}
// builtin_shadows_file_value fails because builtins are checked before current;
// file_value_beats_process shows current is checked before the process; the last cases show found
// values are compared exactly and untrimmed.
INSTANTIATE_TEST_SUITE_P(
    Envplan, Selector,
    testing::Values(
        SelectorCase{
            "builtin_matches", "builtin", true, {{"VANTOR_ENVPLAN_TEST_MODE", "dev"}}, "dev", true},
        SelectorCase{"builtin_shadows_file_value",
                     "dev",
                     true,
                     {{"VANTOR_ENVPLAN_TEST_MODE", "dev"}},
                     "dev",
                     false},
        SelectorCase{"file_value_beats_process",
                     "dev",
                     false,
                     {{"VANTOR_ENVPLAN_TEST_MODE", "dev"}},
                     "prod",
                     true},
        SelectorCase{"file_value_shadows_process",
                     "prod",
                     false,
                     {{"VANTOR_ENVPLAN_TEST_MODE", "dev"}},
                     "prod",
                     false},
        SelectorCase{"process_fallback", "prod", false, {}, "prod", true},
        SelectorCase{"exact_case", "Prod", false, {}, "prod", false},
        SelectorCase{"found_value_not_trimmed", "prod", false, {}, " prod", false},
        SelectorCase{"nowhere", "prod", false, {}, nullptr, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Selector, NoSelectorAlwaysApplies) {
  // The key " " trims to empty, so the file applies with no sources at all.
  OrderedEnvFile f{"", "000-a.env", 0, " ", "x"};
  EXPECT_TRUE(OrderedEnvEnabled(f, nullptr, nullptr));
}

}  // namespace
}  // namespace vantor::envplan
