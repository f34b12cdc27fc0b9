#pragma once
// A process-wide mutex per key, made on first use and dropped when nobody
// holds or waits for it. Work on one project that must not interleave (a
// composition storing its clip, a narration replacing the tracks) takes turns
// under a key naming the work and the project; other projects go on.

#include <string>

namespace qelvo {

class KeyedLock {
public:
    // Blocks until no other KeyedLock of the same key is held.
    explicit KeyedLock(std::string key);
    ~KeyedLock();
    KeyedLock(const KeyedLock&) = delete;
    KeyedLock& operator=(const KeyedLock&) = delete;

private:
    std::string key_;
};

}  // namespace qelvo
