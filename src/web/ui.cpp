/*
 * Serves an embedded web app from a table of files that lower_bound requires to be sorted by name.
 * The request path, minus the mount prefix, is cleaned and looked up under static/. A directory
 * name maps to its index.html, and an unknown name falls back to index.html, so any app route
 * loads the app. Files under assets/ are cached for a year and the rest not at all. The content
 * type comes from the extension.
 */
#include "web/ui.h"

#include <algorithm>
#include <optional>

#include "base/paths.h"
#include "base/strings.h"
#include "web/http_message.h"
#include "web/respond.h"

namespace vantor::web {
namespace {

constexpr std::string_view kStaticRoot = "static/";
// Used only when index.html itself is not under static/.
constexpr std::string_view kFallbackIndex = "fallback/index.html";

std::optional<std::string_view> Find(std::span<const EmbeddedFile> files, std::string_view name) {
  // The comparator orders by name, so files must be sorted the same way for the search to be
  // right.
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == files.end() || it->name != name) return std::nullopt;
  return it->data;
}

bool IsDir(std::span<const EmbeddedFile> files, std::string_view name) {
  // For example, "static/docs" gives "static/docs/". If any file sits in that directory, the first
  // name at or after the prefix starts with it.
  std::string prefix = std::string(name) + "/";
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name.starts_with(prefix);
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash is no extension, so "a.b/c" gets no type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  // Lower-cased, so ".PNG" matches ".png".
  std::string ext = base::ToLower(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "";
}

HandlerFunc uiHandlerAt(std::string mountPrefix, std::span<const EmbeddedFile> files) {
  return [mount = std::move(mountPrefix), files](const Request& req, Response& res) {
    std::string_view rest = req.path;
    if (rest.starts_with(mount)) rest.remove_prefix(mount.size());
    if (rest.empty()) rest = "/";
    // Any "..", even inside a name such as "a..b", is refused before cleaning.
    if (rest.find("..") != std::string_view::npos) {
      writeError(res, 400, "bad path");
      return;
    }
    // Cleaning with a leading slash and then dropping it turns "/x//y/" into "x/y".
    std::string name = base::path::Clean("/" + std::string(rest)).substr(1);
    if (name.empty()) name = "index.html";
    auto in_tree = [&](const std::string& n) { return std::string(kStaticRoot) + n; };
    if (IsDir(files, in_tree(name))) name += "/index.html";
    // An unknown name serves the app's index.html, so routes handled in the browser load the app.
    if (!Find(files, in_tree(name))) name = "index.html";

    if (name.starts_with("assets/")) {
      res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    } else {
      res.set_header("Cache-Control", "no-store");
    }
    auto data = Find(files, in_tree(name));
    // When index.html is not under static/, the fallback page is served.
    if (!data && name == "index.html") data = Find(files, kFallbackIndex);
    if (!data) {
      writeError(res, 404, "404 page not found");
      return;
    }
    res.status = 200;
    std::string_view type = ContentTypeFor(name);
    // Without a known type, the body is set raw and no content type is given.
    if (type.empty()) {
      res.body.assign(data->data(), data->size());
    } else {
      res.set_content(data->data(), data->size(), std::string(type));
    }
  };
}

}  // namespace vantor::web
