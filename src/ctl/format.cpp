/*
 * Turns daemon data into terminal text: whether to colour, ANSI painting, compact durations and
 * byte sizes, and tables. Task and run records are mapped to Rows of coloured cells, which
 * RenderTable lays out as aligned columns with a header on a terminal, or as headerless
 * tab-separated lines otherwise. LastLines cuts a text down to its final lines.
 */
#include "ctl/format.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace vantor::ctl {

// Colour needs a terminal and a given environment value that is unset or empty; any non-empty
// value turns it off.
bool UseColour(bool stdout_is_tty, const char* no_color_env) {
  return stdout_is_tty && (no_color_env == nullptr || *no_color_env == '\0');
}

// Wraps the text in an SGR escape and a reset; with painting off or kNone the text comes back
// unchanged.
std::string Paint(std::string_view text, Colour c, bool on) {
  if (!on || c == Colour::kNone) return std::string(text);
  const char* code = "";
  switch (c) {
    case Colour::kBold:
      code = "1";
      break;
    case Colour::kDim:
      code = "2";
      break;
    case Colour::kGreen:
      code = "32";
      break;
    case Colour::kYellow:
      code = "33";
      break;
    case Colour::kRed:
      code = "31";
      break;
    case Colour::kNone:
      break;
  }
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

// Any status not listed, including "stopped", is dimmed.
Colour StatusColour(std::string_view status) {
  if (status == "running" || status == "done") return Colour::kGreen;
  if (status == "starting" || status == "stopping") return Colour::kYellow;
  if (status == "error") return Colour::kRed;
  return Colour::kDim;
}

// Negative spans clamp to 0 and only the two largest units are kept, so 90 gives "1m30s" and 3725
// gives "1h02m", dropping the 5 seconds.
std::string FormatDuration(std::chrono::seconds d) {
  int64_t s = std::max<int64_t>(0, d.count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
}

// Negatives print as "0B". From 1 KiB up, each step divides by 1024, stopping at T. Values under
// 10 keep one decimal: 1536 gives "1.5K", and 5000000 gives 4882.8 and then 4.77, which prints as
// "4.8M".
std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{}B", std::max<int64_t>(0, n));
  const char* units = "KMGT";
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return v < 10 ? fmt::format("{:.1f}{}", v, units[u]) : fmt::format("{:.0f}{}", v, units[u]);
}

namespace {

// The header fixes the column count, and cells past it are dropped. Widths are measured on
// unpainted text, so escape codes do not shift columns. Each cell except a row's last is padded to
// its column width plus two spaces.
std::string RenderAligned(const Row& header, const std::vector<Row>& rows, bool colour) {
  std::vector<size_t> width(header.size(), 0);
  auto measure = [&](const Row& r) {
    for (size_t i = 0; i < r.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], r[i].text.size());
    }
  };
  measure(header);
  for (const Row& r : rows) measure(r);
  std::string out;
  auto emit = [&](const Row& r) {
    std::string line;
    for (size_t i = 0; i < r.size() && i < width.size(); ++i) {
      line += Paint(r[i].text, r[i].colour, colour);
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].text.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  emit(header);
  for (const Row& r : rows) emit(r);
  return out;
}

// No header is written, so scripts read only data lines.
std::string RenderPlain(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) out += '\t';
      out += r[i].text;
    }
    out += '\n';
  }
  return out;
}

std::string Joined(const std::vector<int>& v) {
  std::vector<std::string> parts;
  for (int x : v) parts.push_back(std::to_string(x));
  return base::Join(parts, ",");
}

std::string Dash(std::string s) { return s.empty() ? "-" : s; }

