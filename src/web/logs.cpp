/*
 * Serves a task's run directory to clients: confined path joins, opening a log without following
 * links, capped tail and backward-chunk reads, case-insensitive line search, listings and SSE
 * framing. Every read goes through ReadRange on an open descriptor, and each reader stats the file
 * first so its offsets are bounded by the size seen then. pollStream ties these together for one
 * event stream: viewTask takes one look at the task and its listing, and pollStreamView compares
 * that with the StreamState from the previous poll, emitting only what changed and advancing the
 * stream's log offset.
 */
#include "web/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "runner/run_dir.h"

namespace vantor::web {
namespace {

// Adds st_mtim's seconds and nanoseconds, then truncates to SysTime's own tick size.
base::SysTime ModTime(const struct stat& st) {
  using namespace std::chrono;
  return base::SysTime(duration_cast<base::SysTime::duration>(seconds(st.st_mtim.tv_sec) +
                                                              nanoseconds(st.st_mtim.tv_nsec)));
}

// Length of the longest prefix of s that does not end inside a UTF-8 sequence, so a capped
// read never splits a character between two pieces. Only trailing bytes are examined.
size_t Utf8SafeLength(std::string_view s) {
  // Walks back at most three bytes to the last lead byte. Example: "ab\xC3" ends in the lead of a
  // 2-byte sequence with only 1 byte present, so 2 is returned; "ab\xC3\xA9" finds the lead two
  // back with need 2, so all 4 bytes stay. An ASCII last byte, or three trailing continuation
  // bytes, keeps the whole length.
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

// Reads with pread, so the descriptor's file position is neither used nor moved; an interrupted
// read retries, and reaching end of file early returns the shorter text instead of failing.
base::Result<std::string> ReadRange(int fd, std::string_view name, int64_t start, int64_t len) {
  std::string text(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got,
                        static_cast<off_t>(start + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("read " + std::string(name), errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

base::OJson ToJson(const LogTailResponse& r) {
  base::OJson j = base::OJson::object();
  j["file"] = r.File;
  j["offset"] = r.Offset;
  j["nextOffset"] = r.NextOffset;
  j["text"] = r.Text;
  if (r.Truncated) j["truncated"] = true;
  j["eof"] = r.Eof;
  return j;
}

base::Result<std::string> safeJoin(std::string_view root, std::string_view name) {
  if (root.empty() || name.empty()) return base::Fail("missing");
  // Cleaning first folds inner "..", so "a/../b.log" becomes "b.log"; the leading slash is then
  // dropped so an absolute name such as "/etc/passwd" lands under root.
  std::string clean = base::path::Clean(name);
  if (clean.starts_with('/')) clean.erase(0, 1);
  std::string joined = base::path::Join(root, clean);
  // A cleaned name that still climbs, like "a/../../x" becoming "../x", gives a relative path
  // starting with "../" and fails with "escape".
  auto rel = base::path::Rel(root, joined);
  if (!rel) return base::Fail(rel.error());
  if (*rel == ".." || rel->starts_with("../")) return base::Fail("escape");
  return joined;
}

base::Result<base::Fd> openLogFile(const std::string& log_dir, std::string_view name) {
  auto joined = safeJoin(log_dir, name);
  if (!joined) return base::Fail(joined.error());
  auto rel = base::path::Rel(log_dir, *joined);
  if (!rel) return base::Fail(rel.error());
  // Private run files fail with ENOENT, so a client sees them as absent; the check uses the
  // cleaned relative path, so "./sub/../name" is caught like "name".
  if (runner::RunDir::IsPrivateFile(*rel)) {
    return base::Fail(base::Error::Errno("open " + *joined, ENOENT));
  }
  // The directory itself is the daemon's own path; only what lies below it is untrusted.
  auto dir = base::OpenFile(log_dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return base::Fail(dir.error());
  std::vector<std::string> parts = base::Split(*rel, "/");
  // Each intermediate part is opened relative to the previous directory with O_NOFOLLOW and
  // O_DIRECTORY, so a linked or non-directory part fails at once; each new descriptor replaces the
  // previous one in dir.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd;
    do {
      fd = ::openat(dir->Get(), parts[i].c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(base::Error::Errno("open " + *joined, errno));
    *dir = base::Fd(fd);
  }
  // The last part is opened through OpenRegularAt relative to the innermost directory.
  return base::fs::OpenRegularAt(dir->Get(), parts.back(), *joined);
}

base::Result<LogTailResponse> readLogTail(int fd, std::string_view name, int64_t offset,
                                          int64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return base::Fail(base::Error::Errno("stat " + std::string(name), errno));
  const int64_t size = st.st_size;
  // An offset past the current size restarts reading at 0; want is clamped to the range 0 to
  // max_bytes.
  const int64_t start = offset <= size ? offset : 0;
  const int64_t want = std::clamp<int64_t>(size - start, 0, max_bytes);
  auto read = ReadRange(fd, name, start, want);
  if (!read) return base::Fail(read.error());
  std::string text = std::move(*read);
  const size_t got = text.size();
  // Only a read that filled max_bytes while more of the file remains is trimmed to a UTF-8
  // boundary. Example: "ab\xC3\xA9z" with max 3 reads "ab\xC3", trims it to "ab" and NextOffset
  // becomes 2. A safe length of 0 keeps the piece as it is, so a reader always advances.
  if (static_cast<int64_t>(got) == max_bytes && start + max_bytes < size) {
    if (size_t safe = Utf8SafeLength(text); safe > 0) text.resize(safe);
  }
  LogTailResponse r;
  r.File = std::string(name);
  r.Offset = start;
  r.NextOffset = start + static_cast<int64_t>(text.size());
  r.Text = std::move(text);
  r.Truncated = offset > size;
  // NextOffset rather than the raw read is compared, so a trimmed read does not count as end of
  // file.
  r.Eof = r.NextOffset >= size;
  return r;
}

base::Result<LogTailResponse> readLogTail(const std::string& path, std::string_view name,
                                          int64_t offset, int64_t max_bytes) {
  auto file = base::fs::OpenRegular(path, /*follow_links=*/false);
  if (!file) return base::Fail(file.error());
  return readLogTail(file->Get(), name, offset, max_bytes);
}

base::Result<LogTailResponse> readLogChunkBefore(int fd, std::string_view name, int64_t before,
                                                 int64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::Error::Errno("stat " + std::string(name), errno));
  }
  const int64_t end = std::clamp<int64_t>(before, 0, st.st_size);
  // A negative max_bytes counts as 0. Example: "one\ntwo\nthree\n" with before 14 and max 8 gives
  // end 14, start 6.
  int64_t start = std::max<int64_t>(0, end - std::max<int64_t>(max_bytes, 0));
  auto text = ReadRange(fd, name, start, end - start);
  if (!text) return base::Fail(text.error());
  // Continuing the example, byte 5 is 'w', so "o\n" is dropped and start moves to 8, giving
  // "three\n". A chunk holding no line break is kept whole, and one starting at 0 always starts a
  // line.
  if (start > 0) {
    // The byte before the chunk tells whether its first line is whole.
    auto prev = ReadRange(fd, name, start - 1, 1);
    if (!prev) return base::Fail(prev.error());
    if (*prev != "\n") {
      size_t nl = text->find('\n');
      if (nl != std::string::npos) {
        text->erase(0, nl + 1);
        start += static_cast<int64_t>(nl + 1);
      }
    }
  }
  LogTailResponse r;
  r.File = std::string(name);
  r.Offset = start;
  r.NextOffset = start + static_cast<int64_t>(text->size());
  r.Text = std::move(*text);
  // Truncated stays false here, because before is clamped rather than restarted.
  r.Eof = r.NextOffset >= st.st_size;
  return r;
}

base::OJson ToJson(const LogSearchResult& r) {
  base::OJson matches = base::OJson::array();
  for (const auto& m : r.Matches) {
    base::OJson j = base::OJson::object();
    j["offset"] = m.Offset;
    j["line"] = m.Line;
    j["text"] = m.Text;
    matches.push_back(std::move(j));
  }
  base::OJson j = base::OJson::object();
  j["matches"] = std::move(matches);
  j["truncated"] = r.Truncated;
  j["size"] = r.Size;
  return j;
}

namespace {

// Bytes asked for by each read while searching.
constexpr size_t kSearchChunk = 256 * 1024;
// A line longer than this is searched in pieces of this size (a match across a cut is missed),
// so that a log without line breaks cannot make the search hold it whole.
constexpr size_t kMaxSearchLine = 1 << 20;

// Folds only A to Z, so out keeps in's length and every index in the folded text is the same byte
// in the original, which Scan relies on when it cuts match text from the region.
void LowerAscii(std::string_view in, std::string& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// Scans one region made of whole lines (the last may be cut at kMaxSearchLine).
struct LineScanner {
  std::string needle;  // lower case
  // Matches on lines starting before this file offset are skipped, but their lines still count for
  // numbering.
  int64_t from = 0;
  // The most matches kept; finding one more sets Truncated and stops the search.
  size_t limit = 0;
  LogSearchResult* out = nullptr;
  int64_t line = 1;  // of the region's first byte
  // Reused buffer holding the folded region.
  std::string low;

  // false once the limit is passed.
  bool Scan(std::string_view region, int64_t region_offset) {
    LowerAscii(region, low);
    std::string_view hay(low);
    size_t counted = 0;  // line is the number of the line holding hay[counted]
    size_t pos = 0;
    while (true) {
      size_t hit = hay.find(needle, pos);
      if (hit == std::string_view::npos) break;
      size_t start = hay.rfind('\n', hit);
      start = start == std::string_view::npos ? 0 : start + 1;
      size_t end = hay.find('\n', hit);
      if (end == std::string_view::npos) end = hay.size();
      // Lines are numbered incrementally by counting newlines between the last counted point and
      // this match's line start, so each byte of a region is counted once.
      line += std::count(hay.begin() + counted, hay.begin() + start, '\n');
      counted = start;
      // The next search starts at this line's end, so a line with several hits yields one match.
      pos = end;
      if (region_offset + static_cast<int64_t>(start) < from) continue;
      // The limit is checked only when a further qualifying match turns up, so exactly limit
      // matches leave Truncated false.
      if (out->Matches.size() == limit) {
        out->Truncated = true;
        return false;
      }
      // Text is the original-case line cut at kMaxMatchText bytes; ToValidUtf8 repairs a character
      // the cut may split.
      std::string text(region.substr(start, std::min(end - start, kMaxMatchText)));
      out->Matches.push_back(
          {region_offset + static_cast<int64_t>(start), line, base::ToValidUtf8(text)});
    }
    // Counting the rest of the newlines leaves line at the number of the next region's first byte;
    // a region cut mid-line adds none, so the next piece continues the same line.
    line += std::count(hay.begin() + counted, hay.end(), '\n');
    return true;
  }
};

}  // namespace

base::Result<LogSearchResult> searchLog(int fd, std::string_view query, int64_t from,
                                        size_t limit) {
  LogSearchResult result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::Errno("stat log", errno));
  result.Size = st.st_size;
  // An empty query returns at once with only Size set.
  if (query.empty()) return result;
  LineScanner scan;
  LowerAscii(query, scan.needle);
  scan.from = from;
  scan.limit = limit;
  scan.out = &result;

  std::string buf;  // the lines not scanned yet: buf starts at buf_offset
  int64_t buf_offset = 0;
  int64_t read_at = 0;
  // Reading stops at the size taken by fstat, so lines appended during the search are not seen.
  while (read_at < result.Size) {
    int64_t want = std::min<int64_t>(kSearchChunk, result.Size - read_at);
    auto piece = ReadRange(fd, "log", read_at, want);
    if (!piece) return base::Fail(piece.error());
    if (piece->empty()) break;  // the file shrank
    read_at += static_cast<int64_t>(piece->size());
    buf += *piece;
    size_t cut = buf.rfind('\n');
    cut = cut == std::string::npos ? 0 : cut + 1;
    // A buffer with no newline that has reached kMaxSearchLine is scanned whole, which keeps buf
    // to about kMaxSearchLine plus one chunk.
    if (cut == 0 && buf.size() >= kMaxSearchLine) cut = buf.size();
    if (cut == 0) continue;
    // False from Scan means the limit was passed; the result, with Truncated set, is returned
    // without reading further.
    if (!scan.Scan(std::string_view(buf).substr(0, cut), buf_offset)) return result;
    buf.erase(0, cut);
    buf_offset += static_cast<int64_t>(cut);
  }
  // The leftover is an unterminated last line, or what remained when a read came back empty.
  if (!buf.empty()) scan.Scan(buf, buf_offset);
  return result;
}

base::Result<std::vector<vantorapi::LogFile>> listLogFiles(const std::string& dir) {
  if (dir.empty()) return base::Fail("logDir missing");
  auto entries = base::fs::ReadDir(dir);
  if (!entries) {
    // A directory that does not exist gives an empty listing, not an error.
    if (entries.error().IsNotExist()) return std::vector<vantorapi::LogFile>{};
    return base::Fail(entries.error());
  }
  std::vector<vantorapi::LogFile> out;
  for (const auto& e : *entries) {
    // Directories, links and private run files are dropped by their entry; Lstat then keeps only
    // regular files, so FIFOs, sockets and devices are dropped too.
    if (e.is_dir || e.is_symlink || runner::RunDir::IsPrivateFile(e.name)) continue;
    auto st = base::fs::Lstat(base::path::Join(dir, e.name));
    if (!st || !S_ISREG(st->st_mode)) continue;
    out.push_back({.ModTime = ModTime(*st), .Name = e.name, .Size = st->st_size});
  }
  // Sorting by name makes repeated listings of an unchanged directory encode identically, which
  // the string comparison in pollStreamView needs to stay quiet.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

void writeSSEEvent(std::string& out, std::string_view event, std::string_view payload) {
  if (!base::TrimSpace(event).empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // Each payload line gets its own "data: " prefix, since a bare newline would end the field; an
  // empty payload still writes one empty data line.
  for (const auto& line : base::Split(payload, "\n")) {
    out += "data: ";
    out += line;
    out += '\n';
  }
  out += '\n';
}

base::Result<TaskView> viewTask(const std::optional<taskrecord::TaskRecord>& task,
                                const std::string& log_dir) {
  if (!task) return base::Fail("task not found");
  TaskView v;
  v.state_json = base::EncodeJson(taskrecord::ApiJson(*task));
  v.log_dir = log_dir;
  // With no log directory the listing is skipped and files_json encodes the empty list as "[]".
  if (!log_dir.empty()) {
    auto listed = listLogFiles(log_dir);
    if (!listed) return base::Fail(listed.error());
    v.files = std::move(*listed);
  }
  v.files_json = base::EncodeJson(vantorapi::ToJson(v.files));
  return v;
}

namespace {

// Whether the stream's file may have changed since its offset. Only a plain name can be
// looked up in the listing; anything else is read each time.
bool MayHaveChanged(const StreamState& st, const TaskView& view) {
  if (st.file.find('/') != std::string::npos) return true;
  for (const auto& f : view.files) {
    // A size different from the offset covers both growth and truncation; readLogTail tells them
    // apart.
    if (f.Name == st.file) return f.Size != st.offset;
  }
  return false;  // not a regular file of the directory (yet)
}

}  // namespace

std::string pollStreamView(StreamState& st, const TaskView& view) {
  std::string out;
  // Changes are found by comparing encoded JSON with what this stream last sent, so the first poll
  // of a fresh StreamState sends both task_state and log_files.
  if (view.state_json != st.last_task_state) {
    writeSSEEvent(out, "task_state", view.state_json);
    st.last_task_state = view.state_json;
  }
  if (view.files_json != st.last_log_files) {
    writeSSEEvent(out, "log_files", view.files_json);
    st.last_log_files = view.files_json;
  }
  // Errors from opening or reading are dropped, so an unservable or escaping name only means no
  // log_append and the stream carries on.
  if (!base::TrimSpace(st.file).empty() && !view.log_dir.empty() && MayHaveChanged(st, view)) {
    if (auto file = openLogFile(view.log_dir, st.file)) {
      // A poll reads at most kMaxLogReadBytes, so a large backlog arrives over several polls; the
      // offset moves to NextOffset either way.
      if (auto tail = readLogTail(file->Get(), st.file, st.offset)) {
        st.offset = tail->NextOffset;
        // A restart after truncation is sent even with no text, so the client learns to reset its
        // view.
        if (tail->Truncated || !tail->Text.empty()) {
          writeSSEEvent(out, "log_append", base::EncodeJson(ToJson(*tail)));
        }
      }
    }
  }
  // An SSE comment line, which clients ignore, sent on every poll to keep the connection active.
  out += ": ping\n\n";
  return out;
}

base::Result<std::string> pollStream(StreamState& st,
                                     const std::optional<taskrecord::TaskRecord>& task,
                                     const std::string& log_dir) {
  auto view = viewTask(task, log_dir);
  if (!view) return base::Fail(view.error());
  return pollStreamView(st, *view);
}

}  // namespace vantor::web
