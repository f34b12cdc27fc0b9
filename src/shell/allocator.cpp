#include "shell/allocator.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>

#include <malloc.h>

namespace qelvo {

namespace {

constexpr int kMapThreshold = 256 * 1024;
constexpr size_t kSlack = size_t(16) << 20;

// Free bytes in the arenas right after the last trim (or the least seen
// since): what stays free in the arenas' middle cannot be trimmed, so only
// growth beyond it calls for another trim.
std::atomic<size_t> settled_free{0};

}  // namespace

void tune_allocator() {
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

void release_free_memory() {
    const size_t free_now = mallinfo2().fordblks;
    size_t settled = settled_free.load();
    if (free_now < settled) {
        settled_free.store(free_now);
        return;
    }
    if (free_now - settled < kSlack) return;
    malloc_trim(0);
    settled_free.store(mallinfo2().fordblks);
}

}  // namespace qelvo
