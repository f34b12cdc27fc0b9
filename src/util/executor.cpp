/*
 * Runs work on low-priority threads fed from one queue, and builds task groups and a parallel loop
 * on top. A group keeps its tasks in a list of its own and posts one ticket per task to the
 * executor; a ticket runs whichever task is then first, or nothing. A background thread that waits
 * for a group can thus work through the list itself, so nested groups do not tie up the pool with
 * threads that merely wait for queued tasks. Other threads only wait.
 */
#include "util/executor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qelvo {

namespace {

// How far below the bridge's threads background work runs: far enough that
// a bridge thread woken by a request takes a processor from it at once. The
// price: while other programs keep every processor busy, background work
// gets a smaller share than theirs; on a machine with a free processor it
// runs at full speed.
constexpr int kBackgroundNice = 10;

thread_local bool background = false;

// The affinity mask counts the processors this process may use, which can be fewer than the
// machine has.
unsigned usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

}  // namespace

void become_background_thread() {
    // A second call would lower the priority again.
    if (background) return;
    background = true;
    const pid_t tid = gettid();
    // getpriority() may properly return -1, so errno, cleared first, tells a failure apart. A nice
    // value of 0 becomes 10, and 15 stops at 19.
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(19, now + kBackgroundNice));
}

bool is_background_thread() { return background; }

struct Executor::Impl {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool closing = false;
    std::vector<std::thread> threads;

    void work() {
        become_background_thread();
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return closing || !queue.empty(); });
                // Leaves only once the queue is empty, so tasks posted before the destructor ran
                // are still carried out.
                if (queue.empty()) return;
                task = std::move(queue.front());
                queue.pop_front();
            }
            // Runs without the lock, so a task may post others. It must not throw: nothing here
            // catches it, and an exception that leaves a thread ends the process.
            task();
        }
    }
};

Executor& Executor::cpu() {
    static Executor* executor = new Executor(std::max(2u, usable_processors()));
    return *executor;
}

Executor::Executor(unsigned threads)
    : impl_(std::make_unique<Impl>()), size_(std::max(1u, threads)) {
    for (unsigned i = 0; i < size_; ++i) impl_->threads.emplace_back([this] { impl_->work(); });
}

Executor::~Executor() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
    }
    impl_->ready.notify_all();
    for (auto& t : impl_->threads) t.join();
}

void Executor::post(std::function<void()> task) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queue.push_back(std::move(task));
    }
    impl_->ready.notify_one();
}

// --- task groups -------------------------------------------------------------

// Shared with the tickets posted to the executor, which may run after the
// group has gone (they then find nothing to take).
struct TaskGroup::State {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> untaken;
    size_t running = 0;
    std::exception_ptr failure;

    bool run_one() {
        // Keeps the work off threads of normal priority, which would otherwise run it while they
        // wait.
        if (!background) return false;
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (untaken.empty()) return false;
            task = std::move(untaken.front());
            untaken.pop_front();
            // Raised under the lock that takes the task, so wait() cannot find it neither untaken
            // nor running.
            ++running;
        }
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            // The first failure is kept and later ones are dropped; the group's remaining tasks
            // still run.
            if (error && !failure) failure = error;
            --running;
        }
        idle.notify_all();
        return true;
    }
};

TaskGroup::TaskGroup(Executor& executor) : state_(std::make_shared<State>()), executor_(executor) {}

// Waits because tasks may refer to the caller's locals. A failure nobody collected through wait()
// is dropped.
TaskGroup::~TaskGroup() {
    try {
        wait();
    } catch (...) {
    }
}

void TaskGroup::run(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->untaken.push_back(std::move(task));
    }
    executor_.post([state = state_] { state->run_one(); });
}

bool TaskGroup::run_one() { return state_->run_one(); }

void TaskGroup::wait() {
    while (state_->run_one()) {
    }
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running == 0 && state_->untaken.empty(); });
    // Cleared as it is thrown, so another wait() does not report it again.
    if (auto failure = std::exchange(state_->failure, nullptr)) std::rethrow_exception(failure);
}

void parallel_for(size_t count, size_t width, const std::function<void(size_t)>& fn) {
    if (count == 0) return;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        // The shared counter gives each index to one worker. After a failure no new index is
        // started, but calls already running finish.
        for (size_t i; !failed && (i = next++) < count;) {
            try {
                fn(i);
            } catch (...) {
                failed = true;
                throw;
            }
        }
    };
    TaskGroup group;
    const size_t helpers = std::min({count, width, size_t{Executor::cpu().size()}});
    const bool takes_part = background;
    // A background caller counts as one of the helpers: with 100 items, a width of 4 and 8
    // threads, it posts 3 and works as the fourth.
    for (size_t h = takes_part ? 1 : 0; h < helpers; ++h) group.run(work);
    std::exception_ptr own;
    if (takes_part) {
        try {
            work();
        } catch (...) {
            own = std::current_exception();
        }
    }
    // The caller's own exception is held back until the helpers are done, since they use `next`,
    // `failed` and `fn` by reference.
    try {
        group.wait();
    } catch (...) {
        if (!own) own = std::current_exception();
    }
    if (own) std::rethrow_exception(own);
}

}  // namespace qelvo
