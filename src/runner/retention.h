#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "runner/run_dir.h"

// How many earlier runs a task keeps on disk.
namespace vantor::runner {

struct RetentionPolicy {
  size_t keepRuns = 20;             // newest run directories kept per task
  uint64_t keepBytes = 1ull << 30;  // their total size
};

// Removes the oldest run directories of one task log directory until the newest keepRuns
// remain and their total size is within keepBytes. Only real directories named like run IDs are
// touched; never one named in `keep`, in latest.txt or by the latest link. A directory that
// cannot be removed is reported on standard error and skipped. Returns the number removed.
size_t pruneRunDirs(const std::string& taskLogDir, const RetentionPolicy& policy,
                    const std::set<std::string>& keep);

}  // namespace vantor::runner
