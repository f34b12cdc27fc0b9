#include "shell/body_budget.h"

#include <algorithm>

namespace qelvo {

BodyBudget::BodyBudget(const Limits& limits)
    : limits_(limits), shared_(std::make_shared<Shared>()) {
    limits_.step = std::max<size_t>(limits_.step, 1);
    limits_.everyday = std::min(limits_.everyday, limits_.capacity);
    shared_->limits = limits_;
}

BodyBudget::Reservation BodyBudget::reservation() {
    Reservation r(shared_);
    std::lock_guard lock(shared_->mutex);
    r.entry_->ticket = shared_->next_ticket++;
    return r;
}

size_t BodyBudget::used() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->used;
}

size_t BodyBudget::waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiters.size();
}

size_t BodyBudget::Shared::whole_steps(size_t bytes) const {
    const size_t steps = bytes / limits.step + (bytes % limits.step != 0);
    return steps > SIZE_MAX / limits.step ? SIZE_MAX : steps * limits.step;
}

// The older calls that wait have the first claim on what is free, and the
// larger steps leave the everyday room to first steps.
bool BodyBudget::Shared::fits(const Entry& e) const {
    const size_t free = limits.capacity - used;
    if (e.first_step) return e.need <= free;
    size_t claimed = limits.everyday;
    for (const auto& [ticket, other] : waiters) {
        if (ticket >= e.ticket) break;
        if (!other->refused && !other->first_step) claimed += other->need;
    }
    return claimed <= free && e.need <= free - claimed;
}

// When every byte held belongs to a call that waits and none of them fits,
// none can ever go on: the youngest that holds any is refused. A call that
// holds some and does not wait (it runs, or reads) gives its memory back in
// time, and so does a call already refused: nobody else is refused until
// then.
BodyBudget::Entry* BodyBudget::Shared::deadlock_victim() const {
    const size_t free = limits.capacity - used;
    size_t claimed = limits.everyday;  // as in fits(), for each in turn
    size_t held_by_waiters = 0;
    Entry* youngest = nullptr;
    for (const auto& [ticket, e] : waiters) {
        if (e->refused) continue;
        const bool fit =
            e->first_step ? e->need <= free : claimed <= free && e->need <= free - claimed;
        if (fit) return nullptr;  // it was woken, and goes on
        if (!e->first_step) claimed += e->need;
        held_by_waiters += e->held;
        if (e->held > 0) youngest = e;
    }
    if (held_by_waiters < used) return nullptr;
    return youngest;
}

bool BodyBudget::Shared::grow(Entry& e, size_t bytes) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex);
    bytes = whole_steps(bytes);
    if (bytes <= e.held) return true;
    if (e.refused) return false;
    e.first_step = e.held == 0 && bytes <= limits.step;
    e.need = bytes - e.held;
    const size_t most = e.first_step ? limits.capacity : limits.capacity - limits.everyday;
    if (bytes > most) {
        e.refused = true;
        return false;
    }
    const auto began = Clock::now();
    const auto deadline = began + (limits.patience - e.waited);
    waiters.emplace(e.ticket, &e);
    bool granted = false;
    for (;;) {
        if (e.refused) break;
        if (fits(e)) {
            granted = true;
            break;
        }
        if (Entry* victim = deadlock_victim()) {
            victim->refused = true;
            changed.notify_all();
            continue;
        }
        if (Clock::now() >= deadline) {
            e.refused = true;
            break;
        }
        changed.wait_until(lock, deadline);
    }
    waiters.erase(e.ticket);
    e.waited += Clock::now() - began;
    if (granted) {
        used += e.need;
        e.held = bytes;
    }
    e.need = 0;
    // Its claim is gone: a younger call may fit now, or be the one to refuse.
    changed.notify_all();
    return granted;
}

void BodyBudget::Shared::shrink(Entry& e, size_t bytes) {
    std::lock_guard lock(mutex);
    bytes = bytes == 0 ? 0 : whole_steps(bytes);
    if (bytes >= e.held) return;
    used -= e.held - bytes;
    e.held = bytes;
    changed.notify_all();
}

BodyBudget::Reservation::Reservation(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), entry_(std::make_unique<Entry>()) {}

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept = default;

BodyBudget::Reservation::~Reservation() {
    if (entry_) shared_->shrink(*entry_, 0);
}

bool BodyBudget::Reservation::grow_to(size_t bytes) { return shared_->grow(*entry_, bytes); }

void BodyBudget::Reservation::shrink_to(size_t bytes) { shared_->shrink(*entry_, bytes); }

size_t BodyBudget::Reservation::held() const {
    std::lock_guard lock(shared_->mutex);
    return entry_->held;
}

}  // namespace qelvo
