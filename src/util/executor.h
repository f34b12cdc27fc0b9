#pragma once
// The one pool of threads for CPU work: video frames, comic strips and PNG
// bands. It is sized to the processors the process may run on and started
// on first use. Nothing that waits on the outside world (HTTP, ffmpeg, the
// database) runs on it.
//
// Its threads, like the jobs' threads, run in the background: at a lower
// scheduling priority than the threads that answer the bridge, so a poll of
// a job or a list is answered at once however much drawing goes on.
//
// Work is handed over in task groups. A background thread that waits for a
// group first runs the group's tasks that no worker has taken yet, and only
// then waits for those running elsewhere; so a task may itself start a group
// and wait for it (a frame encoding its PNG in bands) without ever waiting on
// a queue that its own thread should serve. Any other thread (one answering
// the bridge) leaves all the work to the background and only waits.
//
//   TaskGroup group;
//   for (auto& part : parts) group.run([&part] { render(part); });
//   group.wait();  // rethrows the first failure, after every task has ended

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace qelvo {

// Lowers the calling thread's scheduling priority, for good (an unprivileged
// thread cannot raise it again): for threads that only do background work.
void become_background_thread();
// Whether the calling thread runs in the background.
bool is_background_thread();

class Executor {
public:
    // The process-wide executor: one background thread per usable
    // processor, at least two. Never destroyed, so work still queued at exit
    // finds it alive.
    static Executor& cpu();

    explicit Executor(unsigned threads);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    unsigned size() const { return size_; }
    // Queues one task; it must not throw.
    void post(std::function<void()> task);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned size_;
};

class TaskGroup {
public:
    explicit TaskGroup(Executor& executor = Executor::cpu());
    // Waits for the tasks still running; a failure not collected by wait() is dropped.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void run(std::function<void()> task);
    // Runs one task that no thread has taken yet on the calling thread;
    // false when there is none, or when the caller is no background thread.
    bool run_one();
    // Runs the untaken tasks (on a background thread), then waits for the
    // rest; rethrows the first exception a task threw.
    void wait();

private:
    struct State;
    std::shared_ptr<State> state_;
    Executor& executor_;
};

// fn(0) … fn(count − 1), at most `width` at once counting the caller, which
// takes part when it is a background thread. Rethrows the first exception
// once every call has ended.
void parallel_for(size_t count, size_t width, const std::function<void(size_t)>& fn);

}  // namespace qelvo
