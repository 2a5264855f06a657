/*
 * Implements the vantorctl commands against the daemon's HTTP API under /vantor/api. A command
 * first turns names into task records through Resolve, which loads tasks and workspaces and
 * applies SelectTasks. It then posts an action or fetches data and writes through Print to the
 * session's out and err streams; errors go through Report, which also picks the exit code. With
 * --wait, restart and stop follow each task's event stream in WaitFor and pass every state to a
 * judge until it gives a verdict or the timeout passes. Logs come from the API's tail, from the
 * stream when followed, or from disk for an earlier run.
 */
#include "ctl/commands.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "ctl/endpoint.h"
#include "ctl/format.h"
#include "ctl/sse.h"
#include "ctl/wait.h"

namespace vantor::ctl {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Prefix of every API path this file requests.
const std::string kApi = "/vantor/api";
// How the daemon answers a start it refuses because required env values are missing.
constexpr int kStartRefused = 409;
// Logs of an earlier run are read from disk; this bounds what one command holds in memory.
constexpr size_t kOldLogLimit = size_t{1} << 30;

// fwrite writes exactly `size` bytes, so the text needs no terminator and may contain NUL bytes.
void Print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// The key is escaped so that it stays a single path segment.
std::string TaskPath(const std::string& key) { return kApi + "/tasks/" + Escape(key); }

// When `text` is given, the raw body is handed back, so Ls --json can print the records exactly as
// the daemon sent them. It is filled even when parsing fails.
base::Result<std::vector<TaskRecord>> LoadTasks(Session& s, std::string* text = nullptr) {
  auto body = s.http.GetText(kApi + "/tasks");
  if (!body) return base::Fail(body.error());
  auto tasks = ParseTasks(*body);
  if (text) *text = std::move(*body);
  return tasks;
}

// Indexed by workspace key. If the daemon sent a key twice, emplace keeps the first record.
base::Result<std::map<std::string, WorkspaceRecord>> LoadWorkspaces(Session& s) {
  auto j = s.http.GetJson(kApi + "/workspaces");
  if (!j) return base::Fail(j.error());
  auto list = ParseWorkspaces(*j);
  if (!list) return base::Fail(list.error());
  std::map<std::string, WorkspaceRecord> out;
  for (auto& w : *list) out.emplace(w.key, std::move(w));
  return out;
}

// The tasks that the names pick, each once, in the order named; `all` takes every match.
base::Result<std::vector<TaskRecord>> Resolve(Session& s, const std::vector<std::string>& names,
                                              bool all) {
  // Tasks and workspaces are loaded once and shared by every name.
  auto tasks = LoadTasks(s);
  if (!tasks) return base::Fail(tasks.error());
  auto workspaces = LoadWorkspaces(s);
  if (!workspaces) return base::Fail(workspaces.error());
  std::vector<TaskRecord> picked;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    auto m = SelectTasks(*tasks, name, s.filter, all, *workspaces);
    if (!m) return base::Fail(m.error());
    for (TaskRecord& t : *m) {
      // `seen` keeps a task that several names pick once, at the position of its first name: "web"
      // and "shop:web" naming the same task give one record.
      if (seen.insert(t.Key).second) picked.push_back(std::move(t));
    }
  }
  return picked;
}

// One task only, whatever --all says.
base::Result<TaskRecord> ResolveOne(Session& s, const std::string& name) {
  // Passes all=false, so the session's --all has no effect here.
  auto picked = Resolve(s, {name}, /*all=*/false);
  if (!picked) return base::Fail(picked.error());
  return picked->front();
}

// A fresh record for one task, read by key.
base::Result<TaskRecord> FetchTask(Session& s, const std::string& key) {
  auto body = s.http.GetText(TaskPath(key));
  if (!body) return base::Fail(body.error());
  return ParseTask(*body);
}

// Decides, on the task's latest record, whether a wait is over.
using Judge = std::function<Verdict(const TaskRecord&, WaitClock::time_point)>;

