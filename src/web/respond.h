#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace httplib {
struct Response;
}

namespace vantor::web {

// The one way JSON is answered: "application/json", the given status, compact JSON with the
// HTML-sensitive characters escaped, then a newline.
void writeJSON(httplib::Response& res, int status, const base::OJson& v);
// A plain-text failure: "text/plain; charset=utf-8", "nosniff", the message plus a newline.
void writeError(httplib::Response& res, int status, std::string_view msg);

}  // namespace vantor::web
