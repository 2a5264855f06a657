/*
 * Tests the message helpers. A parameterised table of DecodeURL cases comes first, each case named
 * after its own first field. Then query parsing is checked through Request's param accessors.
 * Last, Response header handling is checked: case-insensitive names, refused line breaks,
 * Content-Type replacement and the fallback redirect status.
 */
#include "web/http_message.h"

#include <gtest/gtest.h>

namespace vantor::web {
namespace {

struct DecodeCase {
  const char* name;
  const char* in;
  bool plus_is_space;
  const char* want;
};
class DecodeURLTest : public testing::TestWithParam<DecodeCase> {};
TEST_P(DecodeURLTest, Decodes) {
  EXPECT_EQ(DecodeURL(GetParam().in, GetParam().plus_is_space), GetParam().want);
}
// Each instance is named by DecodeCase::name, which gtest requires to hold only letters, digits
// and underscores; in the bad_hex case "%zz" is not hex and "%4" is too short to decode.
INSTANTIATE_TEST_SUITE_P(Web, DecodeURLTest,
                         testing::Values(DecodeCase{"plain", "/a/b", false, "/a/b"},
                                         DecodeCase{"escaped_slash_and_space", "/a%2Fb%20c", false,
                                                    "/a/b c"},
                                         DecodeCase{"mixed_case_hex", "%7e%7E", false, "~~"},
                                         DecodeCase{"plus_kept_in_path", "a+b", false, "a+b"},
                                         DecodeCase{"plus_is_space_in_query", "a+b", true, "a b"},
                                         DecodeCase{"bad_hex_left_alone", "%zz%4", false, "%zz%4"},
                                         DecodeCase{"trailing_percent", "a%", false, "a%"},
                                         DecodeCase{"letter", "%41", false, "A"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HttpMessage, QueryPairsAreDecodedAndRepeatsCountOnce) {
  Params p;
  // Kept: q=a%20b, q=c, flag and path; skipped: the repeated q=c, the empty pair and "=x"; so "q"
  // has two values and "+" in path decodes to a space.
  ParseQuery("q=a%20b&q=c&&=x&flag&q=c&path=%2Ftmp+x", p);
  EXPECT_EQ(p.count("q"), 2u);
  Request r;
  r.params = p;
  EXPECT_EQ(r.get_param_value("q"), "a b");
  EXPECT_EQ(r.get_param_value("q", 1), "c");
  // An index past the last value yields "" rather than failing.
  EXPECT_EQ(r.get_param_value("q", 2), "");
  EXPECT_TRUE(r.has_param("flag"));
  EXPECT_EQ(r.get_param_value("flag"), "");
  EXPECT_EQ(r.get_param_value("path"), "/tmp x");
  EXPECT_FALSE(r.has_param(""));
}

TEST(HttpMessage, HeadersIgnoreCaseAndRefuseLineBreaks) {
  Response res;
  res.set_header("X-Thing", "one");
  res.set_header("x-thing", "two");
  // Both headers carrying line breaks are refused, so only the two X-Thing values remain.
  res.set_header("X-Evil", "a\r\nSet-Cookie: b");
  res.set_header("X-Bad\n", "v");
  // An upper-case lookup finds values stored in any case, and they come back in insertion order.
  EXPECT_EQ(res.get_header_value("X-THING"), "one");
  EXPECT_EQ(res.get_header_value("X-THING", 1), "two");
  EXPECT_FALSE(res.has_header("X-Evil"));
  EXPECT_EQ(res.headers.size(), 2u);

  res.set_content("{}", "application/json");
  res.set_content("x", "text/plain");
  // A lower-case count of 1 shows the second set_content replaced the first Content-Type instead
  // of adding one.
  EXPECT_EQ(res.headers.count("content-type"), 1u);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(res.body, "x");

  Response redirect;
  // 200 is not a redirect status, so set_redirect falls back to 302.
  redirect.set_redirect("/next", 200);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.get_header_value("location"), "/next");
}

}  // namespace
}  // namespace vantor::web
