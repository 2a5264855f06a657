// Task include loading over a small in-memory file set: the input is cut at NUL bytes into up to
// four files that include one another by name, with cycles, repeats and missing files.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "taskconfig/merge_core.h"

namespace {

using vantor::taskconfig::YamlValue;

const char* const kNames[] = {"/t/task.yaml", "/t/base.yaml", "/t/sub/a.yaml", "/t/sub/b.yaml"};

// Lexical join and clean of absolute paths, enough for the names above and what inputs write.
std::string Resolve(const std::string& from, const std::string& include) {
  std::string joined =
      include.starts_with('/') ? include : from.substr(0, from.rfind('/') + 1) + include;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool HasInclude(const YamlValue& v) { return v.IsMapping() && v.entries.count("include") != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> files;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* name : kNames) {
    size_t cut = in.find('\0');
    files[name] = std::string(in.substr(0, cut));
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  vantor::taskconfig::IncludeIO io;
  io.resolve = Resolve;
  io.read = [&files](const std::string& p, std::string& text, std::string& err) {
    auto it = files.find(p);
    if (it == files.end()) {
      err = "open " + p + ": no such file or directory";
      return false;
    }
    text = it->second;
    return true;
  };
  auto build = [&](YamlValue& out, vantor::taskconfig::MergeState& st) {
    st.lookup = [](std::string_view name) -> std::optional<std::string> {
      if (name == "A") return "a";
      if (name == "B") return "${A}";  // expanded again at each include level
      if (name == "BIG") return std::string(40000, 'x');
      return std::nullopt;
    };
    st.limits.max_depth = 32;
    st.limits.max_nodes = 4000;
    st.limits.max_scalar_bytes = 256 * 1024;
    st.max_files = 24;
    return vantor::taskconfig::BuildMergedDocument(kNames[0], io, st, out);
  };
  YamlValue doc;
  vantor::taskconfig::MergeState st;
  std::string err = build(doc, st);
  if (!st.chain.empty() || st.files > st.max_files) __builtin_trap();
  if (st.budget.scalar_bytes > st.limits.max_scalar_bytes) __builtin_trap();
  if (err.empty()) {
    if (!doc.IsMapping() || HasInclude(doc)) __builtin_trap();
  } else if (err.starts_with("include cycle detected: ")) {
    if (!files.count(err.substr(24))) __builtin_trap();
  }
  // Nothing but the files and the lookup decides the outcome.
  YamlValue again;
  vantor::taskconfig::MergeState st2;
  if (build(again, st2) != err) __builtin_trap();
  if (err.empty() && !(again == doc)) __builtin_trap();
  return 0;
}