// The record on which the judge gave its verdict, together with that verdict.
struct WaitEnd {
  TaskRecord task;
  Verdict verdict;
};

// Follows the task's event stream until `judge` gives a verdict or timeout_s passes. The stream's
// pings ask the judge again every half second while the state holds, so that time can tell.
// `hint` explains a timeout: what was waited for.
base::Result<WaitEnd> WaitFor(Session& s, const std::string& key, const Judge& judge, int timeout_s,
                              const std::function<std::string()>& hint) {
  EventParser parser;
  std::optional<TaskRecord> last;
  std::optional<WaitEnd> result;
  // Records the first verdict other than kWait and returns true, which tells the stream callback
  // to stop.
  auto judged = [&] {
    Verdict v = judge(*last, WaitClock::now());
    if (v != Verdict::kWait) result = WaitEnd{*last, v};
    return v != Verdict::kWait;
  };
  // The timeout goes to Stream in milliseconds. A callback that returns false ends the stream.
  auto st = s.http.Stream(TaskPath(key) + "/stream", timeout_s * 1000L, [&](std::string_view b) {
    bool fresh = false;
    for (Event& e : parser.Feed(b)) {
      // Events other than task states are ignored, and a state that does not parse is skipped.
      if (e.name != "task_state") continue;
      auto t = ParseTask(e.data);
      if (!t) continue;
      last = std::move(*t);
      fresh = true;
      // Every state is judged, not only the latest of a batch: a run that failed and was
      // started again by someone else meanwhile still failed.
      if (judged()) return false;
    }
    // A ping: the state held; time alone may decide.
    return fresh || !last || !judged();
  });
  // A verdict wins even if the stream then ended with an error.
  if (result) return std::move(*result);
  // A timeout reads, for example, "ws1:shop:web: still running after 30s; waited for its ports and
  // the settle time". The status is "unknown" when no state ever arrived.
  if (!st && st.error().Is(std::errc::timed_out)) {
    std::string status = last && !last->Status.empty() ? last->Status : "unknown";
    std::string why = hint ? hint() : "";
    return base::Fail(fmt::format("{}: still {} after {}s{}", key, status, timeout_s,
                                  why.empty() ? "" : "; " + why));
  }
  if (!st) return base::Fail(st.error());
  // The stream closed without an error before any verdict.
  return base::Fail(key + ": the daemon ended the stream");
}

// A reply without a string "text" field gives an empty tail, not an error.
base::Result<std::string> LogTail(Session& s, const std::string& key, const std::string& file) {
  auto j = s.http.GetJson(TaskPath(key) + "/log-tail?file=" + Escape(file));
  if (!j) return base::Fail(j.error());
  auto text = j->find("text");
  return text != j->end() && text->is_string() ? text->get<std::string>() : std::string();
}

