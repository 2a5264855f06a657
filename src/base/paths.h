#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Lexical path helpers for slash-separated paths. They never touch the disk (except Abs, which
// reads the working directory) and never resolve symbolic links.
namespace vantor::base::path {

// Shortest equivalent path: collapses separators, removes "." elements, folds "name/.." and a
// leading "/.."; drops a trailing separator; "" becomes ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(std::string_view a, std::string_view b);
// All but the last element, cleaned; "." when there is no separator.
std::string Dir(std::string_view p);
// The last element after trailing separators are removed; "" gives ".", all slashes give "/".
std::string Base(std::string_view p);
// The suffix from the final "." in the last element, or "".
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// The cleaned absolute form of p, joined to the working directory when relative.
Result<std::string> Abs(std::string_view p);
// Whether name can only ever name one entry of a directory: not empty, not "." or "..", and
// without "/", "\\", NUL or control characters.
bool IsPlainName(std::string_view name);
// Fails unless name IsPlainName, with a message naming `field` and the name:
// `task.name "../x": a name may not contain "/", "\\" or control characters, nor be "." or ".."`.
Status CheckPlainName(std::string_view field, std::string_view name);
// A relative path that joined to base gives target; fails when it cannot be made relative.
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace vantor::base::path
