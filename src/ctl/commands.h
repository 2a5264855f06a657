#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "ctl/http.h"
#include "ctl/tasks.h"

// The client's commands. Each returns the process exit status: 0 ok, 1 a failed operation, 2 a
// usage error (an ambiguous name among them), 3 the daemon cannot be reached.
namespace vantor::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;

// What every command shares: the daemon connection, the output and the task narrowing.
struct Session {
  Http& http;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool tty = false;     // stdout is a terminal: tables
  bool colour = false;  // and colours are wanted
  Filter filter{};
  bool all = false;
};

// Prints "vantorctl: <message>" (or the not-running line) and returns the matching exit status.
int Report(Session& s, const base::Error& e);

int Status(Session& s);

struct LsOptions {
  std::string pattern;
  bool json = false;
  bool names = false;  // one name per line, for shell completion
};
int Ls(Session& s, const LsOptions& o);

struct ActOptions {
  std::vector<std::string> tasks;
  bool wait = false;
  int timeout_seconds = 120;
  // A restarted service must stay up this long to count as started; a crash before is a failure.
  double settle_seconds = 3;
  int stderr_lines = 20;
  // Start even a task whose required env values are missing (the daemon refuses it otherwise).
  bool force = false;
};
int Restart(Session& s, const ActOptions& o);
int Stop(Session& s, const ActOptions& o);

struct LogsOptions {
  std::string task;
  bool follow = false;
  bool stderr_log = false;
  int lines = 0;  // 0: all
  std::string run_id;
  std::string process;
};
int Logs(Session& s, const LogsOptions& o);

struct ExplainOptions {
  std::string task;
  bool json = false;
};
int Explain(Session& s, const ExplainOptions& o);

// Reload prints the problems the daemon found and then fails.
int Reload(Session& s);

struct RunsOptions {
  std::string task;
  bool json = false;
};
// Lists a task's runs, newest first.
int Runs(Session& s, const RunsOptions& o);

// Prints the UI address of the task, or of the daemon when task is empty.
int Open(Session& s, const std::string& task);

// The UI address of a task (or of the UI's start page for an empty key).
std::string UIURL(const std::string& base_url, const std::string& task_key);

}  // namespace vantor::ctl
