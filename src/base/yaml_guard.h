#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

// The parse guard under base/yaml.h, kept free of base/result.h so that it also builds where
// <expected> does not (the fuzz targets). Use base/yaml.h elsewhere.
namespace vantor::base::yaml {

// "yaml: line L, column C: " (1-based) for a mark, "yaml: " for the null mark.
std::string PositionPrefix(const YAML::Mark& m);
// The positioned, valid UTF-8 text of a yaml-cpp exception.
std::string ExceptionText(const YAML::Exception& e);

// Parses text holding at most one document into out (a Null node for empty or comment-only
// text). Rejects duplicate keys and a second document. Returns the error text, "" on success.
// Never throws.
std::string ParseDocument(std::string_view text, YAML::Node& out);

}  // namespace vantor::base::yaml
