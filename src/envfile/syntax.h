#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "envfile/env_set.h"

// The line syntax of env files, kept free of the error types so fuzz targets can build it alone.
namespace vantor::envfile {

// The longest line, line end included, an env file may hold.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// The KEY=value of one line (given without its line end), or nullopt for a line that defines
// nothing: blank, a comment, no "=", or an empty key. Handles "export ", a leading byte-order
// mark on the value and one pair of matching outer quotes; there are no escapes.
std::optional<KeyValue> ParseLine(std::string_view line);

// Parses one line into `set`, a later key replacing an earlier one.
void ApplyLine(std::string_view line, EnvSet& set);

// Splits text fed in chunks into lines at "\n", dropping a "\r" before it. Once Feed returns
// false (a line over kMaxLineBytes), LineNumber() is that line's number and the splitter must not
// be fed again.
class LineSplitter {
 public:
  template <class OnLine>
  bool Feed(std::string_view chunk, OnLine&& on_line);
  // Delivers the last line, which needs no line end.
  template <class OnLine>
  void Finish(OnLine&& on_line);
  size_t LineNumber() const { return line_no_; }

 private:
  std::string pending_;  // a line split across chunks; never longer than kMaxLineBytes
  size_t line_no_ = 0;
};

template <class OnLine>
bool LineSplitter::Feed(std::string_view chunk, OnLine&& on_line) {
  while (!chunk.empty()) {
    size_t n = chunk.find('\n');
    if (n == std::string_view::npos) {
      // Longer than a whole line without its end: it can no longer become valid.
      if (pending_.size() + chunk.size() > kMaxLineBytes) {
        ++line_no_;
        return false;
      }
      pending_.append(chunk);
      return true;
    }
    ++line_no_;
    if (pending_.size() + n + 1 > kMaxLineBytes) return false;
    std::string_view line = chunk.substr(0, n);
    if (!pending_.empty()) {
      pending_.append(line);
      line = pending_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    pending_.clear();
    chunk.remove_prefix(n + 1);
  }
  return true;
}

template <class OnLine>
void LineSplitter::Finish(OnLine&& on_line) {
  if (pending_.empty()) return;
  ++line_no_;
  on_line(std::string_view(pending_));
  pending_.clear();
}

}  // namespace vantor::envfile
