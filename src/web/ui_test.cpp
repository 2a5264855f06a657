/*
 * Drives the UI handler in-process. Get builds one GET request, calls the handler once and returns
 * the filled response. The parameterised cases all mount kBuilt at "/vantor/web" and check status,
 * body, Cache-Control and Content-Type together. The plain tests cover a tree without a built
 * entry page under another mount, an empty tree, and the tree that is really embedded in the
 * binary.
 */
#include "web/ui.h"

#include <gtest/gtest.h>

#include "web/http_message.h"

namespace vantor::web {
namespace {

// Bodies are short markers, so each expectation shows which entry answered. "index-abc" has the
// shape of a hashed bundle name, and "docs/index.html" gives a directory that has its own index.
constexpr EmbeddedFile kBuilt[] = {
    {"fallback/index.html", "FALLBACK"},  {"static/assets/index-abc.css", "CSS"},
    {"static/assets/index-abc.js", "JS"}, {"static/docs/index.html", "DOCS"},
    {"static/favicon.bin", "BIN"},        {"static/index.html", "ENTRY"},
};
// Only the fallback page is present, with no "static/" entry at all, so the handler must fall back
// to it.
constexpr EmbeddedFile kUnbuilt[] = {{"fallback/index.html", "FALLBACK"}};

// Path and target carry the same string, so no query string is involved.
Response Get(const HandlerFunc& h, const std::string& path) {
  Request req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  Response res;
  h(req, res);
  return res;
}

// One expected response; `name` only labels the generated test, and the last two fields are
// compared with the Cache-Control and Content-Type values.
struct UICase {
  const char* name;
  const char* path;
  int status;
  const char* body;
  const char* cache;
  const char* type;
};
class UIHandler : public ::testing::TestWithParam<UICase> {};
TEST_P(UIHandler, Serves) {
  const auto& c = GetParam();
  auto res = Get(uiHandlerAt("/vantor/web", kBuilt), c.path);
  EXPECT_EQ(res.status, c.status);
  EXPECT_EQ(res.body, c.body);
  EXPECT_EQ(res.get_header_value("Cache-Control"), c.cache);
  EXPECT_EQ(res.get_header_value("Content-Type"), c.type);
}
constexpr const char* kHtml = "text/html; charset=utf-8";
// The bare mount with or without a slash, a client route and a missing asset all get the entry
// page with no-store, while existing bundle files are cached for a year. A file of unknown type is
// served with an empty Content-Type, and "a..b" is refused with 400 even though ".." sits inside a
// name rather than forming a segment.
INSTANTIATE_TEST_SUITE_P(
    UI, UIHandler,
    ::testing::Values(
        UICase{"mount_root", "/vantor/web/", 200, "ENTRY", "no-store", kHtml},
        UICase{"mount_without_slash", "/vantor/web", 200, "ENTRY", "no-store", kHtml},
        UICase{"client_route", "/vantor/web/tasks/abc", 200, "ENTRY", "no-store", kHtml},
        UICase{"bundle_script", "/vantor/web/assets/index-abc.js", 200, "JS",
               "public, max-age=31536000, immutable", "text/javascript; charset=utf-8"},
        UICase{"bundle_style", "/vantor/web/assets/index-abc.css", 200, "CSS",
               "public, max-age=31536000, immutable", "text/css; charset=utf-8"},
        UICase{"missing_asset_gets_entry", "/vantor/web/assets/gone.js", 200, "ENTRY", "no-store",
               kHtml},
        UICase{"directory_index", "/vantor/web/docs", 200, "DOCS", "no-store", kHtml},
        UICase{"unknown_type", "/vantor/web/favicon.bin", 200, "BIN", "no-store", ""},
        UICase{"dots_inside_name", "/vantor/web/a..b", 400, "bad path\n", "",
               "text/plain; charset=utf-8"}),
    [](const auto& i) { return std::string(i.param.name); });

// With no "static/index.html", a client route under a different mount still answers 200 with the
// fallback page as HTML.
TEST(UI, FallbackPageWithoutBundleAndOtherMount) {
  auto res = Get(uiHandlerAt("/vantor/velmora", kUnbuilt), "/vantor/velmora/tasks/x");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "FALLBACK");
  EXPECT_EQ(res.get_header_value("Content-Type"), kHtml);
}

// Neither an entry page nor the fallback exists, so the handler answers 404 instead of serving an
// empty page.
TEST(UI, EmptyTreeIs404) {
  auto res = Get(uiHandlerAt("/vantor/web", {}), "/vantor/web/");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

// Checks the tree the daemon really serves, so the fallback page is there even when no bundle was
// built.
TEST(UI, EmbeddedTreeHasFallbackPage) {
  bool found = false;
  for (const auto& f : EmbeddedFiles()) found |= f.name == "fallback/index.html";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vantor::web
