/*
 * Checks, through table-driven gtest suites, how ParseYaml resolves plain scalars, and how the
 * Decode functions turn a parsed value into a typed field or a path-prefixed error. Each
 * parameterized case is written as the value of a one-key document "v: ...", parsed, then looked
 * up with Find("v"), so every case exercises the parser and the decoder together. Further tests
 * cover whole-document rejections and the size, alias and nesting limits. The last group covers
 * MergeYaml's override rules and yamlHasPath's walk through mappings.
 */
#include "taskconfig/yaml_value.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vantor::taskconfig {
namespace {

using Kind = YamlValue::Kind;

// ---- plain scalar resolution, and the text a scalar carries into a string field ----

struct ScalarCase {
  // Also becomes the gtest case suffix, through the lambda passed to INSTANTIATE_TEST_SUITE_P, so
  // each name must be a valid, unique identifier.
  const char* name;
  const char* yaml;  // the value of key v
  // The kind the parser must assign before any decoding takes place.
  Kind kind;
  const char* text;  // what a string field reads
};
// Lets gtest report a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class ScalarResolution : public testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarResolution, KindAndText) {
  const auto& c = GetParam();
  // An empty `yaml` leaves "v: " with no value, which is how the "empty" case produces a null.
  auto doc = ParseYaml(std::string("v: ") + c.yaml);
  ASSERT_TRUE(doc) << doc.error().Message();
  const YamlValue* v = doc->Find("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->kind, c.kind);
  // The expected text is the resolved value rather than the source: "+12" reads as "12", "0x1F" as
  // "31", "1.10" as "1.1". Floats use a shortest form with an exponent for large or small values,
  // so "1000000.0" becomes "1e+06".
  auto s = DecodeString(*v, "v");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, c.text);
}

