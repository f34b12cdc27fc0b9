#pragma once
// Preferred acquires: while a PreferredAcquires lives on a thread, that
// thread's Pool::acquire calls are served before the ordinary waiters in line.
// Background work someone is waiting for (a job) uses it, so that it does not
// wait behind every interactive read queued at the moment of its each acquire.
//
// The preference is bounded: an ordinary waiter first in line is passed over
// at most kPassedAtMost times, then served before any preferred waiter.
// Preferred waiters among themselves, and ordinary ones among themselves,
// keep their arrival order.

#include <cstddef>

namespace qelvo::db {

inline constexpr size_t kPassedAtMost = 4;

class PreferredAcquires {
public:
    PreferredAcquires();
    ~PreferredAcquires();
    PreferredAcquires(const PreferredAcquires&) = delete;
    PreferredAcquires& operator=(const PreferredAcquires&) = delete;

    static bool active();  // on the calling thread

private:
    bool outer_;  // the state this one replaced
};

}  // namespace qelvo::db
