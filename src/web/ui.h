#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "web/embedded.h"
#include "web/http_message.h"

namespace vantor::web {

using HandlerFunc = std::function<void(const Request&, Response&)>;

// The media type for a file name's extension, "" when unknown (".html" gives
// "text/html; charset=utf-8").
std::string_view ContentTypeFor(std::string_view name);

// Serves the "static/" part of `files` below `mountPrefix`: names that are not in the tree get
// the entry page (client-side routes survive a reload), hashed bundle files are cached for a
// year, everything else is "no-store"; without a built entry page "fallback/index.html" is used.
HandlerFunc uiHandlerAt(std::string mountPrefix, std::span<const EmbeddedFile> files);

}  // namespace vantor::web
