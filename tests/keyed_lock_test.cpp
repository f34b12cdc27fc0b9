// The per-key lock: readers together, an exclusive holder alone, and a
// waiting exclusive holder ahead of readers that arrive after it.
#include "util/keyed_lock.h"

#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

namespace qelvo {
namespace {

using namespace std::chrono_literals;
using Mode = KeyedLock::Mode;

// Takes the lock on another thread and holds it until `release` is set.
class Holder {
public:
    Holder(std::string key, Mode mode)
        : done_(std::async(std::launch::async, [this, key, mode] {
              KeyedLock lock(key, mode);
              held_.set_value();
              release_.get_future().wait();
          })) {}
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
    Holder other_reader("k", Mode::Shared);
    EXPECT_TRUE(other_reader.holds_within(5s));
    Holder elsewhere("other key", Mode::Exclusive);
    EXPECT_TRUE(elsewhere.holds_within(5s));

    Holder writer("k", Mode::Exclusive);
    EXPECT_FALSE(writer.holds_within(100ms));
    // Arriving while the writer waits, a reader queues behind it.
    Holder late_reader("k", Mode::Shared);
    EXPECT_FALSE(late_reader.holds_within(100ms));
    reading.reset();
    other_reader.release();
    EXPECT_TRUE(writer.holds_within(5s));
    EXPECT_FALSE(late_reader.holds_within(100ms));
    writer.release();
    EXPECT_TRUE(late_reader.holds_within(5s));
}

TEST(KeyedLock, ExclusiveHoldersOfOneKeyTakeTurns) {
    std::optional<KeyedLock> first(std::in_place, "k", Mode::Exclusive);
    Holder second("k", Mode::Exclusive);
    EXPECT_FALSE(second.holds_within(100ms));
    Holder reader("k", Mode::Shared);
    EXPECT_FALSE(reader.holds_within(100ms));
    first.reset();
    EXPECT_TRUE(second.holds_within(5s));
    EXPECT_FALSE(reader.holds_within(100ms));
    second.release();
    EXPECT_TRUE(reader.holds_within(5s));
}

}  // namespace
}  // namespace qelvo
