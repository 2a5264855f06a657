/*
 * Writes the shared response shapes, JSON plus a newline or a plain-text error, and parses request
 * bodies as JSON after a cheap depth scan.
 */
#include "web/respond.h"

#include <nlohmann/json.hpp>

#include "web/http_message.h"

namespace vantor::web {

void writeJSON(Response& res, int status, const base::OJson& v) {
  writeJSONText(res, status, base::EncodeJson(v));
}

void writeJSONText(Response& res, int status, std::string body) {
  res.status = status;
  body += '\n';
  res.set_content(std::move(body), "application/json");
}

void writeError(Response& res, int status, std::string_view msg) {
  res.status = status;
  // Headers left from an earlier body are removed before the error body replaces it.
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Type");
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(msg);
  body += '\n';
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

base::Result<nlohmann::json> ParseJsonBody(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  // The scan skips brackets inside strings and tracks backslash escapes, so an escaped quote
  // doesn't end a string; "[[1]]" reaches depth 2.
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return base::Fail("json nested too deeply");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return base::ParseJson(text);
}

}  // namespace vantor::web
