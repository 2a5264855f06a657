// git's porcelain worktree list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gitrepo/worktree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = vantor::gitrepo::ParseWorktreeList({reinterpret_cast<const char*>(data), size});
  for (const auto& wt : list) {
    // Every entry the parser returns must carry a non-empty RootDir, whatever bytes it was given.
    if (wt.RootDir.empty()) __builtin_trap();
  }
  return 0;
}
