#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taskconfig/yaml_core.h"

// The include and expansion steps of loading a task file, kept free of the error types (errors
// are texts, "" for success) so fuzz targets can build them alone.
namespace vantor::taskconfig {

// How the merge reaches files; the loader gives the disk, a fuzz target a small in-memory set.
struct IncludeIO {
  // The absolute, cleaned path of `include` as named in the file at `from` (absolute).
  std::function<std::string(const std::string& from, const std::string& include)> resolve;
  // Reads a file into `text`; on failure returns false with `err` set.
  std::function<bool(const std::string& path, std::string& text, std::string& err)> read;
};

// State of one task load, shared by the task file and all its includes.
struct MergeState {
  // Reference lookup; empty means the process environment.
  std::function<std::optional<std::string>(std::string_view)> lookup;
  YamlLimits limits;
  YamlBudget budget;
  size_t max_files = 256;
  std::vector<std::string> chain;  // the task file and the includes being loaded above
  size_t files = 0;
};

// Builds the merged document of the file at `path` (absolute, cleaned): its includes merged in
// order, the file over them, then references expanded over the result.
std::string BuildMergedDocument(const std::string& path, const IncludeIO& io, MergeState& st,
                                YamlValue& out);

// Expands the references of every string of a document except the env plan lists, which keep
// theirs. Each string may reach kMaxValueBytes and all growth together the document's scalar
// budget; both are checked while expanding.
std::string ExpandDocument(YamlValue& doc, MergeState& st);

}  // namespace vantor::taskconfig
