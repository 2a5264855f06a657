/*
 * Maps cleaned request paths to handlers and supplies the path and query helpers handlers use.
 * Serve refuses NUL bytes, redirects to a trailing-slash or cleaned path while keeping the raw
 * query, then runs the longest matching pattern.
 */
#include "web/router.h"

#include "base/http_codec.h"
#include "base/paths.h"
#include "base/strings.h"
#include "web/http_message.h"
#include "web/respond.h"

namespace vantor::web {

// Registering a pattern already present replaces its handler instead of adding a second entry.
void Router::Handle(std::string pattern, HandlerFunc h) {
  for (auto& [p, handler] : routes_) {
    if (p == pattern) {
      handler = std::move(h);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(h));
}

bool Router::HasPattern(std::string_view p) const {
  for (const auto& r : routes_) {
    if (r.first == p) return true;
  }
  return false;
}

const HandlerFunc* Router::Match(std::string_view path) const {
  const HandlerFunc* best = nullptr;
  size_t best_len = 0;
  for (const auto& [p, h] : routes_) {
    bool hit = p.ends_with('/') ? path.starts_with(p) : path == p;
    // Longer patterns win: for "/api/x", with "/" and "/api/" registered, "/api/" is chosen.
    if (hit && (best == nullptr || p.size() > best_len)) {
      best = &h;
      best_len = p.size();
    }
  }
  return best;
}

void Router::Serve(const Request& req, Response& res) const {
  if (req.path.find('\0') != std::string::npos) {
    writeError(res, 400, "bad path");
    return;
  }
  std::string clean = cleanRequestPath(req.path);
  std::string query = rawQuery(req);
  auto redirect = [&](const std::string& to) {
    std::string loc = escapePath(to);
    if (!query.empty()) loc += "?" + query;
    res.set_redirect(loc, 301);
  };
  // A path lacking its slash is sent to the slash form when only that form is registered: "/docs"
  // goes to "/docs/" when only "/docs/" exists.
  if (!clean.ends_with('/') && !HasPattern(clean) && HasPattern(clean + "/")) {
    redirect(clean + "/");
    return;
  }
  // Any other path that cleaning changes is redirected: "/a//b/../c" goes to "/a/c".
  if (clean != req.path) {
    redirect(clean);
    return;
  }
  if (const HandlerFunc* h = Match(clean)) {
    (*h)(req, res);
    return;
  }
  writeError(res, 404, "404 page not found");
}

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = base::path::Clean(in);
  // Clean drops a trailing slash, so it is put back unless the result is the root.
  if (in.ends_with('/') && out != "/") out += '/';
  return out;
}

base::Result<std::string> pathUnescape(std::string_view s) {
  auto hex = base::HexValue;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A "%" needs two hex digits after it; the error quotes up to three characters from it, so
    // "a%4" reports "%4".
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
      std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return base::Fail("invalid URL escape " + base::Quote(bad));
    }
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view p) {
  // What a path may hold as it is: its separators and sub-delimiters.
  return base::PercentEncode(p, "/!$&'()*+,;=:@");
}

std::string rawQuery(const Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

std::string queryValue(const Request& req, const std::string& name) {
  if (!req.has_param(name)) return "";
  return std::string(base::TrimSpace(req.get_param_value(name, 0)));
}

std::vector<std::string> pathSegments(std::string_view path, std::string_view prefix) {
  // "/api/x/y/" with prefix "/api" gives ["x","y"]; a path that doesn't start with the prefix is
  // split whole.
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return {};
  return base::Split(path, "/");
}

}  // namespace vantor::web
