#include "envfile/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/strings.h"
#include "envfile/passes.h"
#include "envfile/reference.h"

namespace vantor::envfile {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

void Parser::Line(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() == '#') return;
  if (t.starts_with("export ")) t = base::TrimSpace(t.substr(7));
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = base::TrimSpace(t.substr(0, eq));
  if (key.empty()) return;
  std::string_view value = base::TrimSpace(t.substr(eq + 1));
  if (value.starts_with(kBom)) value.remove_prefix(kBom.size());
  value = Unquote(value);
  // One tree walk for both the replace and the insert case.
  std::string k(key);
  auto it = set_.lower_bound(k);
  if (it != set_.end() && it->first == k) {
    it->second.assign(value);
  } else {
    set_.emplace_hint(it, std::move(k), std::string(value));
  }
}

Status Parser::EndLine(std::string_view line, bool had_end) {
  ++line_no_;
  if (line.size() + (had_end ? 1 : 0) > kMaxLineBytes) {
    return Fail("line " + std::to_string(line_no_) + " too long");
  }
  if (had_end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  Line(line);
  return Ok();
}

Status Parser::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    if (nl == nullptr) {
      // Anything longer than a whole line (without its end) can no longer become valid.
      if (pending_.size() + chunk.size() > kMaxLineBytes) {
        return Fail("line " + std::to_string(line_no_ + 1) + " too long");
      }
      pending_.append(chunk);
      return Ok();
    }
    size_t n = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
    if (pending_.empty()) {
      if (auto st = EndLine(chunk.substr(0, n), true); !st) return st;
    } else {
      if (pending_.size() + n + 1 > kMaxLineBytes) {
        return Fail("line " + std::to_string(line_no_ + 1) + " too long");
      }
      pending_.append(chunk.substr(0, n));
      auto st = EndLine(pending_, true);
      pending_.clear();
      if (!st) return st;
    }
    chunk.remove_prefix(n + 1);
  }
  return Ok();
}

Status Parser::Finish() {
  if (pending_.empty()) return Ok();
  auto st = EndLine(pending_, false);
  pending_.clear();
  return st;
}

Result<EnvSet> ParseRaw(std::string_view data) {
  Parser p;
  if (auto st = p.Feed(data); !st) return Fail(st.error());
  if (auto st = p.Finish(); !st) return Fail(st.error());
  return p.Take();
}

EnvSet ExpandFileValues(const EnvSet& raw) {
  auto lookup = [&raw](const EnvSet& result,
                       std::string_view name) -> std::optional<std::string_view> {
    std::string key(name);
    if (auto it = result.find(key); it != result.end()) return it->second;
    if (auto it = raw.find(key); it != raw.end()) return it->second;
    return ProcessEnv(name);
  };
  return ExpandSetInPasses(raw, lookup, /*keep_unresolved=*/true);
}

Result<EnvSet> Parse(std::string_view data) {
  auto raw = ParseRaw(data);
  if (!raw) return Fail(raw.error());
  return ExpandFileValues(*raw);
}

Result<EnvSet> Load(const std::string& path) {
  if (base::TrimSpace(path).empty()) return Fail("env file path missing");
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  Parser parser;
  std::vector<char> buf(kMaxLineBytes);
  while (true) {
    ssize_t n = ::read(fd->Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read " + path, errno));
    }
    if (n == 0) break;
    if (auto st = parser.Feed(std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
      return Fail(Error::Wrap(st.error(), "read " + path));
    }
  }
  if (auto st = parser.Finish(); !st) return Fail(Error::Wrap(st.error(), "read " + path));
  return ExpandFileValues(parser.Take());
}

}  // namespace vantor::envfile
