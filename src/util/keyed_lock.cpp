#include "util/keyed_lock.h"

#include <map>
#include <mutex>

namespace qelvo {
namespace {

struct Entry {
    std::mutex mutex;
    size_t users = 0;  // holders and waiters
};

// Never destroyed: runner threads may outlive static destruction.
std::mutex& table_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, Entry>& table() {
    static auto* t = new std::map<std::string, Entry>;
    return *t;
}

}  // namespace

KeyedLock::KeyedLock(std::string key) : key_(std::move(key)) {
    Entry* entry;
    {
        std::lock_guard guard(table_mutex());
        entry = &table()[key_];
        ++entry->users;
    }
    entry->mutex.lock();
}

KeyedLock::~KeyedLock() {
    std::lock_guard guard(table_mutex());
    auto it = table().find(key_);
    it->second.mutex.unlock();
    if (--it->second.users == 0) table().erase(it);
}

}  // namespace qelvo
