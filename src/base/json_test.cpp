/*
 * Checks EncodeJson's key order, escaping, number forms and indentation, and checks that ParseJson
 * reports bad text as an error value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantor::base {
namespace {

TEST(Json, OrderEscapesAndNumbers) {
  OJson v = OJson::object();
  v["z"] = "<a&b>";
  v["a"] = 1.0;
  // 1e-7 is below the 1e-6 cutoff, so it is written in scientific form with the exponent's leading
  // zero dropped.
  v["f"] = 1e-7;
  v["bad"] = std::string("x\xff", 2);
  v["sep"] = "\xE2\x80\xA8";
  v["n"] = nullptr;
  EXPECT_EQ(
      EncodeJson(v),
      R"({"z":"\u003ca\u0026b\u003e","a":1,"f":1e-7,"bad":"x\ufffd","sep":"\u2028","n":null})");
}

TEST(Json, IndentTwoSpaces) {
  OJson v = OJson::object();
  v["a"] = 1;
  v["e"] = OJson::object();
  v["l"] = OJson::array();
  v["n"] = OJson::array({1, 2});
  EXPECT_EQ(EncodeJson(v, true),
            "{\n  \"a\": 1,\n  \"e\": {},\n  \"l\": [],\n  \"n\": [\n    1,\n    2\n  ]\n}");
}

TEST(Json, ParseErrorIsValue) {
  // The truncated text fails without an exception.
  EXPECT_FALSE(ParseJson("{\"a\":"));
  auto ok = ParseJson(R"({"a":[1,2]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
}

}  // namespace
}  // namespace vantor::base
