/*
 * Tests the YAML guard and the record decoders with gtest. ParseTest expects each input to parse
 * or to fail with one exact message. DecodeErrorTest runs one Get* helper, or CheckMapping, on key
 * "k" and compares the positioned error, and BoolTest checks which spellings DecodeBool accepts.
 * Plain tests cover very deep nesting, a full record and the empty document, and each
 * parameterised suite names its instances from the case's name field.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vantor::base::yaml {
namespace {

struct ParseCase {
  const char* name;
  std::string in;
  std::string want_err;  // empty: parses
};
// gtest finds this PrintTo by argument lookup and prints the case by its name, so a failure does
// not dump the raw input, such as the NUL and high bytes of binary_junk.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class ParseTest : public testing::TestWithParam<ParseCase> {};
TEST_P(ParseTest, GuardsInput) {
  auto n = Parse(GetParam().in);
  if (GetParam().want_err.empty()) {
    // The streamed message is only evaluated when the expectation fails, so error() is read only
    // when the result holds an error.
    EXPECT_TRUE(n.has_value()) << n.error().Message();
  } else {
    // ASSERT stops the test here, so error() below is never read from a result that holds a value.
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Message(), GetParam().want_err);
  }
}
// Quoting does not matter ('k' clashes with k), ~ and null count as the same null key, and the
// message points at the second use while naming the line of the first. Sibling maps and list items
// each keep their own key set, and a value equal to a key is not a key. binary_junk passes its
// length, 8, so the leading NUL byte stays in the input.
INSTANTIATE_TEST_SUITE_P(
    Yaml, ParseTest,
    testing::Values(
        ParseCase{"empty", "", ""}, ParseCase{"comment_only", "# nothing\n", ""},
        ParseCase{"plain_map", "a: 1\nb: [x, y]\n", ""},
        ParseCase{"same_key_in_sibling_maps", "a: {k: 1}\nb: {k: 2}\n", ""},
        ParseCase{"same_key_in_list_items", "l:\n  - k: 1\n  - k: 2\n", ""},
        ParseCase{"duplicate_top", "a: 1\nb: 2\na: 3\n",
                  "yaml: line 3, column 1: duplicate key \"a\" (first at line 1)"},
        ParseCase{"duplicate_nested_quoted", "x:\n  k: 1\n  'k': 2\n",
                  "yaml: line 3, column 3: duplicate key \"k\" (first at line 2)"},
        ParseCase{"duplicate_null_key", "~: 1\nnull: 2\n",
                  "yaml: line 2, column 1: duplicate key null (first at line 1)"},
        ParseCase{"value_equal_to_key_is_fine", "a: a\nb: a\n", ""},
        ParseCase{"second_document_implicit", "- a\nb: c\n",
                  "yaml: line 2, column 1: more than one document"},
        ParseCase{"second_document_explicit", "a: 1\n---\nb: 2\n",
                  "yaml: line 2, column 1: more than one document"},
        ParseCase{"bad_indentation", "a:\n  b: 1\n c: 2\n",
                  "yaml: line 3, column 2: end of map not found"},
        ParseCase{"tab_indent", "a:\n\tb: 1\n", "yaml: line 2, column 3: illegal map value"},
        ParseCase{"unclosed_flow", "a: [1, 2\n",
                  "yaml: line 2, column 1: end of sequence flow not found"},
        ParseCase{"binary_junk", std::string("\x00\xff\xfe\x01:\x02\n\x7f", 8),
                  // yaml-cpp's text may hold the offending byte; ours stays valid UTF-8.
                  "yaml: line 1, column 3: unknown escape character: \xEF\xBF\xBD"}),
    [](const auto& i) { return std::string(i.param.name); });

// One hundred thousand open brackets must give an error; only the prefix is compared because the
// column is wherever the parser gives up.
TEST(Yaml, DeepNestingIsAnErrorNotACrash) {
  auto n = Parse(std::string(100000, '['));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Message().starts_with("yaml: line 1, column ")) << n.error().Message();
}

TEST(Yaml, RecordDecoding) {
  // Each key tests one rule: "name: 42" shows that a string takes any scalar's text, "off: Off" a
  // capitalised false, ~ in the list a null item that becomes "", "empty:" a null value, and the
  // bare "-" under items a null item that becomes an empty mapping. "unknown" is a key that no
  // helper asks for, so it is ignored.
  auto doc = Parse(
      "name: 42\n"
      "flag: yes\n"
      "off: Off\n"
      "list: [a, 1, ~, true]\n"
      "nested: {k: v}\n"
      "empty:\n"
      "items:\n  - {a: 1}\n  -\n"
      "unknown: {deep: [1, 2]}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // missing starts as "keep" so the test can see that an absent key leaves the output as it was.
  std::string name, missing = "keep";
  std::optional<bool> flag, off, absent, empty_bool;
  std::vector<std::string> list;
  YAML::Node nested;
  std::vector<YAML::Node> items;
  // CheckMapping runs first, because the Get* helpers expect a mapping that has already been
  // checked.
  ASSERT_TRUE(CheckMapping(*doc).has_value());
  ASSERT_TRUE(GetString(*doc, "name", name).has_value());
  ASSERT_TRUE(GetString(*doc, "missing", missing).has_value());
  ASSERT_TRUE(GetOptBool(*doc, "flag", flag).has_value());
  ASSERT_TRUE(GetOptBool(*doc, "off", off).has_value());
  ASSERT_TRUE(GetOptBool(*doc, "absent", absent).has_value());
  ASSERT_TRUE(GetOptBool(*doc, "empty", empty_bool).has_value());
  ASSERT_TRUE(GetStrings(*doc, "list", list).has_value());
  ASSERT_TRUE(GetMapping(*doc, "nested", nested).has_value());
  ASSERT_TRUE(GetMappings(*doc, "items", items).has_value());
  EXPECT_EQ(name, "42");
  EXPECT_EQ(missing, "keep");
  EXPECT_EQ(flag, true);
  EXPECT_EQ(off, false);
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_EQ(empty_bool, std::nullopt);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "1", "", "true"}));
  std::string k;
  ASSERT_TRUE(GetString(nested, "k", k).has_value());
  EXPECT_EQ(k, "v");
  // The bare "-" still counts as an entry, and decoding a key from it leaves a as it was.
  ASSERT_EQ(items.size(), 2u);
  std::string a = "unset";
  ASSERT_TRUE(GetString(items[1], "a", a).has_value());
  EXPECT_EQ(a, "unset");
  // Decoding must not add the looked-up keys to the document.
  EXPECT_FALSE((*doc)["missing"].IsDefined() && !(*doc)["missing"].IsNull());
}

// Empty text parses to a Null node, which CheckMapping and the Get* helpers treat as a record with
// no keys.
TEST(Yaml, EmptyDocumentIsAnEmptyRecord) {
  auto doc = Parse("");
  ASSERT_TRUE(doc.has_value());
  std::string s = "keep";
  std::vector<std::string> l;
  EXPECT_TRUE(CheckMapping(*doc).has_value());
  EXPECT_TRUE(GetString(*doc, "name", s).has_value());
  EXPECT_TRUE(GetStrings(*doc, "l", l).has_value());
  EXPECT_EQ(s, "keep");
}

// Picks which helper a DecodeCase calls; kRoot runs CheckMapping on the whole document with no
// key, so its message has no "for key" part.
enum class Field { kString, kBool, kOptBool, kStrings, kMapping, kMappings, kRoot };
struct DecodeCase {
  const char* name;
  const char* doc;
  Field field;
  const char* want_err;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
class DecodeErrorTest : public testing::TestWithParam<DecodeCase> {};
TEST_P(DecodeErrorTest, NamesKeyAndLine) {
  const auto& c = GetParam();
  auto doc = Parse(c.doc);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  std::string s;
  bool b = false;
  std::optional<bool> ob;
  std::vector<std::string> l;
  YAML::Node m;
  std::vector<YAML::Node> ms;
  Status st;
  switch (c.field) {
    case Field::kString:
      st = GetString(*doc, "k", s);
      break;
    case Field::kBool:
      st = GetBool(*doc, "k", b);
      break;
    case Field::kOptBool:
      st = GetOptBool(*doc, "k", ob);
      break;
    case Field::kStrings:
      st = GetStrings(*doc, "k", l);
      break;
    case Field::kMapping:
      st = GetMapping(*doc, "k", m);
      break;
    case Field::kMappings:
      st = GetMappings(*doc, "k", ms);
      break;
    case Field::kRoot:
      st = CheckMapping(*doc);
      break;
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), c.want_err);
}
INSTANTIATE_TEST_SUITE_P(
    Yaml, DecodeErrorTest,
    testing::Values(
        DecodeCase{"seq_into_string", "a: 1\nk: [x]\n", Field::kString,
                   "yaml: line 2, column 4: cannot decode !!seq into string for key \"k\""},
        DecodeCase{"map_into_string", "k:\n  x: 1\n", Field::kString,
                   "yaml: line 2, column 3: cannot decode !!map into string for key \"k\""},
        DecodeCase{"word_into_bool", "k: maybe\n", Field::kOptBool,
                   "yaml: line 1, column 4: cannot decode !!str \"maybe\" into bool for key \"k\""},
        DecodeCase{"quoted_true_into_bool", "k: \"true\"\n", Field::kBool,
                   "yaml: line 1, column 4: cannot decode !!str \"true\" into bool for key \"k\""},
        DecodeCase{"number_into_bool", "k: 1\n", Field::kOptBool,
                   "yaml: line 1, column 4: cannot decode !!int \"1\" into bool for key \"k\""},
        DecodeCase{"scalar_into_list", "k: a.env\n", Field::kStrings,
                   "yaml: line 1, column 4: cannot decode !!str \"a.env\" into list of strings "
                   "for key \"k\""},
        DecodeCase{"map_in_list", "k:\n  - a\n  - {x: 1}\n", Field::kStrings,
                   "yaml: line 3, column 5: cannot decode !!map into string for key \"k[1]\""},
        DecodeCase{"scalar_into_mapping", "k: 3.5\n", Field::kMapping,
                   "yaml: line 1, column 4: cannot decode !!float \"3.5\" into mapping for key "
                   "\"k\""},
        DecodeCase{"map_into_mappings", "k: {a: 1}\n", Field::kMappings,
                   "yaml: line 1, column 4: cannot decode !!map into list of mappings for key "
                   "\"k\""},
        DecodeCase{"scalar_item_in_mappings", "k:\n  - {a: 1}\n  - oops\n", Field::kMappings,
                   "yaml: line 3, column 5: cannot decode !!str \"oops\" into mapping for key "
                   "\"k[1]\""},
        DecodeCase{"long_scalar_shortened", "k: 0123456789012345678901234567890123456789XYZ\n",
                   Field::kBool,
                   "yaml: line 1, column 4: cannot decode !!str "
                   "\"0123456789012345678901234567890123456789\"... into bool for key \"k\""},
        DecodeCase{"root_seq", "- a\n- b\n", Field::kRoot,
                   "yaml: line 1, column 1: cannot decode !!seq into mapping"},
        DecodeCase{"root_scalar", "hello\n", Field::kRoot,
                   "yaml: line 1, column 1: cannot decode !!str \"hello\" into mapping"}),
    [](const auto& i) { return std::string(i.param.name); });

struct BoolCase {
  const char* name;
  const char* in;
  // nullopt means DecodeBool must refuse the value.
  std::optional<bool> want;
};
void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.name; }
class BoolTest : public testing::TestWithParam<BoolCase> {};
TEST_P(BoolTest, Decodes) {
  // Each spelling is parsed as the value of k, so a tag or quotes in the case apply to that scalar
  // exactly as YAML reads them.
  auto doc = Parse(std::string("k: ") + GetParam().in + "\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(DecodeBool((*doc)["k"]), GetParam().want);
}
// Only the lower, Capitalised and UPPER forms pass, so tRUE is refused. 1 is an int rather than a
// bool, 'yes' in quotes stays a string, and "!!bool true" is accepted through its tag.
INSTANTIATE_TEST_SUITE_P(Yaml, BoolTest,
                         testing::Values(BoolCase{"true_lower", "true", true},
                                         BoolCase{"false_caps", "FALSE", false},
                                         BoolCase{"yes_capitalised", "Yes", true},
                                         BoolCase{"on", "on", true}, BoolCase{"n", "n", false},
                                         BoolCase{"tagged", "!!bool true", true},
                                         BoolCase{"mixed_case", "tRUE", std::nullopt},
                                         BoolCase{"one", "1", std::nullopt},
                                         BoolCase{"single_quoted", "'yes'", std::nullopt}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::base::yaml
