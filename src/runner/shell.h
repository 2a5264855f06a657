#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/run_dir.h"

// Shell commands of a run (cleanup and run commands): bash -lc with their output in the runner log.
namespace vantor::runner {

// Turns a command's combined output into "[label] out: <line>" runner log entries.
class CommandLogWriter {
 public:
  // Output kept for String(); the rest is logged but not kept, since no caller needs it whole.
  static constexpr size_t kCaptureLimit = 64 * 1024;

  CommandLogWriter(RunDir dir, std::string label);
  // Logs every complete line; the unterminated rest waits for more output or Close.
  void Write(std::string_view data);
  // Logs a last unterminated line.
  void Close();
  // The first kCaptureLimit bytes written.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  const RunDir dir_;
  const std::string label_;
  std::string capture_;  // guarded by mu_
  std::string lineBuf_;  // guarded by mu_
};

struct ShellResult {
  std::string output;  // the first CommandLogWriter::kCaptureLimit bytes of stdout and stderr
  base::Error err;     // empty on success
};

// Runs cmd with bash -lc in workdir, killed when ctx ends; both output streams go line by line
// into the run's log under label. An empty cmd does nothing.
ShellResult runShell(const base::Context& ctx, const std::string& workdir,
                     const std::vector<std::string>& env, const RunDir& run_dir,
                     const std::string& label, const std::string& cmd);

// Applies NAME=value lists in order; a later entry for a name replaces an earlier one (execve
// would otherwise let the first one win).
std::vector<std::string> mergeEnv(std::initializer_list<const std::vector<std::string>*> lists);

// The environment of a command: ours, PWD for workdir when set, then env.
std::vector<std::string> commandEnv(const std::string& workdir,
                                    const std::vector<std::string>& env);

}  // namespace vantor::runner
