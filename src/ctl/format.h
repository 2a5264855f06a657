#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "ctl/tasks.h"

// Text output of the client: tables, colours, durations and sizes.
namespace vantor::ctl {

enum class Colour { kNone, kBold, kDim, kGreen, kYellow, kRed };

// Colours are for people at a terminal: off when output is piped or NO_COLOR is set non-empty.
bool UseColour(bool stdout_is_tty, const char* no_color_env);
// text wrapped in the colour's escape sequence when `on`, else text unchanged.
std::string Paint(std::string_view text, Colour c, bool on);
// The colour a task status is shown in.
Colour StatusColour(std::string_view status);

// "45s", "3m05s", "2h07m", "3d04h"; negative spans count as zero.
std::string FormatDuration(std::chrono::seconds d);
// "512B", "1.5K", "230M", "1.2G".
std::string FormatBytes(int64_t n);

struct Cell {
  std::string text;
  Colour colour = Colour::kNone;
};
using Row = std::vector<Cell>;

// At a terminal: the header and rows aligned in columns two spaces apart, trailing blanks cut.
// Piped: no header, the cells of a row separated by tabs, no colours, so scripts can cut fields.
std::string RenderTable(const Row& header, const std::vector<Row>& rows, bool tty, bool colour);

// The `ls` table: project, workspace, task, status, PID, ports, started, duration, CPU and MEM,
// every row with all ten cells ("-" where a task has no figure), so that piped rows cut alike.
struct TaskTable {
  Row header;
  std::vector<Row> rows;
};
TaskTable BuildTaskTable(const std::vector<TaskRecord>& tasks,
                         const std::map<std::string, WorkspaceRecord>& workspaces,
                         base::SysTime now);

// The `runs` table of a task's run list as the API answers it (newest first): run ID, status,
// when it started and how long it ran (so far, for the current run).
Row RunsHeader();
std::vector<Row> RunRows(const nlohmann::json& runs, base::SysTime now);

// The last n lines of text (all of it when n <= 0); a final line without "\n" counts as a line.
std::string LastLines(std::string_view text, int n);

}  // namespace vantor::ctl
