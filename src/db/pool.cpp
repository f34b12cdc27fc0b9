#include "db/pool.h"

#include <algorithm>

#include <sqlite3.h>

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
};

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

Pool::Pool(std::filesystem::path file, PoolOptions options)
    : file_(std::move(file)), options_(options) {}

Pool::~Pool() {
    std::lock_guard lock(mutex_);
    for (auto* slot : idle_) {
        sqlite3_close_v2(slot->db);
        delete slot;
    }
    idle_.clear();
}

bool Pool::expired(const Conn::Slot& slot, Clock::time_point now) const {
    return now - slot.created >= options_.max_lifetime ||
           now - slot.last_used >= options_.idle_timeout;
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
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + options_.acquire_timeout;
    const uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    const auto my_turn = [&] {
        return waiters_.front() == ticket && (!idle_.empty() || open_ < options_.max_connections);
    };
    if (!freed_.wait_until(lock, deadline, my_turn)) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
        freed_.notify_all();  // whoever is now first may be able to go
        throw Error("pool timed out while waiting for an open connection");
    }
    waiters_.pop_front();

    // Close what has aged out, then take the most recently used connection,
    // or reserve a place for a new one.
    const auto now = Clock::now();
    std::vector<Conn::Slot*> stale;
    std::erase_if(idle_, [&](Conn::Slot* s) {
        if (!expired(*s, now)) return false;
        stale.push_back(s);
        return true;
    });
    open_ -= stale.size();
    Conn::Slot* slot = nullptr;
    if (!idle_.empty()) {
        slot = idle_.back();
        idle_.pop_back();
    } else {
        ++open_;
    }
    freed_.notify_all();
    lock.unlock();

    for (auto* s : stale) {
        sqlite3_close_v2(s->db);
        delete s;
    }
    if (slot) {
        if (sqlite3_exec(slot->db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK)
            return Conn(this, slot);
        // Dead: close it and open a fresh one in its place.
        sqlite3_close_v2(slot->db);
        delete slot;
    }
    sqlite3* db = nullptr;
    try {
        db = open_connection();
    } catch (...) {
        lock.lock();
        --open_;
        freed_.notify_all();
        throw;
    }
    lock.lock();
    ++opened_total_;
    lock.unlock();
    return Conn(this, new Conn::Slot{db, Clock::now(), Clock::now()});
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
        if (keep) {
            idle_.push_back(slot);
        } else {
            stale.push_back(slot);
        }
        std::erase_if(idle_, [&](Conn::Slot* s) {
            if (s == slot || !expired(*s, now)) return false;
            stale.push_back(s);
            return true;
        });
        open_ -= stale.size();
        freed_.notify_all();
    }
    for (auto* s : stale) {
        sqlite3_close_v2(s->db);
        delete s;
    }
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(mutex_);
    return {open_, idle_.size(), opened_total_, waiters_.size()};
}

}  // namespace qelvo::db
