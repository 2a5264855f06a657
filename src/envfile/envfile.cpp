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

Status Parser::Feed(std::string_view chunk) {
  auto apply = [this](std::string_view line) { ApplyLine(line, set_); };
  if (!lines_.Feed(chunk, apply)) {
    return Fail("line " + std::to_string(lines_.LineNumber()) + " too long");
  }
  return Ok();
}

void Parser::Finish() {
  lines_.Finish([this](std::string_view line) { ApplyLine(line, set_); });
}

Result<EnvSet> ParseRaw(std::string_view data) {
  Parser p;
  if (auto st = p.Feed(data); !st) return Fail(st.error());
  p.Finish();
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
  parser.Finish();
  return ExpandFileValues(parser.Take());
}

}  // namespace vantor::envfile
