// The budget of what request bodies hold: reservations in whole steps within
// the capacity, room for first steps beside larger ones, waits bounded by
// the call's patience, older calls served first, and calls that wait on each
// other resolved by refusing the youngest, so that no call waits for ever.
#include "shell/body_budget.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qelvo {
namespace {

using namespace std::chrono_literals;
using Reservation = BodyBudget::Reservation;

// Whether `condition` holds within `within` (looked at every millisecond).
bool holds_within(const std::function<bool()>& condition, std::chrono::milliseconds within = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A call's reservation: what it holds at once, and one more step asked on a
// thread of its own, as a call asks while others run. Callers made later
// are younger.
class Caller {
public:
    explicit Caller(BodyBudget& budget) : reservation_(budget.reservation()) {}
    ~Caller() {
        if (thread_.joinable()) thread_.join();
    }
    bool hold(size_t bytes) { return reservation_->grow_to(bytes); }
    void ask(size_t bytes) {
        thread_ = std::thread([this, bytes] { granted_.set_value(reservation_->grow_to(bytes)); });
    }
    // The answer to ask(); nullopt while it still waits after `within`.
    std::optional<bool> answer(std::chrono::milliseconds within = 30s) {
        if (answer_) return answer_;
        if (future_.wait_for(within) != std::future_status::ready) return std::nullopt;
        thread_.join();
        answer_ = future_.get();
        return answer_;
    }
    void give_back() { reservation_.reset(); }
    size_t held() const { return reservation_->held(); }

private:
    std::optional<Reservation> reservation_;
    std::promise<bool> granted_;
    std::future<bool> future_ = granted_.get_future();
    std::optional<bool> answer_;
    std::thread thread_;
};

BodyBudget::Limits limits(size_t capacity, size_t everyday, size_t step,
                          std::chrono::milliseconds patience = 60s) {
    return {capacity, everyday, step, patience};
}

// What a reservation takes or is refused without waiting: whole steps; any
// step past a call's first leaves the everyday room free, and a first step
// may take it.
TEST(BodyBudget, ReservationsTakeWholeStepsWithinTheirRoom) {
    struct Case {
        std::string name;
        std::vector<size_t> others;  // held by other calls, one each
        size_t held;                 // by this call before
        size_t ask;
        bool granted;
        size_t holds;  // after
    };
    // Capacity 100, of it 20 for first steps, in steps of 10.
    const std::vector<Case> cases = {
        {"a part of a step is a whole step", {}, 0, 1, true, 10},
        {"steps add up", {}, 10, 31, true, 40},
        {"up to the capacity less the everyday room", {}, 0, 80, true, 80},
        {"past the capacity less the everyday room", {}, 0, 81, false, 0},
        {"a first step in the everyday room", {80}, 0, 10, true, 10},
        {"the last first step", {80, 10}, 0, 9, true, 10},
        {"a later step beside the everyday room", {60}, 10, 20, true, 20},
        {"a later step in the everyday room", {70}, 10, 20, false, 10},
        {"a later step past the room it may ever have", {}, 10, 90, false, 10},
        {"what is held already", {}, 30, 25, true, 30},
    };
    for (const auto& c : cases) {
        BodyBudget budget(limits(100, 20, 10, 0ms));
        std::vector<Reservation> others;
        size_t held_by_others = 0;
        for (size_t bytes : c.others) {
            ASSERT_TRUE(others.emplace_back(budget.reservation()).grow_to(bytes)) << c.name;
            held_by_others += bytes;
        }
        Reservation r = budget.reservation();
        if (c.held > 0) {
            ASSERT_TRUE(r.grow_to(c.held)) << c.name;
        }
        EXPECT_EQ(r.grow_to(c.ask), c.granted) << c.name;
        EXPECT_EQ(r.held(), c.holds) << c.name;
        EXPECT_EQ(budget.used(), held_by_others + c.holds) << c.name;
    }
    // Shrinking keeps whole steps; a refusal is for good; what a reservation
    // holds goes back with it.
    BodyBudget budget(limits(100, 20, 10, 0ms));
    {
        Reservation r = budget.reservation();
        ASSERT_TRUE(r.grow_to(50));
        r.shrink_to(21);
        EXPECT_EQ(r.held(), 30u);
        r.shrink_to(40);
        EXPECT_EQ(r.held(), 30u);
        EXPECT_FALSE(r.grow_to(90));
        EXPECT_FALSE(r.grow_to(40));
        EXPECT_EQ(r.held(), 30u);
        EXPECT_EQ(budget.used(), 30u);
    }
    EXPECT_EQ(budget.used(), 0u);
}

// A call that finds no room waits until another gives some back, and no
// longer than its patience.
TEST(BodyBudget, ACallWaitsForRoomWithinItsPatience) {
    BodyBudget budget(limits(100, 0, 1));
    Reservation running = budget.reservation();
    ASSERT_TRUE(running.grow_to(70));
    Caller waiting(budget);
    waiting.ask(50);
    ASSERT_TRUE(holds_within([&] { return budget.waiting() == 1; }));
    EXPECT_EQ(waiting.answer(50ms), std::nullopt);
    running.shrink_to(50);
    EXPECT_EQ(waiting.answer(), std::optional<bool>(true));
    EXPECT_EQ(waiting.held(), 50u);
    EXPECT_EQ(budget.used(), 100u);

    BodyBudget hurried(limits(100, 0, 1, 200ms));
    Reservation holder = hurried.reservation();
    ASSERT_TRUE(holder.grow_to(100));
    Caller late(hurried);
    const auto began = std::chrono::steady_clock::now();
    late.ask(1);
    EXPECT_EQ(late.answer(), std::optional<bool>(false));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    EXPECT_EQ(hurried.waiting(), 0u);
    // Refused for good: not even once there is room.
    holder.shrink_to(0);
    EXPECT_FALSE(late.hold(1));
    EXPECT_EQ(hurried.used(), 0u);
}

// Room goes to the older call that waits: a younger one does not take what
// the older needs, however little it asks, but a first step does, as the
// everyday room is kept for it.
TEST(BodyBudget, RoomGoesToTheOlderCallFirst) {
    BodyBudget budget(limits(120, 20, 1));
    Reservation running = budget.reservation();
    ASSERT_TRUE(running.grow_to(60));
    Caller older(budget);
    Caller younger(budget);
    Caller holder(budget);  // holds some and does not wait: never refused
    ASSERT_TRUE(holder.hold(2));
    older.ask(50);
    ASSERT_TRUE(holds_within([&] { return budget.waiting() == 1; }));
    // Free: 58, less the everyday room 38; the older's 50 come first.
    younger.ask(20);
    ASSERT_TRUE(holds_within([&] { return budget.waiting() == 2; }));
    EXPECT_EQ(younger.answer(50ms), std::nullopt);
    EXPECT_EQ(budget.used(), 62u);
    Reservation first_step = budget.reservation();
    EXPECT_TRUE(first_step.grow_to(1));
    first_step.shrink_to(0);
    running.shrink_to(0);
    EXPECT_EQ(older.answer(), std::optional<bool>(true));
    EXPECT_EQ(younger.answer(), std::optional<bool>(true));
    EXPECT_EQ(holder.held(), 2u);
    EXPECT_EQ(budget.used(), 72u);
}

// Calls that hold memory and wait for more, while every byte held is theirs,
// would wait for ever: the youngest that holds some is refused, whichever
// began to wait first, and the older goes on once the refused one has given
// its memory back. A call that holds nothing is no cause, and is not refused.
TEST(BodyBudget, CallsThatWaitOnEachOtherAreResolved) {
    for (const bool older_waits_first : {true, false}) {
        const std::string order = older_waits_first ? "older first" : "younger first";
        BodyBudget budget(limits(100, 0, 1));
        Caller older(budget);
        Caller younger(budget);
        Caller empty(budget);
        ASSERT_TRUE(older.hold(40));
        ASSERT_TRUE(younger.hold(40));
        Caller& first = older_waits_first ? older : younger;
        Caller& second = older_waits_first ? younger : older;
        first.ask(70);
        ASSERT_TRUE(holds_within([&] { return budget.waiting() == 1; })) << order;
        empty.ask(30);
        ASSERT_TRUE(holds_within([&] { return budget.waiting() == 2; })) << order;
        second.ask(70);
        EXPECT_EQ(younger.answer(), std::optional<bool>(false)) << order;
        // Refused, it holds its memory until its call ends: the others wait.
        EXPECT_EQ(older.answer(50ms), std::nullopt) << order;
        EXPECT_EQ(empty.answer(0ms), std::nullopt) << order;
        younger.give_back();
        EXPECT_EQ(older.answer(), std::optional<bool>(true)) << order;
        EXPECT_EQ(empty.answer(), std::optional<bool>(true)) << order;
        EXPECT_EQ(older.held(), 70u) << order;
        EXPECT_EQ(budget.used(), 100u) << order;
    }
}

// Many calls growing at once, each in several steps, as bodies arrive: the
// budget is never passed, every call is answered (granted or refused), at
// least one is granted whole, and everything goes back.
TEST(BodyBudget, ACrowdOfGrowingCallsStaysWithinTheBudgetAndEnds) {
    constexpr size_t kCapacity = 1000, kEveryday = 100;
    BodyBudget budget(limits(kCapacity, kEveryday, 10, 500ms));
    std::atomic<bool> passed{false};
    std::atomic<int> whole{0};
    std::vector<std::future<void>> calls;
    for (int t = 0; t < 16; ++t) {
        calls.push_back(std::async(std::launch::async, [&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < 20; ++round) {
                Reservation r = budget.reservation();
                // Two at a time fit at most: the others wait, or are refused.
                const size_t want = 400 + random() % (kCapacity - kEveryday - 400);
                bool granted = true;
                for (size_t step = 1; step <= 4 && granted; ++step) {
                    granted = r.grow_to(want * step / 4);
                    if (budget.used() > kCapacity) passed = true;
                    std::this_thread::yield();
                }
                if (granted) ++whole;
                std::this_thread::yield();
            }
        }));
    }
    for (auto& call : calls) ASSERT_EQ(call.wait_for(120s), std::future_status::ready);
    EXPECT_FALSE(passed.load());
    EXPECT_GT(whole.load(), 0);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace qelvo