std::string JsonStr(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The process the daemon names as the cause of the task's failure ("" when it names none), from
// the task's detail: the daemon reads its own error, so the client need not know its wording.
std::string FailedProcess(Session& s, const std::string& key) {
  auto detail = s.http.GetJson(TaskPath(key));
  if (!detail || !detail->is_object()) return "";
  auto failure = detail->find("failure");
  return failure != detail->end() && failure->is_object() ? JsonStr(*failure, "process") : "";
}

// Drops empty lines, including the one after a final newline, and indents the rest by two spaces.
std::string Indent(std::string_view text) {
  std::string out;
  for (const std::string& line : base::Split(text, "\n")) {
    if (!line.empty()) out += "  " + line + "\n";
  }
  return out;
}

// Explains a failed run: its error and the last lines of the failed process's standard error
// (of every process that wrote some when the error names none).
void ReportFailure(Session& s, const TaskRecord& t, int lines) {
  std::string text = "vantorctl: " + t.Key + " failed";
  if (!t.LastError.empty()) text += ": " + t.LastError;
  text += "\n";
  std::string failed = FailedProcess(s, t.Key);
  for (const ProcessRecord& p : t.Processes) {
    if (!failed.empty() && p.Name != failed) continue;
    auto tail = LogTail(s, t.Key, p.Name + ".stderr.log");
    if (!tail || base::TrimSpace(*tail).empty()) continue;
    text += fmt::format("last lines of {} stderr:\n", p.Name);
    text += Indent(LastLines(*tail, lines));
  }
  Print(s.err, text);
}

std::string Coloured(Session& s, const std::string& status) {
  return Paint(status, StatusColour(status), s.colour);
}

// Tries each declared port on the daemon's host and stops at the first that does not accept. A
// task with no ports counts as ready.
bool PortsReady(Session& s, const TaskRecord& t) {
  for (const ProcessRecord& p : t.Processes) {
    for (int port : p.Ports) {
      if (!PortAccepts(s.http.Addr(), port)) return false;
    }
  }
  return true;
}

// What `stop` tells of a task that does not run. A stop request would only cost a finished task
// its outcome (the daemon records a stopped run as "stopped", without its failure), so a done or
// failed one is only told. A stopped one is asked to stop all the same: a restart shows
// "stopped" for a moment while it stops the old run, and the stop must still end that restart.
struct NotRunning {
  std::string told;
  bool ask = false;  // send the stop request anyway
};
// A running task always gets nullopt, and so does any status not handled here, such as starting or
// stopping: the stop is then sent and reported as usual. An empty status counts as stopped.
std::optional<NotRunning> IfNotRunning(const TaskRecord& t) {
  if (t.Running) return std::nullopt;
  if (t.Status.empty() || t.Status == "stopped") {
    return NotRunning{t.Key + " is already stopped", true};
  }
  if (t.Status == "done" || t.Status == "error") {
    return NotRunning{t.Key + " is not running (" + t.Status + ")", false};
  }
  return std::nullopt;
}

// Whether an earlier run of the task ended "done", from its run list; what the record shows when
// the list cannot be read.
bool EndedDoneBefore(Session& s, const TaskRecord& t) {
  if (t.Status == "done") return true;
  auto runs = s.http.GetText(TaskPath(t.Key) + "/runs");
  return runs && AnyRunDone(*runs);
}

int WaitRestarted(Session& s, const ActOptions& o, const TaskRecord& before, bool ended_done) {
  // Converts seconds to milliseconds, truncating the fraction: 1.5 becomes 1500 ms.
  auto settle = std::chrono::milliseconds(static_cast<int64_t>(o.settle_seconds * 1000));
  RestartJudge judge(before, ended_done, settle,
                     [&](const TaskRecord& t) { return PortsReady(s, t); });
  std::optional<TaskRecord> seen;
  // `seen` keeps the last record judged, so the timeout hint can tell what was being waited for.
  auto end = WaitFor(
      s, before.Key,
      [&](const TaskRecord& t, WaitClock::time_point now) {
        seen = t;
        return judge.See(t, now);
      },
      o.timeout_seconds,
      [&]() -> std::string {
        // The hint is given only once a new run, one with a different RunID, has reached running;
        // before that, the timeout message shows just the status.
        if (!seen || seen->Status != "running" || seen->RunID == before.RunID) return "";
        if (!judge.IsJob(*seen)) return "waited for its ports and the settle time";
        return seen->Processes.empty()
                   ? "waited for its run commands to end"
                   : "waited for it to end, as an earlier run ended by itself (done)";
      });
  if (!end) {
    // Report's codes are kept, but a failed wait never exits with kExitOk.
    int code = Report(s, end.error());
    return code == kExitOk ? kExitFailed : code;
  }
  switch (end->verdict) {
    case Verdict::kFailed:
      ReportFailure(s, end->task, o.stderr_lines);
      return kExitFailed;
    case Verdict::kStopped:
      Print(s.err, "vantorctl: " + end->task.Key + " was stopped before it " +
                       (judge.IsJob(end->task) ? "was done" : "was up") + "\n");
      return kExitFailed;
    // Every verdict other than kFailed and kStopped counts as success and prints the final status.
    default:
      Print(s.out, end->task.Key + " " + Coloured(s, end->task.Status) + "\n");
      std::fflush(s.out);
      return kExitOk;
  }
}

// Runs in two passes: it sends the action to every picked task first, then, with --wait, waits for
// each in the order picked. Each wait gets the full timeout, so n tasks can take up to n times
// --timeout.
int Act(Session& s, const ActOptions& o, bool restart) {
  if (o.tasks.empty() && !s.all) {
    Print(s.err, "vantorctl: name a task, or give --all\n");
    return kExitUsage;
  }
  // Under --all with no names, one empty name stands for every task.
  auto picked = Resolve(s, o.tasks.empty() ? std::vector<std::string>{""} : o.tasks, s.all);
  if (!picked) return Report(s, picked.error());
  // --force matters only for restart.
  const char* action = !restart ? "/stop" : o.force ? "/restart?force=true" : "/restart";
  std::vector<TaskRecord> acted;
  // ended_done and told run parallel to `acted`: one entry for each task the daemon answered with
  // 200.
  std::vector<bool> ended_done, told;
  int rc = kExitOk;
  for (const TaskRecord& t : *picked) {
    // restart never consults IfNotRunning. stop skips a done or failed task entirely.
    std::optional<NotRunning> idle = restart ? std::nullopt : IfNotRunning(t);
    if (idle) Print(s.out, idle->told + "\n");
    if (idle && !idle->ask) continue;
    // Read before the restart adds a run of its own.
    bool done_before = restart && o.wait && EndedDoneBefore(s, t);
    auto r = s.http.Post(TaskPath(t.Key) + action);
    // A transport failure ends the whole command, and the tasks after this one get no request.
    if (!r) return Report(s, base::Error::Wrap(r.error(), t.Key));
    // A start the daemon refuses (required env values missing) leaves the others to go on.
    if (restart && r->status == kStartRefused) {
      Print(s.err, "vantorctl: " + t.Key + ": " + std::string(base::TrimSpace(r->body)) +
                       " (--force starts it anyway)\n");
      rc = kExitFailed;
      continue;
    }
    // Any other status than 200 also ends the command.
    if (r->status != 200) return Report(s, base::Error::Wrap(ReplyError(*r), t.Key));
    ended_done.push_back(done_before);
    auto now = ParseTask(r->body);
    // With --wait only the outcome is shown.
    if (!o.wait && !idle) Print(s.out, t.Key + " " + Coloured(s, now ? now->Status : "?") + "\n");
    acted.push_back(t);
    told.push_back(idle.has_value());
  }
  std::fflush(s.out);
  if (!o.wait) return rc;

  for (size_t i = 0; i < acted.size(); ++i) {
    const TaskRecord& before = acted[i];
    if (restart) {
      int code = WaitRestarted(s, o, before, ended_done[i]);
      if (code != kExitOk) rc = code;
      continue;
    }
    auto end = WaitFor(
        s, before.Key,
        [](const TaskRecord& t, WaitClock::time_point) {
          // A stop wait looks only at StopFinished; time plays no part.
          return StopFinished(t) ? Verdict::kStopped : Verdict::kWait;
        },
        o.timeout_seconds, nullptr);
    if (!end) {
      int code = Report(s, end.error());
      rc = code == kExitOk ? kExitFailed : code;
      continue;
    }
    // Tasks that were only told print nothing at the end.
    if (told[i]) continue;  // its line is out already
    Print(s.out, end->task.Key + " " + Coloured(s, end->task.Status) + "\n");
    std::fflush(s.out);
  }
  return rc;
}

// Counts tasks per status, treating an empty status as stopped. Statuses listed here come first in
// this order, and any others follow in alphabetical order; three tasks that are running, in error
// and with no status give "3 (1 running, 1 error, 1 stopped)".
std::string StatusCounts(const std::vector<TaskRecord>& tasks) {
  std::map<std::string, int> counts;
  for (const TaskRecord& t : tasks) ++counts[t.Status.empty() ? "stopped" : t.Status];
  std::vector<std::string> parts;
  for (const char* st : {"running", "starting", "stopping", "error", "done", "stopped"}) {
    if (auto it = counts.find(st); it != counts.end()) {
      parts.push_back(fmt::format("{} {}", it->second, st));
      // Erased so the catch-all loop below does not list the status again.
      counts.erase(it);
    }
  }
  for (const auto& [st, n] : counts) parts.push_back(fmt::format("{} {}", n, st));
  std::string out = std::to_string(tasks.size());
  if (!parts.empty()) out += " (" + base::Join(parts, ", ") + ")";
  return out;
}

bool JsonBool(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The "problems" of a reload answer or a workspace, each as "path: message".
std::vector<std::string> Problems(const nlohmann::json& j) {
  std::vector<std::string> out;
  auto list = j.find("problems");
  if (list == j.end() || !list->is_array()) return out;
  for (const auto& p : *list) {
    if (!p.is_object()) continue;
    std::string path = JsonStr(p, "path"), message = JsonStr(p, "message");
    out.push_back(path.empty() ? message : path + ": " + message);
  }
  return out;
}

// Problems of every workspace: only a workspace's own record carries them.
base::Result<size_t> CountProblems(Session& s) {
  auto list = s.http.GetJson(kApi + "/workspaces");
  if (!list) return base::Fail(list.error());
  size_t n = 0;
  if (!list->is_array()) return n;
  for (const auto& w : *list) {
    std::string key = w.is_object() ? JsonStr(w, "key") : "";
    if (key.empty()) continue;
    // A workspace gone since the list was read has no problems to count.
    auto detail = s.http.Get(kApi + "/workspaces/" + Escape(key));
    if (!detail) return base::Fail(detail.error());
    if (detail->status != 200) continue;
    auto j = nlohmann::json::parse(detail->body, nullptr, /*allow_exceptions=*/false);
    n += Problems(j).size();
  }
  return n;
}

// The status is green when ready and exactly "ready", yellow when ready with another status, and
// red when not ready. Sections that are empty are left out.
std::string ExplainText(Session& s, const nlohmann::json& r) {
  std::string out = Paint(JsonStr(r, "taskName"), Colour::kBold, s.colour);
  if (std::string path = JsonStr(r, "configPath"); !path.empty()) out += "  " + path;
  out += "\n";
  if (std::string d = JsonStr(r, "description"); !d.empty()) out += d + "\n";
  std::string status = JsonStr(r, "status");
  bool ready = JsonBool(r, "ready");
  out +=
      "status: " +
      Paint(status, ready ? (status == "ready" ? Colour::kGreen : Colour::kYellow) : Colour::kRed,
            s.colour) +
      (ready ? "" : " (not ready)") + "\n";
  if (auto m = base::JsonStrings(r, "missingRequired"); !m.empty()) {
    out += "missing: " + base::Join(m, ", ") + "\n";
  }
  if (auto m = base::JsonStrings(r, "missingSecrets"); !m.empty()) {
    out += "missing secrets: " + base::Join(m, ", ") + "\n";
  }
  if (auto w = base::JsonStrings(r, "warnings"); !w.empty()) {
    out += "warnings:\n";
    for (const std::string& x : w) out += "  " + x + "\n";
  }
  std::vector<Row> rows;
  if (auto it = r.find("layers"); it != r.end() && it->is_array() && !it->empty()) {
    for (const auto& l : *it) rows.push_back({{JsonStr(l, "kind")}, {JsonStr(l, "path")}});
    out += "env files, in load order:\n" + Indent(RenderTable({{""}, {""}}, rows, true, false));
  }
  if (auto it = r.find("selectors"); it != r.end() && it->is_array() && !it->empty()) {
    out += "selectors:\n";
    for (const auto& x : *it) {
      out += fmt::format("  {}={}  {} {}\n", JsonStr(x, "name"), JsonStr(x, "value"),
                         JsonStr(x, "kind"), JsonStr(x, "source"));
    }
  }
  if (auto it = r.find("variables"); it != r.end() && it->is_array() && !it->empty()) {
    rows.clear();
    for (const auto& v : *it) {
      std::vector<std::string> marks;
      if (JsonBool(v, "required")) marks.push_back("required");
      if (JsonBool(v, "secret")) marks.push_back("secret");
      if (JsonBool(v, "overridden")) marks.push_back("overridden");
      std::string source = JsonStr(v, "finalSource");
      rows.push_back({{JsonStr(v, "name"), Colour::kBold},
                      {JsonStr(v, "displayValue")},
                      {base::Join(marks, ",")},
                      {source.empty() ? "(unset)" : "from " + source}});
    }
    std::string table = RenderTable({{""}, {""}, {""}, {""}}, rows, true, s.colour);
    // Drops the rendered table's first line, its empty header row.
    out += "variables:\n" + Indent(table.substr(table.find('\n') + 1));
  }
  return out;
}

// A run's logs sit beside the current run's directory: LogDir "/logs/t/r2", run "r1" and file
// "web.stdout.log" give "/logs/t/r1/web.stdout.log".
base::Result<std::string> OldRunLog(const TaskRecord& t, const std::string& run_id,
                                    const std::string& file) {
  if (t.LogDir.empty()) return base::Fail(t.Key + " has no runs");
  // Refusing '/', "." and ".." keeps the path within the parent of LogDir. invalid_argument makes
  // Report exit with kExitUsage.
  if (run_id.find('/') != std::string::npos || run_id == "." || run_id == "..") {
    return base::Fail(
        base::Error::New("bad run id " + base::Quote(run_id), std::errc::invalid_argument));
  }
  std::string path = base::path::Join({base::path::Dir(t.LogDir), run_id, file});
  // The read is capped at kOldLogLimit bytes.
  return base::fs::ReadFile(path, kOldLogLimit);
}

// The callback never asks to stop, so output streams until the connection ends or fails. The first
// log_append event is cut to its last `lines` lines, and later ones print whole.
int FollowLog(Session& s, const TaskRecord& t, const std::string& file, int lines) {
  EventParser parser;
  bool first = true;
  auto st =
      s.http.Stream(TaskPath(t.Key) + "/stream?file=" + Escape(file), 0, [&](std::string_view b) {
        for (Event& e : parser.Feed(b)) {
          if (e.name != "log_append") continue;
          auto j = nlohmann::json::parse(e.data, nullptr, false);
          if (j.is_discarded()) continue;
          std::string text = JsonStr(j, "text");
          Print(s.out, first ? LastLines(text, lines) : text);
          first = false;
          std::fflush(s.out);
        }
        return true;
      });
  if (!st) return Report(s, st.error());
  return kExitOk;
}

}  // namespace

// Returns kExitUnreachable for a refused connection, kExitUsage for invalid_argument, and
// kExitFailed otherwise. The refused case prints how to start the daemon, adding --web with the
// address whenever it is not the default.
int Report(Session& s, const base::Error& e) {
  if (e.Is(std::errc::connection_refused)) {
    std::string start = s.http.Addr() == kDefaultAddr
                            ? "vantor --project DIR"
                            : "vantor --project DIR --web " + s.http.Addr();
    Print(s.err, "vantorctl: vantor is not running at " + s.http.Addr() +
                     "; start it with: " + start + "\n");
    return kExitUnreachable;
  }
  Print(s.err, "vantorctl: " + e.Message() + "\n");
  return e.Is(std::errc::invalid_argument) ? kExitUsage : kExitFailed;
}

// Problems are counted last, after the cheaper requests. The pid is printed as the JSON number;
// uptime is "?" when startedAt is missing or does not parse.
int Status(Session& s) {
  auto runner = s.http.GetJson(kApi + "/runner");
  if (!runner) return Report(s, runner.error());
  auto tasks = LoadTasks(s);
  if (!tasks) return Report(s, tasks.error());
  std::string uptime = "?";
  if (auto at = base::ParseRFC3339(JsonStr(*runner, "startedAt"))) {
    uptime = FormatDuration(duration_cast<seconds>(std::chrono::system_clock::now() - *at));
  }
  auto pid = runner->find("pid");
  std::vector<Row> rows{
      {{"name"}, {JsonStr(*runner, "name")}},
      {{"version"}, {JsonStr(*runner, "version")}},
      {{"address"}, {s.http.BaseURL()}},
      {{"pid"}, {pid != runner->end() && pid->is_number() ? pid->dump() : "?"}},
      {{"uptime"}, {uptime}},
      {{"tasks"}, {StatusCounts(*tasks)}},
  };
  auto problems = CountProblems(s);
  if (!problems) return Report(s, problems.error());
  rows.push_back({{"problems"}, {std::to_string(*problems)}});
  for (Row& r : rows) r[0].text += ":";
  std::string table = RenderTable({{""}, {""}}, rows, true, false);
  // Drops the table's empty header line.
  Print(s.out, table.substr(table.find('\n') + 1));
  return kExitOk;
}

// Workspaces are skipped only for --names without a workspace filter, because only filtering and
// the table's workspace column need them.
int Ls(Session& s, const LsOptions& o) {
  std::string text;
  auto tasks = LoadTasks(s, o.json ? &text : nullptr);
  if (!tasks) return Report(s, tasks.error());
  std::map<std::string, WorkspaceRecord> workspaces;
  if (!o.names || !s.filter.workspace.empty()) {
    auto ws = LoadWorkspaces(s);
    if (!ws) return Report(s, ws.error());
    workspaces = std::move(*ws);
  }
  if (o.json) {
    // The records as the API sent them; the list read above is the same items in order.
    nlohmann::json all = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    nlohmann::json list = nlohmann::json::array();
    // Index i pairs the raw record with its parsed one, stopping at the shorter list.
    for (size_t i = 0; i < tasks->size() && i < all.size(); ++i) {
      const TaskRecord& t = (*tasks)[i];
      if (MatchesFilter(t, s.filter, workspaces) && MatchesPattern(t, o.pattern)) {
        // The name the table shows, which the records themselves do not carry.
        if (std::string name = ShownWorkspace(t, workspaces); !name.empty()) {
          all[i]["workspaceName"] = name;
        }
        list.push_back(std::move(all[i]));
      }
    }
    Print(s.out, list.dump(2) + "\n");
    return kExitOk;
  }
  std::vector<TaskRecord>& kept = *tasks;
  std::erase_if(kept, [&](const TaskRecord& t) { return !MatchesFilter(t, s.filter, workspaces); });
  if (o.names) {
    // Whether a name is ambiguous depends on every task the filter keeps, not on the pattern.
    for (const std::string& n : CompletionNames(kept, o.pattern)) Print(s.out, n + "\n");
    return kExitOk;
  }
  std::erase_if(kept, [&](const TaskRecord& t) { return !MatchesPattern(t, o.pattern); });
  TaskTable table = BuildTaskTable(kept, workspaces, std::chrono::system_clock::now());
  Print(s.out, RenderTable(table.header, table.rows, s.tty, s.colour));
  return kExitOk;
}

int Restart(Session& s, const ActOptions& o) { return Act(s, o, /*restart=*/true); }
int Stop(Session& s, const ActOptions& o) { return Act(s, o, /*restart=*/false); }

int Logs(Session& s, const LogsOptions& o) {
  auto picked = ResolveOne(s, o.task);
  if (!picked) return Report(s, picked.error());
  auto t = FetchTask(s, picked->Key);
  if (!t) return Report(s, t.error());
  if (t->Processes.empty()) return Report(s, base::Error::New(t->Key + " has not run yet"));
  // The task's first process is the default.
  std::string process = o.process.empty() ? t->Processes.front().Name : o.process;
  bool known = false;
  std::vector<std::string> names;
  for (const ProcessRecord& p : t->Processes) {
    known = known || p.Name == process;
    names.push_back(p.Name);
  }
  if (!known) {
    return Report(s, base::Error::New(t->Key + " has no process " + base::Quote(process) +
                                          " (it has " + base::Join(names, ", ") + ")",
                                      std::errc::invalid_argument));
  }
  std::string file = process + (o.stderr_log ? ".stderr.log" : ".stdout.log");
  // A run ID equal to the current run's is treated as the current run, so it may be followed.
  bool old_run = !o.run_id.empty() && o.run_id != t->RunID;
  if (old_run && o.follow) {
    return Report(s,
                  base::Error::New("-f follows the current run only", std::errc::invalid_argument));
  }
  if (o.follow) return FollowLog(s, *t, file, o.lines);
  auto text = old_run ? OldRunLog(*t, o.run_id, file) : LogTail(s, t->Key, file);
  if (!text) return Report(s, base::Error::Wrap(text.error(), t->Key + " " + file));
  Print(s.out, LastLines(*text, o.lines));
  return kExitOk;
}

int Explain(Session& s, const ExplainOptions& o) {
  auto t = ResolveOne(s, o.task);
  if (!t) return Report(s, t.error());
  auto report = s.http.GetJson(TaskPath(t->Key) + "/explain");
  if (!report) return Report(s, base::Error::Wrap(report.error(), t->Key));
  Print(s.out, o.json ? report->dump(2) + "\n" : ExplainText(s, *report));
  return kExitOk;
}

// Prints "reloaded" even when problems follow, then exits kExitFailed if there are any.
int Reload(Session& s) {
  auto r = s.http.PostJson(kApi + "/reload");
  if (!r) return Report(s, r.error());
  Print(s.out, "reloaded\n");
  std::vector<std::string> problems = Problems(*r);
  if (problems.empty()) return kExitOk;
  std::string text = fmt::format("vantorctl: {} {} after the reload:\n", problems.size(),
                                 problems.size() == 1 ? "problem" : "problems");
  for (const std::string& p : problems) text += "  " + p + "\n";
  Print(s.err, text);
  return kExitFailed;
}

int Runs(Session& s, const RunsOptions& o) {
  auto t = ResolveOne(s, o.task);
  if (!t) return Report(s, t.error());
  auto body = s.http.GetText(TaskPath(t->Key) + "/runs");
  if (!body) return Report(s, base::Error::Wrap(body.error(), t->Key));
  auto runs = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  // Any body that is not a JSON array, including one that fails to parse, is reported as
  // malformed.
  if (!runs.is_array()) return Report(s, base::Error::New("daemon answered malformed json"));
  if (o.json) {
    Print(s.out, runs.dump(2) + "\n");
    return kExitOk;
  }
  if (runs.empty()) {
    // Only a terminal gets the message; piped output stays empty.
    if (s.tty) Print(s.out, t->Key + " has not run yet\n");
    return kExitOk;
  }
  Print(s.out, RenderTable(RunsHeader(), RunRows(runs, std::chrono::system_clock::now()), s.tty,
                           s.colour));
  return kExitOk;
}

std::string UIURL(const std::string& base_url, const std::string& task_key) {
  std::string url = base_url + "/vantor/web/";
  if (task_key.empty()) return url;
  return url + "tasks/" + base::PercentEncode(task_key);
}

int Open(Session& s, const std::string& task) {
  std::string key;
  // Even without a task, the daemon is queried, so an unreachable daemon is reported instead of
  // printing an address that would not answer.
  if (task.empty()) {
    auto r = s.http.GetJson(kApi + "/runner");
    if (!r) return Report(s, r.error());
  } else {
    auto t = ResolveOne(s, task);
    if (!t) return Report(s, t.error());
    key = t->Key;
  }
  Print(s.out, UIURL(s.http.BaseURL(), key) + "\n");
  return kExitOk;
}

}  // namespace vantor::ctl
