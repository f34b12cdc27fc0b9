#pragma once
// The threads that serve the bridge's requests (a connection is handed one
// once the head of its next request is whole; see http_connection.h). A
// request holds its thread for as long as its command runs, and some commands
// wait on outside services for up to two minutes; so no request may wait for
// a thread that such a call holds. Every request gets a thread at once: an
// idle one when there is one, else a new one. Idle threads beyond a small
// reserve end after a while.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <httplib.h>

namespace qelvo {

class ConnectionThreads : public httplib::TaskQueue {
public:
    // `reserve`: idle threads kept for the next connections; `ceiling`: the
    // most threads at once (beyond it connections queue, as a guard against
    // a flood, far above what the interface and its tools open).
    explicit ConnectionThreads(size_t reserve = 8, size_t ceiling = 1024);
    ~ConnectionThreads() override;

    void enqueue(std::function<void()> task) override;
    // Takes no new work and waits for every thread to finish its task.
    void shutdown() override;

    size_t threads() const;  // live threads, busy or idle
    size_t idle() const;     // live threads waiting for a task

private:
    void work(std::function<void()> task);

    const size_t reserve_;
    const size_t ceiling_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace qelvo
