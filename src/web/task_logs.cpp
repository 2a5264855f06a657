#include <fcntl.h>
#include "web/http_message.h"
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/strings.h"
#include "runner/manager.h"
#include "web/logs.h"
#include "web/respond.h"
#include "web/router.h"
#include "web/server.h"
#include "web/stream_hub.h"

// The log endpoints of a task: tails from an offset, the live event stream, raw files.
namespace vantor::web {
namespace {

constexpr size_t kRawChunkBytes = 64 * 1024;

std::optional<int64_t> ParseOffset(std::string_view s) {
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

void Server::taskLogTail(const Req& req, Res& res, const runner::TaskState& snap) const {
  std::string file = queryValue(req, "file");
  if (file.empty()) return writeError(res, 400, "missing file");
  auto offset = ParseOffset(queryValue(req, "offset"));
  if (!offset) return writeError(res, 400, "bad offset");
  if (snap.LogDir.empty()) return writeError(res, 403, "forbidden");
  if (!safeJoin(snap.LogDir, file)) return writeError(res, 403, "forbidden");
  // Whatever cannot be opened as a regular file inside the run directory does not exist here.
  auto opened = openLogFile(snap.LogDir, file);
  if (!opened) return writeError(res, 404, "not found");
  auto tail = readLogTail(opened->Get(), file, *offset);
  if (!tail) return writeError(res, 400, tail.error().Message());
  writeJSON(res, 200, ToJson(*tail));
}

void Server::streamTask(Res& res, const Req& req, const std::string& taskKey) const {
  auto state = std::make_shared<StreamState>();
  state->file = std::string(base::TrimSpace(queryValue(req, "file")));
  auto first = streams_->Poll(taskKey, *state);
  if (!first) return writeError(res, 400, first.error().Message());

  res.status = 200;
  res.set_header("Content-Type", "text/event-stream");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
  // No thread waits for this stream: the hub's pump feeds it from the next round on.
  StartStream(res, [hub = streams_, taskKey, state,
                    first = std::move(*first)](std::shared_ptr<StreamConn> conn) {
    if (conn->Send(first)) hub->Add(taskKey, state, std::move(conn));
  });
}

void Server::handleLogFile(const Req& req, Res& res) const {
  if (req.method != "GET") return writeError(res, 405, "method not allowed");
  std::string_view rest = req.path;
  std::string prefix = logsPrefix_ + "/";
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return writeError(res, 400, "usage: " + logsPrefix_ + "/{taskKey}/{filename}");
  }
  std::string key(rest.substr(0, slash));
  std::string name(rest.substr(slash + 1));
  auto snap = mgr_.SnapshotTask(key);
  if (!snap || snap->LogDir.empty()) return writeError(res, 404, "not found");
  if (!safeJoin(snap->LogDir, name)) return writeError(res, 403, "forbidden");
  auto opened = openLogFile(snap->LogDir, name);
  if (!opened) return writeError(res, 404, "not found");
  auto file = std::make_shared<base::Fd>(std::move(*opened));
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) return writeError(res, 404, "not found");
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // The size seen now is what is sent; a log still growing is read again by the next request.
  res.set_content_provider(static_cast<size_t>(st.st_size), "text/plain; charset=utf-8",
                           [file](size_t offset, size_t length, DataSink& sink) {
                             std::string buf(std::min(length, kRawChunkBytes), '\0');
                             ssize_t n = ::pread(file->Get(), buf.data(), buf.size(),
                                                 static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buf.data(), static_cast<size_t>(n));
                           });
}

}  // namespace vantor::web
