// The CPU executor: its work runs in the background, below the threads that
// answer the bridge, and nested waits never deadlock.
#include "util/executor.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qelvo {
namespace {

int own_nice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(Executor, AForegroundCallerLeavesTheWorkToBackgroundThreadsAndWaits) {
    ASSERT_FALSE(is_background_thread());
    const int caller_nice = own_nice();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> foreground_calls = 0, not_lowered = 0;
    auto note = [&] {
        if (!is_background_thread()) ++foreground_calls;
        if (own_nice() <= caller_nice && caller_nice < 19) ++not_lowered;
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    };
    parallel_for(64, 8, [&](size_t) { note(); });
    TaskGroup group;
    for (int i = 0; i < 16; ++i) group.run(note);
    EXPECT_FALSE(group.run_one());  // nothing for a foreground thread to take
    group.wait();
    EXPECT_EQ(foreground_calls, 0);
    EXPECT_EQ(not_lowered, 0);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(own_nice(), caller_nice);  // the caller keeps its priority

    // A failure reaches the waiting caller after every call has ended.
    std::atomic<int> ran = 0;
    EXPECT_THROW(parallel_for(32, 4,
                              [&](size_t i) {
                                  ++ran;
                                  if (i == 3) throw std::runtime_error("panel 3");
                              }),
                 std::runtime_error);
    EXPECT_GE(ran, 4);
}

TEST(Executor, NestedGroupsOnOneWorkerNeverWaitOnTheirOwnQueue) {
    // One worker: a task waiting for its own group can only go on by
    // running that group's tasks itself.
    Executor one(1);
    std::atomic<int> inner = 0;
    TaskGroup outer(one);
    for (int i = 0; i < 4; ++i)
        outer.run([&] {
            TaskGroup nested(one);
            for (int j = 0; j < 4; ++j) nested.run([&] { ++inner; });
            nested.wait();
        });
    outer.wait();
    EXPECT_EQ(inner, 16);
}

}  // namespace
}  // namespace qelvo
