/*
 * Tests the router's path helpers and its dispatch. The helpers covered are path cleaning,
 * percent-decoding of one path segment, and splitting a path under a prefix. Parameterized suites
 * feed name/input/expected triples, and each name becomes the test name's suffix. The fixture
 * registers a table shaped like the server's mounts. Dispatch builds GET requests against that
 * table, so tests can check which pattern answered, or which redirect the router gave.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include "web/http_message.h"

namespace vantor::web {
namespace {

// Input and expected output of cleanRequestPath: "." and empty segments drop, ".." removes the
// segment before it, ".." at the root stays at the root, and a trailing slash survives.
struct CleanCase {
  const char* name;
  const char* in;
  const char* want;
};
class CleanPath : public ::testing::TestWithParam<CleanCase> {};
TEST_P(CleanPath, Cleans) { EXPECT_EQ(cleanRequestPath(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Router, CleanPath,
                         ::testing::Values(CleanCase{"root", "/", "/"}, CleanCase{"empty", "", "/"},
                                           CleanCase{"keeps_trailing_slash", "/a/b/", "/a/b/"},
                                           CleanCase{"double_slash", "/a//b", "/a/b"},
                                           CleanCase{"dot", "/a/./b/", "/a/b/"},
                                           CleanCase{"dotdot", "/a/../b", "/b"},
                                           CleanCase{"above_root", "/../x", "/x"},
                                           CleanCase{"no_leading_slash", "a/b", "/a/b"}),
                         [](const auto& i) { return std::string(i.param.name); });

struct UnescapeCase {
  const char* name;
  const char* in;
  const char* want;  // nullptr: error
};
class PathUnescape : public ::testing::TestWithParam<UnescapeCase> {};
// Absence alone is checked for the error cases, so the error text is not part of the contract.
TEST_P(PathUnescape, Decodes) {
  auto got = pathUnescape(GetParam().in);
  if (GetParam().want == nullptr) {
    EXPECT_FALSE(got.has_value());
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, GetParam().want);
  }
}
// "plus_kept" pins that path decoding leaves '+' as is rather than turning it into a space; upper-
// and lower-case hex both decode.
INSTANTIATE_TEST_SUITE_P(Router, PathUnescape,
                         ::testing::Values(UnescapeCase{"plain", "ws:p:t", "ws:p:t"},
                                           UnescapeCase{"colon", "ws%3Ap%3at", "ws:p:t"},
                                           UnescapeCase{"slash", "a%2Fb", "a/b"},
                                           UnescapeCase{"plus_kept", "a+b", "a+b"},
                                           UnescapeCase{"bad_hex", "a%zz", nullptr},
                                           UnescapeCase{"truncated", "a%4", nullptr},
                                           UnescapeCase{"lone_percent", "%", nullptr}),
                         [](const auto& i) { return std::string(i.param.name); });

// The path is everything before the first '?' (npos takes the whole target). The target keeps the
// query, so a redirect can carry it into Location.
Response Dispatch(const Router& r, const std::string& target) {
  Request req;
  req.method = "GET";
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  Response res;
  r.Serve(req, res);
  return res;
}

// The handler writes its pattern's label as the body, so a test tells which registration served
// the request.
HandlerFunc Named(std::string name) {
  return [name](const Request&, Response& res) {
    res.status = 200;
    res.body = name;
  };
}

// Patterns ending in '/' match their whole subtree; the others match only the exact path.
class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    r.Handle("/", Named("root"));
    r.Handle("/vantor", Named("vantor-exact"));
    r.Handle("/vantor/", Named("vantor-tree"));
    r.Handle("/vantor/api/repos", Named("repos"));
    r.Handle("/vantor/api/repos/", Named("repo"));
    r.Handle("/vantor/web/", Named("ui"));
    r.Handle("/vantor/logs/", Named("logs"));
  }
  Router r;
};

// "/vantor/api/reposx" misses both "/vantor/api/repos" (exact only) and "/vantor/api/repos/"
// (needs the slash), so the longest subtree left is "/vantor/".
TEST_F(RouterTable, LongestPatternWins) {
  EXPECT_EQ(Dispatch(r, "/vantor/api/repos").body, "repos");
  EXPECT_EQ(Dispatch(r, "/vantor/api/repos/k/workspaces").body, "repo");
  EXPECT_EQ(Dispatch(r, "/vantor/api").body, "vantor-tree");
  EXPECT_EQ(Dispatch(r, "/vantor/api/reposx").body, "vantor-tree");
  EXPECT_EQ(Dispatch(r, "/vantor").body, "vantor-exact");
  EXPECT_EQ(Dispatch(r, "/x").body, "root");
}

// "/vantor/web" has no exact pattern but "/vantor/web/" exists, so the router answers 301 to the
// slash form. Unclean paths redirect to their cleaned form, keeping the query and escaping spaces
// as %20 in Location.
TEST_F(RouterTable, RedirectsMissingSlashAndUncleanPathsWithQuery) {
  auto slash = Dispatch(r, "/vantor/web?x=%2F");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.get_header_value("Location"), "/vantor/web/?x=%2F");
  auto logs = Dispatch(r, "/vantor/logs");
  EXPECT_EQ(logs.get_header_value("Location"), "/vantor/logs/");
  auto unclean = Dispatch(r, "/vantor//api/./repos/../repos?q=1");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.get_header_value("Location"), "/vantor/api/repos?q=1");
  auto escaped = Dispatch(r, "/vantor/web/a b/../c d");
  EXPECT_EQ(escaped.get_header_value("Location"), "/vantor/web/c%20d");
}

// No "/" pattern is registered here, so an unmatched path falls through to the router's own
// plain-text 404.
TEST(Router, NoMatchIs404PlainText) {
  Router r;
  r.Handle("/a", Named("a"));
  auto res = Dispatch(r, "/b");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
}

// A trailing slash yields no empty last segment, but an inner "//" keeps an empty segment: "x//y"
// gives x, "", y.
TEST(Router, PathSegments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pathSegments("/vantor/api/repos/", "/vantor/api/repos/"), V{});
  EXPECT_EQ(pathSegments("/vantor/api/repos/a/b/", "/vantor/api/repos/"), (V{"a", "b"}));
  EXPECT_EQ(pathSegments("/vantor/api/resources/x//y", "/vantor/api/resources/"),
            (V{"x", "", "y"}));
}

}  // namespace
}  // namespace vantor::web