// PIDs are listed only for a running task and only when positive, while ports come from every
// process. Cells must stay in the header order of BuildTaskTable.
Row TaskRow(const TaskRecord& t, const std::map<std::string, WorkspaceRecord>& workspaces,
            base::SysTime now) {
  std::vector<int> pids, ports;
  for (const ProcessRecord& p : t.Processes) {
    if (t.Running && p.PID > 0) pids.push_back(p.PID);
    ports.insert(ports.end(), p.Ports.begin(), p.Ports.end());
  }
  std::string ws_name = ShownWorkspace(t, workspaces);
  std::string started, duration;
  if (t.StartedAt) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    started = FormatDuration(duration_cast<seconds>(now - *t.StartedAt)) + " ago";
    // A running task, or one with no stop time, is timed up to now.
    base::SysTime end = t.Running || !t.StoppedAt ? now : *t.StoppedAt;
    duration = FormatDuration(duration_cast<seconds>(end - *t.StartedAt));
  }
  std::string status = t.Status.empty() ? "stopped" : t.Status;
  Row row{{Dash(t.Project)},       {Dash(ws_name)},
          {t.Name, Colour::kBold}, {status, StatusColour(status)},
          {Dash(Joined(pids))},    {Dash(Joined(ports))},
          {Dash(started)},         {Dash(duration)}};
  row.push_back({t.Usage ? fmt::format("{:.1f}%", t.Usage->CPUPercent) : "-"});
  row.push_back({t.Usage ? FormatBytes(t.Usage->RSSBytes) : "-"});
  // Whether the run passed its readiness steps; only a running task can be waiting for them.
  if (t.Ready) {
    row.push_back({"yes", Colour::kGreen});
  } else {
    row.push_back({t.Running ? "no" : "-"});
  }
  return row;
}

}  // namespace

std::string RenderTable(const Row& header, const std::vector<Row>& rows, bool tty, bool colour) {
  return tty ? RenderAligned(header, rows, colour) : RenderPlain(rows);
}

TaskTable BuildTaskTable(const std::vector<TaskRecord>& tasks,
                         const std::map<std::string, WorkspaceRecord>& workspaces,
                         base::SysTime now) {
  TaskTable table;
  for (const char* h : {"PROJECT", "WORKSPACE", "TASK", "STATUS", "PID", "PORTS", "STARTED",
                        "DURATION", "CPU", "MEM", "READY"}) {
    table.header.push_back({h, Colour::kBold});
  }
  table.rows.reserve(tasks.size());
  for (const TaskRecord& t : tasks) table.rows.push_back(TaskRow(t, workspaces, now));
  return table;
}

Row RunsHeader() {
  Row header;
  for (const char* h : {"RUN", "STATUS", "STARTED", "DURATION"}) {
    header.push_back({h, Colour::kBold});
  }
  return header;
}

// Entries that are not objects are skipped, and missing or non-string fields read as empty. A
// duration appears only with a stop time, or for the current run while it is running, starting or
// stopping; any other unstopped run shows "-".
std::vector<Row> RunRows(const nlohmann::json& runs, base::SysTime now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto text = [](const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<Row> rows;
  for (const auto& r : runs) {
    if (!r.is_object()) continue;
    std::string status = text(r, "status");
    auto started = base::ParseRFC3339(text(r, "startedAt"));
    auto stopped = base::ParseRFC3339(text(r, "stoppedAt"));
    auto current = r.find("current");
    bool live = current != r.end() && current->is_boolean() && current->get<bool>() &&
                (status == "running" || status == "starting" || status == "stopping");
    std::string ago, duration;
    if (started) {
      ago = FormatDuration(duration_cast<seconds>(now - *started)) + " ago";
      if (stopped || live) {
        duration = FormatDuration(duration_cast<seconds>((stopped ? *stopped : now) - *started));
      }
    }
    rows.push_back(
        {{text(r, "runId")}, {Dash(status), StatusColour(status)}, {Dash(ago)}, {Dash(duration)}});
  }
  return rows;
}

// A final newline does not count as an empty last line. With "a\nb\nc\n" and n=2, the scan finds
// the newlines at 3 and then 1 and returns "b\nc\n". Text with n or fewer lines, or n <= 0, comes
// back whole.
std::string LastLines(std::string_view text, int n) {
  if (n <= 0) return std::string(text);
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  size_t at = end;
  for (int i = 0; i < n; ++i) {
    size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    if (nl == std::string_view::npos) return std::string(text);
    at = nl;
  }
  return std::string(text.substr(at + 1));
}

}  // namespace vantor::ctl