// Only lower, Capitalised or UPPER spellings resolve as null or bool, so "tRUE" stays a string.
// "yes" parses as a string even though DecodeBool later accepts it. "017" is decimal 17, not
// octal. An integer too big for an integer kind becomes a Float, so 10^20 reads as "1e+20".
INSTANTIATE_TEST_SUITE_P(
    Core, ScalarResolution,
    testing::Values(
        ScalarCase{"empty", "", Kind::Null, ""}, ScalarCase{"tilde", "~", Kind::Null, ""},
        ScalarCase{"null_word", "Null", Kind::Null, ""},
        ScalarCase{"quoted_null", "\"null\"", Kind::String, "null"},
        ScalarCase{"true_caps", "TRUE", Kind::Bool, "true"},
        ScalarCase{"mixed_case_bool_is_string", "tRUE", Kind::String, "tRUE"},
        ScalarCase{"yes_is_string", "yes", Kind::String, "yes"},
        ScalarCase{"int", "8080", Kind::Int, "8080"},
        ScalarCase{"int_plus", "+12", Kind::Int, "12"},
        ScalarCase{"int_leading_zero_is_decimal", "017", Kind::Int, "17"},
        ScalarCase{"hex", "0x1F", Kind::Int, "31"}, ScalarCase{"octal", "0o17", Kind::Int, "15"},
        ScalarCase{"underscore_is_string", "1_000", Kind::String, "1_000"},
        ScalarCase{"float_one", "1.0", Kind::Float, "1"},
        ScalarCase{"float_trailing_zero", "1.10", Kind::Float, "1.1"},
        ScalarCase{"float_exp", "1e3", Kind::Float, "1000"},
        ScalarCase{"float_big", "1000000.0", Kind::Float, "1e+06"},
        ScalarCase{"float_small", "0.00001", Kind::Float, "1e-05"},
        ScalarCase{"float_leading_dot", ".5", Kind::Float, "0.5"},
        ScalarCase{"int_overflow_is_float", "99999999999999999999", Kind::Float, "1e+20"},
        ScalarCase{"inf", "-.inf", Kind::Float, "-.inf"},
        ScalarCase{"nan", ".NaN", Kind::Float, ".nan"},
        ScalarCase{"quoted_number", "'1.0'", Kind::String, "1.0"},
        ScalarCase{"str_tag", "!!str 1.10", Kind::String, "1.10"},
        ScalarCase{"block", "|\n  a\n  b", Kind::String, "a\nb"},
        ScalarCase{"timestamp_is_string", "2001-12-14", Kind::String, "2001-12-14"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- typed field decoding ----

struct DecodeCase {
  // Also the gtest case suffix, so it must be a unique identifier.
  const char* name;
  const char* yaml;
  const char* want;  // decoded value as text, or the error
};
// Prints the case by name in failure output.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class BoolField : public testing::TestWithParam<DecodeCase> {};

TEST_P(BoolField, Decodes) {
  const auto& c = GetParam();
  auto doc = ParseYaml(std::string("v: ") + c.yaml);
  ASSERT_TRUE(doc) << doc.error().Message();
  // The path "f.v" is the prefix every expected error message starts with.
  auto b = DecodeBool(*doc->Find("v"), "f.v");
  // Folds success and failure into one string, so a single `want` column covers both outcomes.
  EXPECT_EQ(b ? (*b ? "true" : "false") : b.error().Message(), c.want);
}

// A quoted "On" still counts as true, while a quoted "true" is rejected as a string. Null decodes
// to false. The integer 1 is not a boolean.
INSTANTIATE_TEST_SUITE_P(
    Words, BoolField,
    testing::Values(DecodeCase{"plain_true", "True", "true"}, DecodeCase{"yes", "yes", "true"},
                    DecodeCase{"Y", "Y", "true"}, DecodeCase{"ON", "ON", "true"},
                    DecodeCase{"quoted_on", "\"On\"", "true"}, DecodeCase{"off", "off", "false"},
                    DecodeCase{"NO", "NO", "false"}, DecodeCase{"null_is_false", "~", "false"},
                    DecodeCase{"quoted_true", "\"true\"",
                               "f.v: expected a boolean, got string \"true\""},
                    DecodeCase{"odd_case", "yEs", "f.v: expected a boolean, got string \"yEs\""},
                    DecodeCase{"one", "1", "f.v: expected a boolean, got integer 1"}),
    [](const auto& i) { return std::string(i.param.name); });

class IntField : public testing::TestWithParam<DecodeCase> {};

TEST_P(IntField, Decodes) {
  const auto& c = GetParam();
  auto doc = ParseYaml(std::string("v: ") + c.yaml);
  ASSERT_TRUE(doc) << doc.error().Message();
  auto n = DecodeInt(*doc->Find("v"), "p.v");
  EXPECT_EQ(n ? std::to_string(*n) : n.error().Message(), c.want);
}

// "8080.0" is accepted because it has no fraction, while "80.5" is rejected. 9999999999 parses as
// an integer but exceeds the int range of about 2.1e9, so it fails as out of range rather than as
// a wrong kind.
INSTANTIATE_TEST_SUITE_P(
    Numbers, IntField,
    testing::Values(DecodeCase{"int", "8080", "8080"}, DecodeCase{"null", "", "0"},
                    DecodeCase{"integral_float", "8080.0", "8080"},
                    DecodeCase{"fraction", "80.5", "p.v: expected an integer, got float 80.5"},
                    DecodeCase{"quoted", "\"8080\"",
                               "p.v: expected an integer, got string \"8080\""},
                    DecodeCase{"too_big", "9999999999", "p.v: integer 9999999999 out of range"},
                    DecodeCase{"bool", "true", "p.v: expected an integer, got boolean true"},
                    DecodeCase{"list", "[1]", "p.v: expected an integer, got a sequence"}),
    [](const auto& i) { return std::string(i.param.name); });

class DurationField : public testing::TestWithParam<DecodeCase> {};

TEST_P(DurationField, Decodes) {
  const auto& c = GetParam();
  auto doc = ParseYaml(std::string("v: ") + c.yaml);
  ASSERT_TRUE(doc) << doc.error().Message();
  auto d = DecodeDuration(*doc->Find("v"), "f.d");
  // Three outcomes are told apart: an error message, "absent" for a null field, or the length in
  // nanoseconds.
  std::string got;
  if (!d) {
    got = d.error().Message();
  } else if (!*d) {
    got = "absent";
  } else {
    got = std::to_string((*d)->count());
  }
  EXPECT_EQ(got, c.want);
}

// Worked values: 1.5h is 5400 s, or 5.4e12 ns. 2h45m is 9900 s. -1.5ms is -1500000 ns. A quoted
// "0" needs no unit, but a bare 0 still fails because the kind is checked first. 9999999999h is
// about 3.6e22 ns, beyond the int64 range, so it is reported as invalid.
INSTANTIATE_TEST_SUITE_P(
    Durations, DurationField,
    testing::Values(
        DecodeCase{"seconds", "30s", "30000000000"},
        DecodeCase{"fraction_hours", "1.5h", "5400000000000"},
        DecodeCase{"compound", "2h45m", "9900000000000"},
        DecodeCase{"micro_sign", "\"1\xC2\xB5s\"", "1000"},
        DecodeCase{"negative", "-1.5ms", "-1500000"}, DecodeCase{"leading_dot", ".5s", "500000000"},
        DecodeCase{"zero_string", "\"0\"", "0"}, DecodeCase{"null", "~", "absent"},
        DecodeCase{"bare_number", "30", "f.d: expected a duration string, got integer 30"},
        DecodeCase{"bare_zero", "0", "f.d: expected a duration string, got integer 0"},
        DecodeCase{"missing_unit", "\"30\"", "f.d: missing unit in duration \"30\""},
        DecodeCase{"unknown_unit", "30d", "f.d: unknown unit \"d\" in duration \"30d\""},
        DecodeCase{"no_digits", "s", "f.d: invalid duration \"s\""},
        DecodeCase{"overflow", "9999999999h", "f.d: invalid duration \"9999999999h\""},
        DecodeCase{"lone_dot", ".s", "f.d: invalid duration \".s\""}),
    [](const auto& i) { return std::string(i.param.name); });

// Errors inside a list name the index in brackets, and errors inside a map name the key after a
// dot. A wrong container kind names only the field. The env error is reported at B, not at A, so
// the float under A was taken as text.
TEST(DecodeLists, ElementErrorsNameTheIndex) {
  auto doc = ParseYaml("ports: [80, '81']\ntags: [a, {b: c}]\nenv: {A: 1.0, B: [x]}\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(DecodeIntList(*doc->Find("ports"), "ports").error().Message(),
            "ports[1]: expected an integer, got string \"81\"");
  EXPECT_EQ(DecodeStringList(*doc->Find("tags"), "tags").error().Message(),
            "tags[1]: expected a string, got a mapping");
  EXPECT_EQ(DecodeStringMap(*doc->Find("env"), "env").error().Message(),
            "env.B: expected a string, got a sequence");
  EXPECT_EQ(DecodeStringList(*doc->Find("env"), "env").error().Message(),
            "env: expected a sequence, got a mapping");
}

// ---- documents ----

struct ParseErrorCase {
  // Case suffix for gtest, so it must be unique.
  const char* name;
  const char* yaml;
  // The full expected message, including the 1-based line and column.
  const char* want;
};
// Prints the case by name in failure output.
void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseErrors : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseErrors, Rejects) {
  // Parsed with the default limits.
  auto doc = ParseYaml(GetParam().yaml);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), GetParam().want);
}

