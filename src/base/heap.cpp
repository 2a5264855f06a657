#include "base/heap.h"

#include <malloc.h>

namespace vantor::base {

void KeepFreedHeapForReuse() {
  // Blocks up to 1 MiB come from the heap rather than their own mapping, and up to 2 MiB free at
  // the heap's top stay mapped. Fixed values also stop glibc's own threshold from drifting.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

}  // namespace vantor::base
