#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

// Recognising and ending the process groups a run leaves behind.
namespace vantor::runner {

// Whether pid is still a process this runner started for expectedCmd: alive, leader of its own
// group and, where /proc/<pid>/cmdline is readable, a bash whose command line holds expectedCmd.
bool isLikelyManagedProcess(pid_t pid, std::string_view expectedCmd);

struct StopTarget {
  pid_t pid = 0;
  // The recorded command; re-checked with isLikelyManagedProcess before each signal. None for a
  // child of ours whose identity is certain.
  std::optional<std::string> cmd;
};

inline constexpr std::chrono::milliseconds kStopGrace{5000};
inline constexpr std::chrono::milliseconds kStopLook{100};

// SIGTERM to every target's group; waits up to grace for the leaders to go (looking at least
// every kStopLook, and at once when one exits; ctx ends the wait early); then SIGKILL to each
// group that is still ours or still has members.
void terminateProcessGroups(const base::Context& ctx, const std::vector<StopTarget>& targets,
                            std::chrono::milliseconds grace = kStopGrace);

}  // namespace vantor::runner
