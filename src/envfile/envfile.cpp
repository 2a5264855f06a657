/*
 * Turns env-file text into an EnvSet in two stages. A Parser collects raw values line by line, and
 * ExpandFileValuesInPlace then resolves references through ExpandSet, asking the file's own keys
 * before a snapshot of the process environment. LoadRaw streams a file through a Parser, and Load
 * and Parse add expansion on top of LoadRaw and ParseRaw. A Parser is fed in order, finished, then
 * taken, and any error yields no set.
 */
#include "envfile/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"
#include "envfile/reference.h"

namespace vantor::envfile {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

void Parser::Add(std::string_view line) {
  auto kv = ParseLine(line);
  if (!kv) return;
  // Files are often written in key order: a key that sorts after every other one is appended
  // without a search. Values go straight into their nodes, so a file costs one set and no more.
  if (set_.empty() || set_.rbegin()->first < kv->key) {
    set_.emplace_hint(set_.end(), kv->key, kv->value);
    return;
  }
  // Here the key is out of order. A duplicate overwrites the stored value, so the later line wins;
  // otherwise lower_bound's result serves as the insertion hint.
  std::string key(kv->key);
  auto it = set_.lower_bound(key);
  if (it != set_.end() && it->first == key) {
    it->second.assign(kv->value);
    return;
  }
  set_.emplace_hint(it, std::move(key), kv->value);
}

// Leaves the parser holding an empty set.
EnvSet Parser::Take() { return std::exchange(set_, {}); }

Status Parser::Feed(std::string_view chunk) {
  auto apply = [this](std::string_view line) { Add(line); };
  if (!lines_.Feed(chunk, apply)) {
    return Fail("line " + std::to_string(lines_.LineNumber()) + " too long");
  }
  return Ok();
}

void Parser::Finish() {
  lines_.Finish([this](std::string_view line) { Add(line); });
}

Result<EnvSet> ParseRaw(std::string_view data) {
  Parser p;
  if (auto st = p.Feed(data); !st) return Fail(st.error());
  p.Finish();
  return p.Take();
}

NameLookup SetLookup(const EnvSet* set) {
  if (set == nullptr) return {};
  return [set](std::string_view name) -> std::optional<std::string_view> {
    // The name is copied because the map's find takes a std::string. The returned view points into
    // the set's node, so the set must outlive the lookup and the views it gives.
    auto it = set->find(std::string(name));
    if (it == set->end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

void ExpandFileValuesInPlace(EnvSet& set, const EnvSet* before, ExpandIssues* issues) {
  // The lookup captures the snapshot by reference; it is only called inside ExpandSet, while the
  // snapshot still exists.
  ProcessEnvSnapshot env;
  NameLookup outer = [&env](std::string_view name) { return env(name); };
  ExpandSet(set, outer, SetLookup(before),
            ExpandMode{.outer_first = false, .keep_unresolved = true}, issues);
}

EnvSet ExpandFileValues(const EnvSet& raw) {
  EnvSet set = raw;
  ExpandFileValuesInPlace(set);
  return set;
}

Result<EnvSet> Parse(std::string_view data, const EnvSet* before) {
  auto raw = ParseRaw(data);
  if (!raw) return Fail(raw.error());
  ExpandFileValuesInPlace(*raw, before);
  return raw;
}

Result<EnvSet> LoadRaw(const std::string& path) {
  if (base::TrimSpace(path).empty()) return Fail("env file path missing");
  auto fd = base::fs::OpenRegular(path);
  if (!fd) return Fail(fd.error());
  Parser parser;
  // Each read is at most one line's limit; the parser joins lines that span reads.
  std::vector<char> buf(kMaxLineBytes);
  while (true) {
    ssize_t n = ::read(fd->Get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing the load.
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read " + path, errno));
    }
    if (n == 0) break;
    if (auto st = parser.Feed(std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
      return Fail(Error::Wrap(st.error(), "read " + path));
    }
  }
  parser.Finish();
  return parser.Take();
}

Result<EnvSet> Load(const std::string& path, const EnvSet* before) {
  auto set = LoadRaw(path);
  if (!set) return Fail(set.error());
  ExpandFileValuesInPlace(*set, before);
  return set;
}

}  // namespace vantor::envfile
