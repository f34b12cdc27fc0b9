#pragma once
// The database layer: a small connection pool over the SQLite C API, prepared
// statements with positional parameters, rows read by column name, and a
// transaction guard.
//
// Usage:
//
//   db::Pool& pool = *call.state().pool;
//   auto project = db::step("查询项目", [&] {
//       auto conn = pool.acquire();                 // back to the pool at scope end
//       return conn.query("SELECT * FROM projects WHERE id = ?", id)
//           .optional<Project>();                   // Project::from_row(const db::Row&)
//   });
//   if (!project) throw not_found("项目不存在");
//
//   db::step("更新分镜", [&] {
//       auto conn = pool.acquire();
//       db::Tx tx(conn);                            // BEGIN IMMEDIATE
//       conn.execute("UPDATE shots SET \"index\" = ? WHERE id = ?", i, shot_id);
//       conn.execute("UPDATE projects SET updated_at = ? WHERE id = ?", now, pid);
//       tx.commit();                                // otherwise rolled back
//   });
//
//   int64_t n = conn.query("SELECT COUNT(*) FROM styles").one<int64_t>();
//   conn.query("SELECT id FROM shots WHERE project_id = ?", pid)
//       .each([&](const db::Row& r) { ids.push_back(r.text("id")); });
//
// Every failure of this layer (open, prepare, bind, step, pool time-out, a row
// that does not decode) throws db::Error whose what() is the detail text;
// db::step turns it into the command's AppError "<step>失败: <detail>".
//
// Rules: hold a connection only for the work at hand, and never acquire a
// second one while holding one (five holders each waiting for a sixth would
// wait forever). A Conn is used by one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qelvo::db {

// A failure of the database layer; what() is the text a step error carries.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, int code = 1)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }  // SQLite's extended result code, 1 when ours

private:
    int code_;
};

// Runs `work`; a db::Error thrown inside becomes step_error(step, detail).
// AppErrors pass through unchanged.
template <class F>
decltype(auto) step(std::string_view step_name, F&& work) {
    try {
        return std::forward<F>(work)();
    } catch (const Error& e) {
        throw step_error(step_name, e.what());
    }
}

// A BLOB parameter (plain byte spans and vectors bind as BLOBs too).
struct Blob {
    std::span<const uint8_t> bytes;
};

class Conn;

// One result row, valid until the statement steps again. Values are read by
// column name and must have the storage class the caller asks for: a NULL
// where a value is required, a value of another class, an integer outside
// the asked range or a JSON column that does not parse is an Error naming
// the column. A name the result does not carry is an Error too.
class Row {
public:
    std::string text(std::string_view column) const;
    std::optional<std::string> opt_text(std::string_view column) const;
    int64_t i64(std::string_view column) const;
    std::optional<int64_t> opt_i64(std::string_view column) const;
    int32_t i32(std::string_view column) const;
    double f64(std::string_view column) const;
    bool boolean(std::string_view column) const;  // INTEGER, true when not 0
    std::optional<json> opt_json(std::string_view column) const;  // parsed, keys sorted
    std::vector<uint8_t> blob(std::string_view column) const;
    bool is_null(std::string_view column) const;

    // The same reads by position (0-based), for scalar queries.
    int index_of(std::string_view column) const;  // throws when absent
    std::string text_at(int index) const;
    int64_t i64_at(int index) const;
    double f64_at(int index) const;

private:
    friend class Query;
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    int typed(int index, int storage_class, bool null_ok) const;  // the actual class
    sqlite3_stmt* stmt_;
};

// A prepared statement with its parameters bound. Read it in one of the ways
// below; each runs the statement to its end (or to the row it needs).
class Query {
public:
    Query(Query&& other) noexcept;
    Query& operator=(Query&&) = delete;
    ~Query();

    // Runs the statement to its end; returns the number of changed rows.
    int64_t run();
    // Calls fn(const Row&) for every row.
    template <class Fn>
    void each(Fn&& fn) {
        while (next()) fn(Row(stmt_));
    }
    // Every row as T (see `decode`).
    template <class T>
    std::vector<T> all() {
        std::vector<T> out;
        while (next()) out.push_back(decode<T>(Row(stmt_)));
        return out;
    }
    // The first row as T, or none when there is no row.
    template <class T>
    std::optional<T> optional() {
        if (!next()) return std::nullopt;
        return decode<T>(Row(stmt_));
    }
    // The first row as T; no row is an Error.
    template <class T>
    T one() {
        if (!next())
            throw Error("no rows returned by a query that expected to return at least one row");
        return decode<T>(Row(stmt_));
    }

