#include "db/pool.h"

#include <algorithm>

#include <sqlite3.h>

namespace qelvo::db {

namespace {

std::string sqlite_text(int code, const char* message) {
    return "(code: " + std::to_string(code) + ") " + (message ? message : sqlite3_errstr(code));
}

const char* class_name(int storage_class) {
    switch (storage_class) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

[[noreturn]] void decode_error(sqlite3_stmt* stmt, int index, const std::string& what) {
    const char* name = sqlite3_column_name(stmt, index);
    throw Error("error occurred while decoding column \"" + std::string(name ? name : "?") +
                "\": " + what);
}

}  // namespace

// --- Row ------------------------------------------------------------------------

int Row::index_of(std::string_view column) const {
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        if (name && column == name) return i;
    }
    throw Error("no column found for name: " + std::string(column));
}

int Row::typed(int index, int storage_class, bool null_ok) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_))
        throw Error("no column found at index " + std::to_string(index));
    const int actual = sqlite3_column_type(stmt_, index);
    if (actual == SQLITE_NULL) {
        if (!null_ok) decode_error(stmt_, index, "unexpected NULL");
        return actual;
    }
    if (actual != storage_class)
        decode_error(stmt_, index,
                     std::string("expected ") + class_name(storage_class) + ", found " +
                         class_name(actual));
    return actual;
}

std::string Row::text_at(int index) const {
    typed(index, SQLITE_TEXT, false);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

int64_t Row::i64_at(int index) const {
    typed(index, SQLITE_INTEGER, false);
    return sqlite3_column_int64(stmt_, index);
}

double Row::f64_at(int index) const {
    typed(index, SQLITE_FLOAT, false);
    return sqlite3_column_double(stmt_, index);
}

std::string Row::text(std::string_view column) const { return text_at(index_of(column)); }

std::optional<std::string> Row::opt_text(std::string_view column) const {
    const int i = index_of(column);
    if (typed(i, SQLITE_TEXT, true) == SQLITE_NULL) return std::nullopt;
    return text_at(i);
}

int64_t Row::i64(std::string_view column) const { return i64_at(index_of(column)); }

std::optional<int64_t> Row::opt_i64(std::string_view column) const {
    const int i = index_of(column);
    if (typed(i, SQLITE_INTEGER, true) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
}

int32_t Row::i32(std::string_view column) const {
    const int i = index_of(column);
    const int64_t v = i64_at(i);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        decode_error(stmt_, i, "value " + std::to_string(v) + " out of range for a 32-bit integer");
    return static_cast<int32_t>(v);
}

double Row::f64(std::string_view column) const { return f64_at(index_of(column)); }

bool Row::boolean(std::string_view column) const { return i64_at(index_of(column)) != 0; }

std::optional<json> Row::opt_json(std::string_view column) const {
    const int i = index_of(column);
    if (typed(i, SQLITE_TEXT, true) == SQLITE_NULL) return std::nullopt;
    const std::string text = text_at(i);
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) decode_error(stmt_, i, "invalid JSON");
    return value;
}

std::vector<uint8_t> Row::blob(std::string_view column) const {
    const int i = index_of(column);
    typed(i, SQLITE_BLOB, false);
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
    const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}

bool Row::is_null(std::string_view column) const {
    return sqlite3_column_type(stmt_, index_of(column)) == SQLITE_NULL;
}

// --- Query ----------------------------------------------------------------------

Query::Query(Conn& conn, std::string_view sql) : conn_(&conn) {
    const int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()),
                                      &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    if (!stmt_) throw Error("empty statement");
}

Query::Query(Query&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)), done_(other.done_) {}

Query::~Query() {
    if (stmt_) sqlite3_finalize(stmt_);
}

void Query::fail(int) const { conn_->fail(0); }

bool Query::next() {
    if (done_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

int64_t Query::run() {
    while (next()) {
    }
    return sqlite3_changes64(conn_->raw());
}

void Query::bind_at(int pos, std::nullptr_t) {
    if (int rc = sqlite3_bind_null(stmt_, pos); rc != SQLITE_OK) fail(rc);
}

void Query::bind_at(int pos, std::string_view text) {
    // SQLite wants a non-null pointer even for an empty text.
    const char* p = text.data() ? text.data() : "";
    if (int rc = sqlite3_bind_text64(stmt_, pos, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        rc != SQLITE_OK)
        fail(rc);
}

void Query::bind_at(int pos, double value) {
    if (int rc = sqlite3_bind_double(stmt_, pos, value); rc != SQLITE_OK) fail(rc);
}

void Query::bind_at(int pos, Blob blob) {
    static const uint8_t empty = 0;
    const void* p = blob.bytes.data() ? blob.bytes.data() : &empty;
    if (int rc = sqlite3_bind_blob64(stmt_, pos, p, blob.bytes.size(), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
        fail(rc);
}

void Query::bind_int(int pos, int64_t value) {
    if (int rc = sqlite3_bind_int64(stmt_, pos, value); rc != SQLITE_OK) fail(rc);
}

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

// --- Tx -------------------------------------------------------------------------

Tx::Tx(Conn& conn) : conn_(conn) { conn_.exec_script("BEGIN IMMEDIATE"); }

Tx::~Tx() {
    if (open_) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Tx::commit() {
    conn_.exec_script("COMMIT");
    open_ = false;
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
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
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
        return waiters_.front() == ticket &&
               (!idle_.empty() || open_ < options_.max_connections);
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
