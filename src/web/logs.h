#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"
#include "taskrecord/record.h"
#include "vantorapi/api.h"

// Reading a task's run directory: confined joins, tails from a byte offset, listings, and the
// polling step of the live event stream.
namespace vantor::web {

// The most bytes one tail read (and so one log_append event) carries; a client continues from
// nextOffset, so a large log arrives in pieces instead of being held in memory whole.
inline constexpr int64_t kMaxLogReadBytes = 1 << 20;

struct LogTailResponse {
  std::string File;  // the name as the client gave it
  int64_t Offset = 0;
  int64_t NextOffset = 0;
  std::string Text;
  bool Truncated = false;  // written only when true
  bool Eof = false;
};
base::OJson ToJson(const LogTailResponse& r);

// root joined with name, confined lexically to root. Errors: "missing" (empty root or name),
// "escape" (the name climbs out of root). An absolute name is read relative to root.
base::Result<std::string> safeJoin(std::string_view root, std::string_view name);

// Opens the log file `name` of the run directory `log_dir`. A run directory is written by task
// processes, so nothing in it is trusted: the name is confined lexically (safeJoin's errors),
// then every part is opened relative to the directory without following a link and without
// blocking, and the result must be a regular file. Any other kind fails at once.
base::Result<base::Fd> openLogFile(const std::string& log_dir, std::string_view name);

// Reads from `offset` to the end of the open file, at most `max_bytes`. An offset beyond the
// file's size restarts at 0 and sets Truncated.
base::Result<LogTailResponse> readLogTail(int fd, std::string_view name, int64_t offset,
                                          int64_t max_bytes = kMaxLogReadBytes);
// The same for the file at `path`, which must be a regular file and not a link. A missing file
// fails with an error for which IsNotExist() holds.
base::Result<LogTailResponse> readLogTail(const std::string& path, std::string_view name,
                                          int64_t offset, int64_t max_bytes = kMaxLogReadBytes);

// The chunk of at most `max_bytes` that ends at `before` (clamped to the file's size) and starts
// at the beginning of a line: the partial first line is left out, unless the chunk holds no
// line break at all. Offset is the chunk's start, NextOffset its end.
base::Result<LogTailResponse> readLogChunkBefore(int fd, std::string_view name, int64_t before,
                                                 int64_t max_bytes);

struct LogMatch {
  int64_t Offset = 0;  // of the line's first byte
  int64_t Line = 0;    // 1-based
  std::string Text;    // the line, cut at kMaxMatchText bytes
};
struct LogSearchResult {
  std::vector<LogMatch> Matches;
  bool Truncated = false;  // more matches follow the last one
  int64_t Size = 0;        // the file's size when the search started; nothing beyond is read
};
inline constexpr size_t kMaxMatchText = 1000;
base::OJson ToJson(const LogSearchResult& r);
// The lines of the open file that hold `query` (ASCII case-insensitive), one match per line,
// from the first line that starts at or after `from`, at most `limit`. The file is read in
// pieces, never held whole.
base::Result<LogSearchResult> searchLog(int fd, std::string_view query, int64_t from, size_t limit);

// The regular files of `dir` sorted by name; links, directories, FIFOs, sockets and devices are
// left out, since none of them can be served. A missing directory gives an empty list.
base::Result<std::vector<vantorapi::LogFile>> listLogFiles(const std::string& dir);

// Appends one server-sent event: "event: NAME" (when NAME is not blank), a "data: " line per
// line of the payload, then a blank line.
void writeSSEEvent(std::string& out, std::string_view event, std::string_view payload);

// What one open event stream remembers between polls.
struct StreamState {
  std::string file;  // selected log file, may be empty
  int64_t offset = 0;
  std::string last_task_state;
  std::string last_log_files;
};

// One look at a task for every stream that follows it: its encoded API state, its log
// directory and the directory's listing.
struct TaskView {
  std::string state_json;
  std::string log_dir;
  std::vector<vantorapi::LogFile> files;
  std::string files_json;
};
// Fails with "task not found" when `task` is absent, and with listing errors.
base::Result<TaskView> viewTask(const std::optional<taskrecord::TaskRecord>& task,
                                const std::string& log_dir);
// The events one stream gets from `view`: task_state and log_files when they changed for it,
// log_append when its file grew or shrank, then a ping.
std::string pollStreamView(StreamState& st, const TaskView& view);

// One poll of a stream over the task's API state (with logURLBase set) and its log directory:
// viewTask, then pollStreamView.
base::Result<std::string> pollStream(StreamState& st,
                                     const std::optional<taskrecord::TaskRecord>& task,
                                     const std::string& log_dir);

}  // namespace vantor::web
