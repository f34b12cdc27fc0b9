/*
 * Keeps one table entry per key, with all entries guarded by a single mutex. A constructor counts
 * itself in, then sleeps with that mutex released until its mode may hold the key. The destructor
 * gives up the hold and either wakes the waiters or erases the entry.
 */
#include "util/keyed_lock.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace qelvo {
namespace {

struct Entry {
    std::condition_variable turn;
    size_t users = 0;            // holders and waiters
    size_t readers = 0;          // shared holders
    size_t writers_waiting = 0;  // exclusive waiters
    bool writer = false;         // an exclusive holder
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

KeyedLock::KeyedLock(std::string key, Mode mode) : key_(std::move(key)), mode_(mode) {
    std::unique_lock guard(table_mutex());
    Entry& entry = table()[key_];
    // Counted before waiting, so a holder that leaves meanwhile does not erase the entry this
    // reference points to.
    ++entry.users;
    if (mode_ == Mode::Exclusive) {
        ++entry.writers_waiting;
        entry.turn.wait(guard, [&] { return !entry.writer && entry.readers == 0; });
        --entry.writers_waiting;
        entry.writer = true;
    } else {
        entry.turn.wait(guard, [&] { return !entry.writer && entry.writers_waiting == 0; });
        ++entry.readers;
    }
}

KeyedLock::~KeyedLock() {
    std::lock_guard guard(table_mutex());
    auto it = table().find(key_);
    Entry& entry = it->second;
    if (mode_ == Mode::Exclusive)
        entry.writer = false;
    else
        --entry.readers;
    // With one holder and two waiters, 3 drops to 2 and both wake: readers and writers share one
    // condition variable, and each rechecks its own condition.
    if (--entry.users == 0)
        table().erase(it);
    else
        entry.turn.notify_all();
}

size_t KeyedLock::users(const std::string& key) {
    std::lock_guard guard(table_mutex());
    const auto it = table().find(key);
    return it == table().end() ? 0 : it->second.users;
}

}  // namespace qelvo
