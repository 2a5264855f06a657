#pragma once

namespace vantor::base {

// Makes the C allocator keep freed memory for reuse instead of handing it back to the kernel at
// once. An answer such as the task list allocates and frees a few hundred KiB; with glibc's
// defaults each free shrank the heap and the next request faulted the pages back in, which cost
// more than building the answer. Keeps at most a few MiB per arena. Call once at start-up.
void KeepFreedHeapForReuse();

}  // namespace vantor::base