    // T is a row model with `static T from_row(const Row&)`, or a scalar read
    // from the first column: int64_t, int32_t, double, std::string, bool.
    template <class T>
    static T decode(const Row& row) {
        if constexpr (requires { T::from_row(row); }) {
            return T::from_row(row);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return row.text_at(0);
        } else if constexpr (std::is_same_v<T, double>) {
            return row.f64_at(0);
        } else if constexpr (std::is_same_v<T, bool>) {
            return row.i64_at(0) != 0;
        } else if constexpr (std::is_integral_v<T>) {
            int64_t v = row.i64_at(0);
            if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<int64_t>(std::numeric_limits<T>::max()))
                throw Error("error occurred while decoding column 0: value out of range");
            return static_cast<T>(v);
        } else {
            static_assert(sizeof(T) == 0, "no row mapping for this type");
        }
    }

    // Binding, positional from 1. Strings bind as TEXT; integers (bool as
    // 0/1) as INTEGER; floating point as REAL; nullptr and an empty optional
    // as NULL; Blob, byte spans and byte vectors as BLOB.
    void bind_at(int pos, std::nullptr_t);
    void bind_at(int pos, std::string_view text);
    void bind_at(int pos, const std::string& text) { bind_at(pos, std::string_view(text)); }
    void bind_at(int pos, const char* text) { bind_at(pos, std::string_view(text)); }
    void bind_at(int pos, double value);
    void bind_at(int pos, Blob blob);
    void bind_at(int pos, std::span<const uint8_t> bytes) { bind_at(pos, Blob{bytes}); }
    void bind_at(int pos, const std::vector<uint8_t>& bytes) { bind_at(pos, Blob{bytes}); }
    template <class T>
        requires std::is_integral_v<T>
    void bind_at(int pos, T value) {
        bind_int(pos, static_cast<int64_t>(value));
    }
    template <class T>
    void bind_at(int pos, const std::optional<T>& value) {
        if (value)
            bind_at(pos, *value);
        else
            bind_at(pos, nullptr);
    }

private:
    friend class Conn;
    Query(Conn& conn, std::string_view sql);
    bool next();  // steps; true when a row is ready
    void bind_int(int pos, int64_t value);
    [[noreturn]] void fail(int rc) const;

    Conn* conn_;
    sqlite3_stmt* stmt_ = nullptr;
    bool done_ = false;
};

class Pool;

// A pooled connection: returned to its pool when destroyed. Movable.
class Conn {
public:
    Conn(Conn&& other) noexcept;
    Conn& operator=(Conn&& other) noexcept;
    ~Conn();

    // One statement with its parameters bound in order; see Query.
    template <class... Args>
    Query query(std::string_view sql, const Args&... args) {
        Query q(*this, sql);
        int pos = 0;
        (q.bind_at(++pos, args), ...);
        return q;
    }
    // Runs one statement to its end; returns the number of changed rows.
    template <class... Args>
    int64_t execute(std::string_view sql, const Args&... args) {
        return query(sql, args...).run();
    }
    // Runs a script of several statements without parameters.
    void exec_script(std::string_view sql);

    sqlite3* raw() const { return db_; }
    [[noreturn]] void fail(int rc) const;  // throws the connection's error

private:
    friend class Pool;
    friend class Query;
    struct Slot;
    Conn(Pool* pool, Slot* slot);
    Pool* pool_ = nullptr;
    Slot* slot_ = nullptr;
    sqlite3* db_ = nullptr;
};

// Transaction guard on one connection: BEGIN IMMEDIATE now (the write lock is
// taken up front, so two writers queue on the busy time-out instead of
// failing on a lock upgrade), ROLLBACK on destruction unless committed. Run
// the transaction's statements on the same Conn.
class Tx {
public:
    explicit Tx(Conn& conn);
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx();
    void commit();

private:
    Conn& conn_;
    bool open_ = true;
};

struct PoolOptions {
    size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};  // waiting for a free connection
    std::chrono::milliseconds idle_timeout{600'000};    // an idle connection is closed after
    std::chrono::milliseconds max_lifetime{1'800'000};  // a connection is never reused after
    std::chrono::milliseconds busy_timeout{5'000};      // per connection, on a locked file
};

// The pool of one database file. Creating it opens nothing: the first
// acquire opens (and, when missing, creates) the file. Each new connection
// switches foreign-key enforcement on and gets the busy time-out; the journal
// mode is never set. Waiters are served in arrival order; an idle connection
// is tested before it is handed out. Thread-safe. Must outlive its Conns.
class Pool {
public:
    explicit Pool(std::filesystem::path file, PoolOptions options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A connection, waiting at most acquire_timeout for one to be free.
    // Throws Error on time-out or when the file cannot be opened.
    Conn acquire();

    const std::filesystem::path& file() const { return file_; }

    struct Stats {
        size_t open = 0;          // connections open now (idle or in use)
        size_t idle = 0;          // of those, waiting in the pool
        size_t opened_total = 0;  // connections ever opened
        size_t waiting = 0;       // acquirers waiting for a connection
    };
    Stats stats() const;

private:
    friend class Conn;
    using Clock = std::chrono::steady_clock;
    void release(Conn::Slot* slot, sqlite3* db) noexcept;
    sqlite3* open_connection();  // throws Error
    bool expired(const Conn::Slot& slot, Clock::time_point now) const;

    std::filesystem::path file_;
    PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::deque<uint64_t> waiters_;  // tickets in arrival order
    uint64_t next_ticket_ = 0;
    std::vector<Conn::Slot*> idle_;
    size_t open_ = 0;
    size_t opened_total_ = 0;
};

}  // namespace qelvo::db