// A top-level sequence followed by a mapping counts as a second document, just as an explicit
// "---" does. An alias inside the node its anchor names is rejected rather than expanded.
INSTANTIATE_TEST_SUITE_P(
    Guards, ParseErrors,
    testing::Values(
        ParseErrorCase{"duplicate_key", "a: 1\nb: 2\na: 3\n",
                       "yaml: line 3, column 1: mapping key \"a\" already defined at line 1"},
        ParseErrorCase{"second_document", "a: 1\n---\nb: 2\n",
                       "yaml: line 2, column 1: more than one document"},
        ParseErrorCase{"implicit_second_document", "- a\nb: c\n",
                       "yaml: line 2, column 1: more than one document"},
        ParseErrorCase{"bad_indent", "a:\n  b: 1\n c: 2\n",
                       "yaml: line 3, column 2: end of map not found"},
        ParseErrorCase{"collection_key", "? [a]\n: b\n",
                       "yaml: line 1, column 3: mapping key must be a scalar"},
        ParseErrorCase{"undefined_alias", "a: *nope\n",
                       "yaml: line 1, column 4: the referenced anchor is not defined"},
        ParseErrorCase{"recursive_alias", "a: &x [1, *x]\n",
                       "yaml: line 1, column 11: alias refers to a node that contains it"},
        ParseErrorCase{"bad_int_tag", "a: !!int abc\n",
                       "yaml: line 1, column 4: cannot read \"abc\" as !!int"}),
    [](const auto& i) { return std::string(i.param.name); });

