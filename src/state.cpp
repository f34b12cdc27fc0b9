/*
 * Holds one storage folder for the whole process: the first set_storage_dir() wins, and
 * storage_dir() gives nothing before it.
 */
#include "state.h"

#include <atomic>
#include <mutex>

namespace qelvo {
namespace {

struct StorageDirCell {
    std::once_flag once;
    std::filesystem::path path;
    std::atomic<bool> set{false};
};

StorageDirCell& cell() {
    static StorageDirCell* c = new StorageDirCell;
    return *c;
}

}  // namespace

void set_storage_dir(const std::filesystem::path& dir) {
    auto& c = cell();
    std::call_once(c.once, [&] {
        c.path = dir;
        // Set after the path, with release order, so a reader that sees true also sees the
        // finished path.
        c.set.store(true, std::memory_order_release);
    });
}

std::optional<std::filesystem::path> storage_dir() {
    auto& c = cell();
    if (!c.set.load(std::memory_order_acquire)) return std::nullopt;
    return c.path;
}

}  // namespace qelvo
