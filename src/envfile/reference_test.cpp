/*
 * Tests the reference syntax through ExpandReferences: which spellings count as references, where
 * a default ends, that substituted text is not scanned again, that the byte limit is inclusive,
 * and that unterminated defaults stay linear.
 */
#include "envfile/reference.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vantor::envfile {
namespace {

// Expands against a fixed map, keeping unresolved references, as an env file does.
std::string Expand(std::string_view s, const std::map<std::string, std::string>& vars,
                   bool keep = true) {
  std::string out;
  auto lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // With a limit of npos expansion never stops early, so a false return is a failure in itself.
  EXPECT_TRUE(ExpandReferences(s, lookup, keep, std::string::npos, out));
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};
class ReferenceSyntax : public testing::TestWithParam<Case> {};
TEST_P(ReferenceSyntax, ExpandsOnlyWellFormedReferences) {
  EXPECT_EQ(Expand(GetParam().in, {{"A", "a"}, {"B_2", "b"}, {"EMPTY", ""}}), GetParam().want);
}
// In nested_default_ends_at_first_brace the default of "${NOPE:-${A}}" is "${A" and the trailing
// "}" is literal text, giving "${A}"; in default_not_expanded that default text is copied without
// being scanned.
INSTANTIATE_TEST_SUITE_P(
    Envfile, ReferenceSyntax,
    testing::Values(
        Case{"plain", "x${A}y${B_2}", "xayb"}, Case{"empty_value_is_a_hit", "<${EMPTY:-d}>", "<>"},
        Case{"default_unused", "${A:-d}", "a"}, Case{"default_used", "${NOPE:-d e}", "d e"},
        Case{"empty_default", "[${NOPE:-}]", "[]"}, Case{"unresolved_kept", "${NOPE}", "${NOPE}"},
        Case{"no_braces", "$A", "$A"}, Case{"dash_without_colon", "${A-x}", "${A-x}"},
        Case{"digit_first", "${1X}", "${1X}"}, Case{"underscore_first", "${_}", "${_}"},
        Case{"nested_default_ends_at_first_brace", "${NOPE:-${A}}", "${A}"},
        Case{"default_not_expanded", "${NOPE:-${A:-q}", "${A:-q"},
        Case{"unterminated", "${A", "${A"}, Case{"unterminated_default", "${A:-x", "${A:-x"},
        Case{"dollar_before_reference", "$${A}", "$a"}, Case{"bad_then_good", "${A:${A}", "${A:a"},
        Case{"default_with_newline_and_dollar", "${NOPE:-a\n$b}", "a\n$b"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ReferenceSyntax, SubstitutedTextIsNotScannedAgain) {
  EXPECT_EQ(Expand("${D}${D}", {{"D", "${D}"}}), "${D}${D}");
}

TEST(ReferenceSyntax, UnresolvedBecomesEmptyWhenNotKept) {
  EXPECT_EQ(Expand("<${NOPE}>", {}, /*keep=*/false), "<>");
}

TEST(ReferenceSyntax, StopsAtLimit) {
  std::string out;
  auto big = [](std::string_view) -> std::optional<std::string_view> { return "0123456789"; };
  // Two 10-byte values fill 20 bytes; the third would make 30, past 25, so expansion stops with
  // the first 20 bytes kept.
  EXPECT_FALSE(ExpandReferences("${A}${A}${A}", big, false, 25, out));
  EXPECT_LE(out.size(), 25u);
  out.clear();
  // Reaching the limit exactly is allowed.
  EXPECT_TRUE(ExpandReferences("${A}${A}", big, false, 20, out));
  EXPECT_EQ(out.size(), 20u);
}

// Many unterminated defaults must not make the scan quadratic (the test would time out).
TEST(ReferenceSyntax, ManyUnterminatedDefaultsStayLinear) {
  std::string s;
  for (int i = 0; i < 200000; ++i) s += "${A:-";
  // With no "}" anywhere every "${A:-" stays literal, and the cached miss answers each later
  // search.
  EXPECT_EQ(Expand(s, {{"A", "a"}}), s);
  s += "}";
  std::string out = Expand(s, {});
  // Now the first "${A:-" takes everything up to the final "}" as its default; A is unset, so the
  // result is the input without its first five bytes and its last one.
  EXPECT_EQ(out, s.substr(5, s.size() - 6));
}

}  // namespace
}  // namespace vantor::envfile
