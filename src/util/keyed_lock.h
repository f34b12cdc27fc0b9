#pragma once
// A process-wide lock per key, made on first use and dropped when nobody
// holds or waits for it. Work on one project that must not interleave (a
// composition storing its clip, a narration replacing the tracks) takes turns
// under a key naming the work and the project; other projects go on.
//
// Work that only reads what the key guards may hold it shared: readers go on
// side by side and wait only for an exclusive holder. An exclusive holder
// waits for the readers present, and readers arriving meanwhile wait behind
// it, so a stream of readers never keeps it out.

#include <cstddef>
#include <string>

namespace qelvo {

class KeyedLock {
public:
    enum class Mode { Exclusive, Shared };

    // Blocks until the lock of `key` can be held in `mode`.
    explicit KeyedLock(std::string key, Mode mode = Mode::Exclusive);
    ~KeyedLock();
    KeyedLock(const KeyedLock&) = delete;
    KeyedLock& operator=(const KeyedLock&) = delete;

    // How many hold or wait for the lock of `key`: a caller's turn can only
    // be told apart from its thread not having run yet by this count.
    static size_t users(const std::string& key);

private:
    std::string key_;
    Mode mode_;
};

}  // namespace qelvo
