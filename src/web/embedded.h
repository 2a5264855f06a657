#pragma once

#include <span>
#include <string_view>

namespace vantor::web {

// One file of the read-only tree compiled into the program: "static/..." holds the built UI
// bundle (when one was built), "fallback/index.html" the page shown without it.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// All embedded files, sorted by name.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace vantor::web
