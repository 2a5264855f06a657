#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "web/http_message.h"

namespace vantor::web {

// The one way JSON is answered: "application/json", the given status, compact JSON with the
// HTML-sensitive characters escaped, then a newline.
void writeJSON(Response& res, int status, const base::OJson& v);
// The same for JSON text already encoded that way (without the newline).
void writeJSONText(Response& res, int status, std::string body);
// A plain-text failure: "text/plain; charset=utf-8", "nosniff", the message plus a newline.
void writeError(Response& res, int status, std::string_view msg);

// The deepest nesting of arrays and objects a request body may have.
inline constexpr int kMaxJsonDepth = 64;
// Parses a request body as JSON, refusing nesting beyond kMaxJsonDepth before the parser builds
// anything: a megabyte of "[" would otherwise become a million nested values.
base::Result<nlohmann::json> ParseJsonBody(std::string_view text);

}  // namespace vantor::web
