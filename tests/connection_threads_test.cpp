// The bridge's connection threads: a connection never waits for a thread that
// another connection holds, idle threads are reused, and shutting down waits
// for the tasks that run.
#include "shell/connection_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace qelvo {
namespace {

using namespace std::chrono_literals;
// What only a hang outlasts, however busy the machine.
constexpr auto kHang = 60s;

// Waits until every live thread of `threads` waits for a task.
bool all_idle(const ConnectionThreads& threads) {
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (threads.idle() != threads.threads()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Tasks that hold their thread until released.
class Gate {
public:
    std::function<void()> blocker() {
        return [this] {
            std::unique_lock lock(mutex_);
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return open_; });
            --waiting_;
            cv_.notify_all();
        };
    }
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kHang, [&] { return waiting_ == n; });
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

bool runs_soon(ConnectionThreads& threads) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    threads.enqueue([ran] { ran->set_value(); });
    return done.wait_for(kHang) == std::future_status::ready;
}

TEST(ConnectionThreads, ATaskNeverWaitsBehindBlockedOnes) {
    // A reserve as large as the burst, so that no idle thread ends by its
    // time while the test looks, however slowly it runs.
    ConnectionThreads threads(256);
    Gate gate;
    for (int i = 0; i < 150; ++i) threads.enqueue(gate.blocker());
    ASSERT_TRUE(gate.wait_for_waiting(150));
    EXPECT_TRUE(runs_soon(threads));
    EXPECT_EQ(gate.waiting(), 150);
    gate.open();
    ASSERT_TRUE(gate.wait_for_waiting(0));

    // Idle threads take the next tasks instead of new ones starting.
    ASSERT_TRUE(all_idle(threads));
    const size_t live = threads.threads();
    EXPECT_GE(live, 151u);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(runs_soon(threads));
    EXPECT_EQ(threads.threads(), live);
    threads.shutdown();
    EXPECT_EQ(threads.threads(), 0u);
}

TEST(ConnectionThreads, TheCeilingQueuesTheRest) {
    ConnectionThreads threads(0, 3);
    Gate gate;
    for (int i = 0; i < 5; ++i) threads.enqueue(gate.blocker());
    ASSERT_TRUE(gate.wait_for_waiting(3));
    EXPECT_EQ(threads.threads(), 3u);
    gate.open();
    ASSERT_TRUE(gate.wait_for_waiting(0));
    EXPECT_TRUE(runs_soon(threads));
}

TEST(ConnectionThreads, ShutdownWaitsForRunningAndQueuedTasks) {
    std::atomic<int> finished = 0;
    {
        ConnectionThreads threads(1, 2);
        for (int i = 0; i < 6; ++i)
            threads.enqueue([&] {
                std::this_thread::sleep_for(50ms);
                ++finished;
            });
        threads.enqueue([] { throw std::runtime_error("a broken connection"); });
        threads.shutdown();
        EXPECT_EQ(finished, 6);
        EXPECT_EQ(threads.threads(), 0u);
    }
    EXPECT_EQ(finished, 6);
}

}  // namespace
}  // namespace qelvo
