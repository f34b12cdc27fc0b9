#pragma once
// How the process's allocator gives memory back. Commands and jobs on many
// threads allocate and free large buffers (decoded panels, strips, replies);
// glibc keeps freed memory in per-thread arenas and raises its threshold for
// mapping large blocks after each one freed, so without this the server would
// keep the peak of every burst of exports for good.

namespace qelvo {

// Large blocks are always mapped on their own (unmapped when freed), and the
// arenas are at most one per processor. Call once, first thing, before any
// thread starts.
void tune_allocator();

// Returns free memory of the arenas to the system once enough of it has
// piled up since the last time. Cheap when there is little; call after work
// that may have freed much.
void release_free_memory();

}  // namespace qelvo
