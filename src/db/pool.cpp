#include "db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <utility>

#include <sqlite3.h>

#include "db/preferred.h"

namespace qelvo::db {

namespace {

std::string sqlite_text(int code, const char* message) {
    return "(code: " + std::to_string(code) + ") " + (message ? message : sqlite3_errstr(code));
}

}  // namespace

// --- Conn -----------------------------------------------------------------------

struct Conn::Slot {
    sqlite3* db;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements;  // prepared, idle

    ~Slot() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }
};

namespace {

// The program's statements are a few dozen texts; this bounds a connection's
// kept statements should a caller ever build texts on the fly.
constexpr size_t kKeptStatements = 128;

}  // namespace

sqlite3_stmt* Conn::take_statement(const std::string& sql) {
    if (!slot_) return nullptr;
    auto it = slot_->statements.find(sql);
    if (it == slot_->statements.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    slot_->statements.erase(it);  // a second query of the same text meanwhile prepares its own
    return stmt;
}

void Conn::keep_statement(std::string sql, sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    try {
        if (slot_ && slot_->statements.size() < kKeptStatements &&
            slot_->statements.emplace(std::move(sql), stmt).second)
            return;
    } catch (...) {
    }
    sqlite3_finalize(stmt);
}

Conn::Conn(Pool* pool, Slot* slot) : pool_(pool), slot_(slot), db_(slot->db) {}

Conn::Conn(Conn&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      db_(std::exchange(other.db_, nullptr)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
    if (this != &other) {
        if (pool_) pool_->release(slot_, db_);
        pool_ = std::exchange(other.pool_, nullptr);
        slot_ = std::exchange(other.slot_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Conn::~Conn() {
    if (pool_) pool_->release(slot_, db_);
}

void Conn::fail(int) const {
    throw Error(sqlite_text(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)),
                sqlite3_extended_errcode(db_));
}

void Conn::exec_script(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return;
    const int code = sqlite3_extended_errcode(db_);
    std::string detail = sqlite_text(code, message);
    sqlite3_free(message);
    throw Error(detail, code);
}

// --- Pool -----------------------------------------------------------------------

// One acquirer waiting in line. It is woken only when something has been
// handed to it (or when its time is up), never to look and queue again.
struct Pool::Waiter {
    std::condition_variable wake;
    bool preferred = PreferredAcquires::active();
    size_t passed = 0;           // times a preferred waiter went first, while first in line
    Conn::Slot* slot = nullptr;  // a connection handed over
    bool may_open = false;       // a place handed over, to open a connection in
    bool served() const { return slot || may_open; }
};

namespace {

thread_local bool preferred_thread = false;

// Takes the waiter that the next hand-over goes to out of the line: the
// first, unless a preferred waiter is behind an ordinary first that has not
// yet been passed over kPassedAtMost times.
template <class Waiter>
Waiter* take_next_waiter(std::deque<Waiter*>& line) {
    auto chosen = line.begin();
    Waiter* first = *chosen;
    if (!first->preferred && first->passed < kPassedAtMost) {
        auto preferred =
            std::find_if(line.begin(), line.end(), [](Waiter* w) { return w->preferred; });
        if (preferred != line.end()) {
            ++first->passed;
            chosen = preferred;
        }
    }
    Waiter* next = *chosen;
    line.erase(chosen);
    return next;
}

}  // namespace

PreferredAcquires::PreferredAcquires() : outer_(std::exchange(preferred_thread, true)) {}

PreferredAcquires::~PreferredAcquires() { preferred_thread = outer_; }

bool PreferredAcquires::active() { return preferred_thread; }

void Pool::close_all(const std::vector<Conn::Slot*>& slots) {
    for (auto* s : slots) delete s;  // finalizes its statements and closes it
}

Pool::Pool(std::filesystem::path file, PoolOptions options)
    : file_(std::move(file)), options_(options) {}

Pool::~Pool() {
    std::lock_guard lock(mutex_);
    close_all(idle_);
    idle_.clear();
}

bool Pool::expired(const Conn::Slot& slot, Clock::time_point now) const {
    return now - slot.created >= options_.max_lifetime ||
           now - slot.last_used >= options_.idle_timeout;
}

void Pool::sweep_idle(Clock::time_point now, std::vector<Conn::Slot*>& stale) {
    const size_t before = stale.size();
    std::erase_if(idle_, [&](Conn::Slot* s) {
        if (!expired(*s, now)) return false;
        stale.push_back(s);
        return true;
    });
    open_ -= stale.size() - before;
}

void Pool::free_place() {
    if (waiters_.empty()) {
        --open_;
        return;
    }
    Waiter* next = take_next_waiter(waiters_);
    next->may_open = true;
    // Under the lock: a waiter whose time runs out meanwhile still sees the
    // place as its own, and its condition variable outlives this call.
    next->wake.notify_one();
}

sqlite3* Pool::open_connection() {
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(file_.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, static_cast<int>(options_.busy_timeout.count()));
        rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        std::string detail = sqlite_text(code, db ? sqlite3_errmsg(db) : nullptr);
        sqlite3_close_v2(db);
        throw Error(detail, code);
    }
    return db;
}

Conn Pool::acquire() {
    Conn::Slot* slot = nullptr;
    std::vector<Conn::Slot*> stale;
    {
        std::unique_lock lock(mutex_);
        // Close what has aged out, then take the most recently used
        // connection, or a place for a new one; nobody waits, or the first
        // in line would be overtaken.
        sweep_idle(Clock::now(), stale);
        if (waiters_.empty() && !idle_.empty()) {
            slot = idle_.back();
            idle_.pop_back();
        } else if (waiters_.empty() && open_ < options_.max_connections) {
            ++open_;
        } else {
            Waiter me;
            waiters_.push_back(&me);
            const auto deadline = Clock::now() + options_.acquire_timeout;
            // A hand-over that comes as the time runs out still counts: what
            // was handed over is ours, and dropping it would lose it for good.
            if (!me.wake.wait_until(lock, deadline, [&] { return me.served(); })) {
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
                lock.unlock();
                close_all(stale);
                throw Error("pool timed out while waiting for an open connection");
            }
            slot = me.slot;
        }
    }

    close_all(stale);
    if (slot) {
        if (sqlite3_exec(slot->db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK)
            return Conn(this, slot);
        // Dead: close it and open a fresh one in its place.
        delete slot;
    }
    sqlite3* db = nullptr;
    try {
        db = open_connection();
    } catch (...) {
        std::lock_guard lock(mutex_);
        free_place();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        ++opened_total_;
    }
    return Conn(this, new Conn::Slot{db, Clock::now(), Clock::now(), {}});
}

void Pool::release(Conn::Slot* slot, sqlite3* db) noexcept {
    // A transaction left open (a guard outlived by its connection, a failed
    // rollback) must not travel to the next holder.
    bool keep = true;
    if (!sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        keep = sqlite3_get_autocommit(db) != 0;
    }
    const auto now = Clock::now();
    slot->last_used = now;
    if (now - slot->created >= options_.max_lifetime) keep = false;

    std::vector<Conn::Slot*> stale;
    {
        std::lock_guard lock(mutex_);
        if (!keep) {
            stale.push_back(slot);
            free_place();
        } else if (!waiters_.empty()) {
            Waiter* next = take_next_waiter(waiters_);
            next->slot = slot;
            next->wake.notify_one();  // under the lock, as in free_place
        } else {
            sweep_idle(now, stale);
            idle_.push_back(slot);
        }
    }
    close_all(stale);
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(mutex_);
    return {open_, idle_.size(), opened_total_, waiters_.size()};
}

}  // namespace qelvo::db
