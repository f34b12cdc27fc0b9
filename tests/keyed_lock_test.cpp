// The per-key lock: readers together, an exclusive holder alone, and a
// waiting exclusive holder ahead of readers that arrive after it.
#include "util/keyed_lock.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace qelvo {
namespace {

using namespace std::chrono_literals;
using Mode = KeyedLock::Mode;
// A turn that must come comes within this, however busy the machine; one
// that must not is looked for briefly (a caller's arrival is waited for, so
// the brief look is never too early).
constexpr auto kTurn = 30s;

// Takes the lock on another thread and holds it until `release` is set.
// Made once the lock has `users_before` holders and waiters, it returns
// once its thread has joined them, so that the order of arrival is the
// test's, whatever the scheduler does.
class Holder {
public:
    Holder(std::string key, Mode mode, size_t users_before)
        : done_(std::async(std::launch::async, [this, key, mode] {
              KeyedLock lock(key, mode);
              held_.set_value();
              release_.get_future().wait();
          })) {
        const auto until = std::chrono::steady_clock::now() + kTurn;
        while (KeyedLock::users(key) == users_before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_GT(KeyedLock::users(key), users_before) << key << ": the caller never came";
    }
    ~Holder() { release(); }
    bool holds_within(std::chrono::milliseconds wait) {
        return held_future_.wait_for(wait) == std::future_status::ready;
    }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
        done_.wait();
    }

private:
    std::promise<void> held_;
    std::future<void> held_future_ = held_.get_future();
    std::promise<void> release_;
    bool released_ = false;
    std::future<void> done_;
};

TEST(KeyedLock, ReadersShareAndWaitOnlyForAnExclusiveHolder) {
    std::optional<KeyedLock> reading(std::in_place, "k", Mode::Shared);
    Holder other_reader("k", Mode::Shared, 1);
    EXPECT_TRUE(other_reader.holds_within(kTurn));
    Holder elsewhere("other key", Mode::Exclusive, 0);
    EXPECT_TRUE(elsewhere.holds_within(kTurn));

    Holder writer("k", Mode::Exclusive, 2);
    EXPECT_FALSE(writer.holds_within(100ms));
    // Arriving while the writer waits, a reader queues behind it.
    Holder late_reader("k", Mode::Shared, 3);
    EXPECT_FALSE(late_reader.holds_within(100ms));
    reading.reset();
    other_reader.release();
    EXPECT_TRUE(writer.holds_within(kTurn));
    EXPECT_FALSE(late_reader.holds_within(100ms));
    writer.release();
    EXPECT_TRUE(late_reader.holds_within(kTurn));
}

TEST(KeyedLock, ExclusiveHoldersOfOneKeyTakeTurns) {
    std::optional<KeyedLock> first(std::in_place, "k", Mode::Exclusive);
    Holder second("k", Mode::Exclusive, 1);
    EXPECT_FALSE(second.holds_within(100ms));
    Holder reader("k", Mode::Shared, 2);
    EXPECT_FALSE(reader.holds_within(100ms));
    first.reset();
    EXPECT_TRUE(second.holds_within(kTurn));
    EXPECT_FALSE(reader.holds_within(100ms));
    second.release();
    EXPECT_TRUE(reader.holds_within(kTurn));
}

}  // namespace
}  // namespace qelvo
