/*
 * Answers a task's log requests from a task snapshot that the caller has already taken. The
 * handlers that read a file resolve the run directory through RequestedRunDir, refuse names that
 * safeJoin rejects and open through openLogFile, answering a status for each failure. Numbers in
 * the query go through ParseOffset, where an absent value reads as 0. The run list pairs each
 * run's files with its state record, using the live snapshot for the current run. The event stream
 * sends its first poll from here and then hands the connection to the StreamHub. Raw files are
 * sent through a content provider that reads with pread.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "runner/manager.h"
#include "runner/run_dir.h"
#include "taskrecord/record.h"
#include "web/http_message.h"
#include "web/logs.h"
#include "web/respond.h"
#include "web/router.h"
#include "web/server.h"
#include "web/stream_hub.h"

// The log endpoints of a task: its runs, tails from an offset or before one, search, the live
// event stream, raw files.
namespace vantor::web {
namespace {

// At most this many bytes are read per provider call when a raw file is sent.
constexpr size_t kRawChunkBytes = 64 * 1024;

std::optional<int64_t> ParseOffset(std::string_view s) {
  // An empty value means absent and reads as 0. "12x" fails because from_chars stops before the
  // end, and "-5" fails the sign check.
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// With bytes or before given but bytes at 0, a tail reads this much.
constexpr int64_t kDefaultChunkBytes = 256 * 1024;
constexpr size_t kDefaultSearchLimit = 200;
// A requested search limit above this is cut down to it, not refused.
constexpr size_t kMaxSearchLimit = 5000;

// The run directory a request reads: the task's current run, or with `run` an earlier run
// beside it. Fails with the status to answer.
struct DirError {
  int status;
  const char* message;
};
std::expected<std::string, DirError> RequestedRunDir(const Request& req,
                                                     const runner::TaskState& snap) {
  // The run id is trimmed, so " r1 " names the same run as "r1".
  std::string run(base::TrimSpace(queryValue(req, "run")));
  if (run.empty() || run == snap.RunID) {
    // A task without a log directory has no files. handleLogFile answers this case with 404
    // instead.
    if (snap.LogDir.empty()) return std::unexpected(DirError{403, "forbidden"});
    return snap.LogDir;
  }
  // The id is checked before it becomes part of a path.
  if (!runner::looksLikeRunID(run)) return std::unexpected(DirError{400, "bad run"});
  if (snap.LogDir.empty()) return std::unexpected(DirError{404, "not found"});
  // An earlier run's directory is built from the current LogDir, so it sits beside the current run
  // under the same task directory.
  std::string dir = runner::RunDir(snap.LogDir).Task().Run(run).Path();
  // Run directories are made by the daemon; a link in their place is not followed.
  auto st = base::fs::Lstat(dir);
  if (!st || !S_ISDIR(st->st_mode)) return std::unexpected(DirError{404, "not found"});
  return dir;
}

// A file name as a quoted header parameter can carry it.
std::string HeaderFileName(std::string_view name) {
  std::string out;
  for (char c : base::path::Base(std::string(name))) {
    // Only the base name is kept, and quotes, backslashes and control characters become '_'. For
    // example, `a"b.log` becomes `a_b.log`.
    out += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  }
  return out;
}

// What a run's state record says, read from its directory without following links.
std::optional<runner::TaskState> RunRecord(const runner::RunDir& dir) {
  auto rec = dir.ReadState();
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

base::OJson RunJson(const std::string& run_id, const runner::TaskState& rec, bool current,
                    const std::vector<vantorapi::LogFile>& logs) {
  base::OJson j = base::OJson::object();
  j["runId"] = run_id;
  // A run whose record has no status shows "unknown", as does a run with no record at all.
  j["status"] = rec.Status.empty() ? std::string("unknown") : rec.Status;
  base::PutTimeIfSet(j, "startedAt", rec.StartedAt);
  base::PutTimeIfSet(j, "stoppedAt", rec.StoppedAt);
  // The duration is set only when both times are. For example, a start at 10:00:00.0 and a stop at
  // 10:00:02.5 give 2500.
  if (rec.StartedAt && rec.StoppedAt) {
    j["durationMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(*rec.StoppedAt - *rec.StartedAt)
            .count();
  }
  j["current"] = current;
  j["logs"] = vantorapi::ToJson(logs);
  return j;
}

// The process a run's error names: `process "web" exited: exit status 127`.
std::optional<std::string> FailedProcess(std::string_view err) {
  constexpr std::string_view kLead = "process \"";
  // Worked example: for `process "web" exited: exit status 127`, at is 0, the prefix is dropped
  // and end is 3, which gives "web". With `process ""`, end is 0 and the result is nullopt.
  auto at = err.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  err.remove_prefix(at + kLead.size());
  auto end = err.find('"');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(err.substr(0, end));
}

std::optional<int> ExitCode(std::string_view err) {
  constexpr std::string_view kLead = "exit status ";
  // The last occurrence is used. from_chars reads the leading digits, so "127" followed by more
  // text still gives 127, while text without a digit gives nullopt.
  auto at = err.rfind(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  err.remove_prefix(at + kLead.size());
  int code = 0;
  auto [p, ec] = std::from_chars(err.data(), err.data() + err.size(), code);
  if (ec != std::errc() || p == err.data()) return std::nullopt;
  return code;
}

// The last lines of a process's stderr log: what usually says why it failed.
base::OJson StderrTail(const std::string& log_dir, const std::string& name) {
  constexpr size_t kLines = 20;
  constexpr int64_t kBytes = 16 * 1024;
  base::OJson out = base::OJson::array();
  if (log_dir.empty()) return out;
  auto file = openLogFile(log_dir, name);
  if (!file) return out;
  // Using the largest offset as the end asks for the last 16 KiB of the file.
  auto chunk = readLogChunkBefore(file->Get(), name, std::numeric_limits<int64_t>::max(), kBytes);
  if (!chunk) return out;
  std::vector<std::string> lines = base::Split(chunk->Text, "\n");
  // Text ending in a newline splits into a final empty line, which is removed.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t first = lines.size() > kLines ? lines.size() - kLines : 0;
  // A chunk cut at a byte offset can split a multi-byte character, so each line is made valid
  // UTF-8 before it goes into JSON.
  for (size_t i = first; i < lines.size(); ++i) out.push_back(base::ToValidUtf8(lines[i]));
  return out;
}

}  // namespace

void Server::taskLogs(const Req& req, Res& res, const runner::TaskState& snap) const {
  std::vector<vantorapi::LogFile> files;
  // A task without a log directory and without a run asked for answers an empty list with 200.
  if (!queryValue(req, "run").empty() || !snap.LogDir.empty()) {
    auto dir = RequestedRunDir(req, snap);
    if (!dir) return writeError(res, dir.error().status, dir.error().message);
    auto listed = listLogFiles(*dir);
    // A directory that cannot be listed is answered with 400 and the listing's message.
    if (!listed) return writeError(res, 400, listed.error().Message());
    files = std::move(*listed);
  }
  writeJSON(res, 200, vantorapi::ToJson(files));
}

void Server::taskRuns(Res& res, const runner::TaskState& snap) const {
  base::OJson out = base::OJson::array();
  if (snap.LogDir.empty()) return writeJSON(res, 200, out);
  const runner::TaskLogDir task_dir = runner::RunDir(snap.LogDir).Task();
  for (const auto& run : task_dir.RunIDs()) {
    const runner::RunDir dir = task_dir.Run(run);
    const bool current = run == snap.RunID;
    auto listed = listLogFiles(dir.Path());
    // A run whose listing fails still appears, with no files, instead of failing the whole answer.
    std::vector<vantorapi::LogFile> logs = listed ? std::move(*listed) : decltype(logs){};
    // The live record is newer than what the run has written so far.
    std::optional<runner::TaskState> rec = current ? std::optional(snap) : RunRecord(dir);
    // A missing record falls back to an empty state, so the run shows status "unknown" and no
    // times.
    out.push_back(RunJson(run, rec.value_or(runner::TaskState{}), current, logs));
  }
  writeJSON(res, 200, out);
}

void Server::taskLogSearch(const Req& req, Res& res, const runner::TaskState& snap) const {
  std::string file = queryValue(req, "file");
  if (file.empty()) return writeError(res, 400, "missing file");
  std::string q = queryValue(req, "q");
  if (q.empty()) return writeError(res, 400, "missing q");
  auto from = ParseOffset(queryValue(req, "from"));
  if (!from) return writeError(res, 400, "bad from");
  size_t limit = kDefaultSearchLimit;
  if (std::string l = queryValue(req, "limit"); !l.empty()) {
    auto v = ParseOffset(l);
    // A limit of 0 is refused. For example, 10000 becomes 5000.
    if (!v || *v == 0) return writeError(res, 400, "bad limit");
    limit = static_cast<size_t>(std::min<int64_t>(*v, kMaxSearchLimit));
  }
  auto dir = RequestedRunDir(req, snap);
  if (!dir) return writeError(res, dir.error().status, dir.error().message);
  // The name is checked with safeJoin before anything is opened.
  if (!safeJoin(*dir, file)) return writeError(res, 403, "forbidden");
  auto opened = openLogFile(*dir, file);
  if (!opened) return writeError(res, 404, "not found");
  auto found = searchLog(opened->Get(), q, *from, limit);
  if (!found) return writeError(res, 400, found.error().Message());
  writeJSON(res, 200, ToJson(*found));
}

base::OJson Server::taskDetail(const runner::TaskState& snap) const {
  base::OJson j = taskrecord::ApiJson(snap, taskrecord::UsageDetail::kProcesses);
  // Only a task in the error state gets a failure object.
  if (snap.Status != runner::kStatusError) return j;
  base::OJson failure = base::OJson::object();
  failure["message"] = snap.LastError;
  // The process, exit code and stderr tail are added only when the error message names a process.
  if (auto name = FailedProcess(snap.LastError)) {
    failure["process"] = *name;
    if (auto code = ExitCode(snap.LastError)) failure["exitCode"] = *code;
    // The default stderr log name is used unless a process of that name lists its own stderr log;
    // then that file's base name is used, and the last match wins.
    std::string err_log = runner::RunDir::StderrLogName(*name);
    for (const auto& p : snap.Processes) {
      if (p.Name == *name && !p.StderrLog.empty()) err_log = base::path::Base(p.StderrLog);
    }
    // The tail is always read from the current run's directory in snap.LogDir.
    failure["stderrTail"] = StderrTail(snap.LogDir, err_log);
  }
  j["failure"] = std::move(failure);
  return j;
}

void Server::taskLogTail(const Req& req, Res& res, const runner::TaskState& snap) const {
  std::string file = queryValue(req, "file");
  if (file.empty()) return writeError(res, 400, "missing file");
  auto offset = ParseOffset(queryValue(req, "offset"));
  if (!offset) return writeError(res, 400, "bad offset");
  std::string before_text = queryValue(req, "before");
  // An empty before parses as 0, so its text is kept to tell "not given" apart from 0.
  auto before = ParseOffset(before_text);
  if (!before) return writeError(res, 400, "bad before");
  std::string bytes_text = queryValue(req, "bytes");
  auto bytes = ParseOffset(bytes_text);
  if (!bytes) return writeError(res, 400, "bad bytes");
  auto dir = RequestedRunDir(req, snap);
  if (!dir) return writeError(res, dir.error().status, dir.error().message);
  if (!safeJoin(*dir, file)) return writeError(res, 403, "forbidden");
  // Whatever cannot be opened as a regular file inside the run directory does not exist here.
  auto opened = openLogFile(*dir, file);
  if (!opened) return writeError(res, 404, "not found");
  // `bytes` alone asks for the chunk at the end: how a log view opens.
  if (!before_text.empty() || !bytes_text.empty()) {
    // A bytes value of 0 means the default 256 KiB; any other value is capped at kMaxLogReadBytes.
    int64_t want = *bytes > 0 ? std::min(*bytes, kMaxLogReadBytes) : kDefaultChunkBytes;
    // Without before, the chunk ends at the end of the file.
    int64_t end = before_text.empty() ? std::numeric_limits<int64_t>::max() : *before;
    auto chunk = readLogChunkBefore(opened->Get(), file, end, want);
    if (!chunk) return writeError(res, 400, chunk.error().Message());
    base::OJson j = ToJson(*chunk);
    // start tells the client which offset to pass as before to page further back.
    j["start"] = chunk->Offset;
    return writeJSON(res, 200, j);
  }
  // Without before or bytes, the file is read forward from offset.
  auto tail = readLogTail(opened->Get(), file, *offset);
  if (!tail) return writeError(res, 400, tail.error().Message());
  writeJSON(res, 200, ToJson(*tail));
}

void Server::streamTask(Res& res, const Req& req, const std::string& taskKey) const {
  auto state = std::make_shared<StreamState>();
  // The followed file is trimmed here, and the hub's Round trims it again to tell whether the
  // stream follows a file.
  state->file = std::string(base::TrimSpace(queryValue(req, "file")));
  auto first = streams_->Poll(taskKey, *state);
  // A failed first poll is answered as a plain 400, before any stream header is set.
  if (!first) return writeError(res, 400, first.error().Message());

  res.status = 200;
  res.set_header("Content-Type", "text/event-stream");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
  // No thread waits for this stream: the hub's pump feeds it from the next round on.
  StartStream(res, [hub = streams_, taskKey, state,
                    first = std::move(*first)](std::shared_ptr<StreamConn> conn) {
    // A stream whose first send fails is never added to the hub.
    if (conn->Send(first)) hub->Add(taskKey, state, std::move(conn));
  });
}

void Server::handleLogFile(const Req& req, Res& res) const {
  if (req.method != "GET") return writeError(res, 405, "method not allowed");
  std::string_view rest = req.path;
  std::string prefix = logs_prefix_ + "/";
  // For example, with prefix "/logs", "/logs/web/out.log" leaves "web/out.log": key "web", name
  // "out.log". Anything after the first slash, further slashes included, is the name.
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return writeError(res, 400, "usage: " + logs_prefix_ + "/{taskKey}/{filename}");
  }
  std::string key(rest.substr(0, slash));
  std::string name(rest.substr(slash + 1));
  auto snap = mgr_.SnapshotTask(key);
  // No task and no log directory both answer 404.
  if (!snap || snap->LogDir.empty()) return writeError(res, 404, "not found");
  auto dir = RequestedRunDir(req, *snap);
  if (!dir)
    return writeError(res, dir.error().status == 403 ? 404 : dir.error().status,
                      dir.error().message);
  if (!safeJoin(*dir, name)) return writeError(res, 403, "forbidden");
  auto opened = openLogFile(*dir, name);
  if (!opened) return writeError(res, 404, "not found");
  // The provider lambda shares ownership of the descriptor, so it stays open for as long as the
  // provider is called.
  auto file = std::make_shared<base::Fd>(std::move(*opened));
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) return writeError(res, 404, "not found");
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  if (queryValue(req, "download") == "1") {
    res.set_header("Content-Disposition", "attachment; filename=\"" + HeaderFileName(name) + "\"");
  }
  // The size seen now is what is sent; a log still growing is read again by the next request.
  res.set_content_provider(static_cast<size_t>(st.st_size), "text/plain; charset=utf-8",
                           [file](size_t offset, size_t length, DataSink& sink) {
                             // Each call reads at most 64 KiB at the asked offset.
                             std::string buf(std::min(length, kRawChunkBytes), '\0');
                             ssize_t n = ::pread(file->Get(), buf.data(), buf.size(),
                                                 static_cast<off_t>(offset));
                             // A read error or end of file, for example when the file shrank below
                             // the announced size, returns false.
                             if (n <= 0) return false;
                             return sink.write(buf.data(), static_cast<size_t>(n));
                           });
}

}  // namespace vantor::web
