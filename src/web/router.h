#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "web/ui.h"

namespace vantor::web {

// Path patterns to handlers. A pattern ending in "/" matches every path below it, any other
// pattern only itself; the longest matching pattern wins. Routing never looks at the method.
class Router {
 public:
  void Handle(std::string pattern, HandlerFunc h);
  // Redirects unclean paths and missing trailing slashes (301), dispatches the rest, and answers
  // 404 "404 page not found" when nothing matches.
  void Serve(const Request& req, Response& res) const;

 private:
  bool HasPattern(std::string_view p) const;
  const HandlerFunc* Match(std::string_view path) const;

  std::vector<std::pair<std::string, HandlerFunc>> routes_;
};

// The lexically cleaned form of a request path: always starting with "/", no "." or ".."
// elements, no repeated slashes; a trailing slash is kept.
std::string cleanRequestPath(std::string_view p);
// Percent-decodes a path segment; a "%" not followed by two hex digits is an error.
base::Result<std::string> pathUnescape(std::string_view s);
// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view p);
// The raw query of the request target ("" when there is none).
std::string rawQuery(const Request& req);
// The first value of a query parameter, trimmed of white space; "" when missing.
std::string queryValue(const Request& req, const std::string& name);
// Cuts `prefix` from the front of `path` when present, trims "/" at both ends and splits on
// "/"; an empty remainder gives no segments.
std::vector<std::string> pathSegments(std::string_view path, std::string_view prefix);

}  // namespace vantor::web
