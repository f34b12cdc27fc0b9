#pragma once
// One budget for the memory that request bodies hold, shared by every
// request at once. A call reserves from it as the text it holds grows
// (estimated by the bridge, a multiple of that text), keeps its reservation
// until its reply is out, and gives it back. A call that would pass the
// budget waits for room, for a bounded time in all, or is refused; its
// command then never runs.
//
// Calls that hold some of the budget and wait for more could wait for each
// other for ever. So room goes to the older call first, and when every byte
// held belongs to a call that waits, the youngest of those is refused: its
// memory frees the others. A call whose whole need is known reserves it at
// once, before it holds anything, and never waits while holding.
//
// The first step of a call (the everyday calls of a few kilobytes never take
// more) may use a room that the larger steps leave free, so that small calls
// go on at once while large ones hold the rest of the budget or wait for it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qelvo {

class BodyBudget {
public:
    struct Limits {
        size_t capacity = 0;  // bytes in all
        // Of the capacity, what only the first step of a call may take.
        size_t everyday = 0;
        // Reservations grow by whole steps.
        size_t step = 1;
        // The longest a call waits for room, all its waits together.
        std::chrono::milliseconds patience{0};
    };

    explicit BodyBudget(const Limits& limits);

    class Reservation;
    // A reservation of nothing yet; reservations made later are younger.
    Reservation reservation();

    const Limits& limits() const { return limits_; }
    // What every reservation holds together.
    size_t used() const;
    // The calls waiting for room now.
    size_t waiting() const;

private:
    struct Entry {
        uint64_t ticket = 0;
        size_t held = 0;
        size_t need = 0;  // while waiting: how much more
        bool first_step = false;
        bool refused = false;
        std::chrono::steady_clock::duration waited{};
    };
    struct Shared {
        Limits limits;
        mutable std::mutex mutex;
        std::condition_variable changed;
        size_t used = 0;
        uint64_t next_ticket = 0;
        std::map<uint64_t, Entry*> waiters;  // oldest first

        bool grow(Entry& e, size_t bytes);
        void shrink(Entry& e, size_t bytes);
        bool fits(const Entry& e) const;
        Entry* deadlock_victim() const;
        size_t whole_steps(size_t bytes) const;
    };

    Limits limits_;
    std::shared_ptr<Shared> shared_;
};

class BodyBudget::Reservation {
public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    // Gives back what it holds.
    ~Reservation();

    // Holds at least `bytes` (whole steps), waiting for room when there is
    // none. False when the call is refused: its patience ran out, it can
    // never fit, or its memory was needed to free older calls. A refused
    // reservation takes no more; its call must end (and the reservation with
    // it) so that what it holds comes free.
    bool grow_to(size_t bytes);
    // Holds at most `bytes` (whole steps): the rest goes back at once.
    void shrink_to(size_t bytes);
    size_t held() const;

private:
    friend class BodyBudget;
    explicit Reservation(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Entry> entry_;
};

}  // namespace qelvo