// Text with no node at all, whether empty, only a comment or only a document marker, gives a null
// document rather than an error.
TEST(ParseYaml, EmptyAndCommentOnlyAreNull) {
  for (const char* text : {"", "# nothing\n", "---\n"}) {
    auto doc = ParseYaml(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_TRUE(doc->IsNull()) << text;
  }
}

// The alias *b must compare equal to the node it names. An alias used as a key resolves to its
// scalar, so the key "name" can be looked up directly.
TEST(ParseYaml, AliasesAreCopies) {
  auto doc = ParseYaml("base: &b {x: 1, y: [a]}\nother: *b\nkey: &k name\n*k : v\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc->Find("other"), *doc->Find("base"));
  ASSERT_NE(doc->Find("name"), nullptr);
  EXPECT_EQ(doc->Find("name")->text, "v");
}

TEST(ParseYaml, AliasBombIsBounded) {
  // Each level doubles the previous one: 2^40 nodes once expanded.
  std::string text = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 40; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
            ", *a" + std::to_string(i - 1) + "]\n";
  }
  YamlLimits limits;
  limits.max_depth = 1000;  // only the node count can stop this one
  // Both the parse and the node count see the doubled structure, so the test expects the
  // 200000-node limit in the message.
  auto doc = ParseYaml(text, limits);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().Message().find("document too large: more than 200000 nodes"),
            std::string::npos)
      << doc.error().Message();
}

TEST(ParseYaml, LongStringAliasBombIsBounded) {
  // A 1 MiB (1048576-byte) scalar, named by anchor s.
  std::string text = "s: &s " + std::string(1 << 20, 'x') + "\nl: [";
  // The loop and the closing line together write 65 aliases, about 65 MiB of scalar text once
  // expanded. The node count stays near 67, so only the byte limit can trip.
  for (int i = 0; i < 64; ++i) text += "*s, ";
  text += "*s]\n";
  auto doc = ParseYaml(text);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().Message().find("bytes of scalars after alias expansion"), std::string::npos)
      << doc.error().Message();
}

TEST(ParseYaml, DeepNestingIsBounded) {
  // Two shapes must both fail: 100000 nested flow sequences, and 300 block mappings each indented
  // two more spaces than the last.
  for (const std::string& text : {std::string(100000, '[') + std::string(100000, ']'), [] {
                                    std::string s;
                                    for (int i = 0; i < 300; ++i)
                                      s += std::string(i * 2, ' ') + "k:\n";
                                    return s;
                                  }()}) {
    auto doc = ParseYaml(text);
    ASSERT_FALSE(doc);
  }
  // The 129th '[' sits at column 129 and opens level 129, one past the limit of 128, which fixes
  // the expected column.
  auto doc = ParseYaml(std::string(200, '[') + std::string(200, ']'));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "yaml: line 1, column 129: nesting deeper than 128 levels");
}

// ---- merge and paths ----

TEST(MergeYaml, MappingsMergeDeeplyAndEverythingElseReplaces) {
  // MergeYaml changes `base` in place with the values from `over`.
  auto base = ParseYaml(
      "watch: {stopFile: a, stateFile: s}\nprocesses: [{name: a}, {name: b}]\nlogs: x\n"
      "env: {A: 1}\n");
  auto over =
      ParseYaml("watch: {stopFile: b}\nprocesses: [{name: c}]\nlogs: {rootDir: r}\nenv: ~\n");
  ASSERT_TRUE(base && over);
  MergeYaml(*base, *over);
  auto want = ParseYaml(
      "watch: {stopFile: b, stateFile: s}\nprocesses: [{name: c}]\nlogs: {rootDir: r}\n"
      "env: ~\n");
  // Mappings merge key by key, so watch keeps stateFile. A sequence is replaced whole, so only
  // process c remains. A scalar can be replaced by a mapping, and a null override replaces the
  // base mapping instead of being skipped.
  EXPECT_EQ(*base, *want);
}

TEST(YamlHasPath, FollowsMappingsOnly) {
  // "rootDir:" has no value, so the path exists even though its value is null.
  auto doc = ParseYaml("logs:\n  rootDir:\nlist: [{rootDir: x}]\nscalar: 1\n");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(yamlHasPath(*doc, {"logs", "rootDir"}));
  EXPECT_FALSE(yamlHasPath(*doc, {"logs", "other"}));
  // The walk does not step into sequences, so a key inside a list item is not found.
  EXPECT_FALSE(yamlHasPath(*doc, {"list", "rootDir"}));
  EXPECT_FALSE(yamlHasPath(*doc, {"scalar", "x"}));
  // A null root has no paths at all.
  EXPECT_FALSE(yamlHasPath(YamlValue::Null(), {"logs"}));
}

}  // namespace
}  // namespace vantor::taskconfig
