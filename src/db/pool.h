#pragma once
// The database layer's entry: a small connection pool over the SQLite C API
// and its connections. Statements and rows are in db/statement.h, the
// transaction guard in db/transaction.h; this header brings all three.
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
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "db/statement.h"
#include "db/transaction.h"

struct sqlite3;

namespace qelvo::db {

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
    // Statements are prepared once per connection and kept by their text:
    // a query takes its statement out while it runs and puts it back reset.
    sqlite3_stmt* take_statement(const std::string& sql);  // none when not kept
    void keep_statement(std::string sql, sqlite3_stmt* stmt) noexcept;
    Pool* pool_ = nullptr;
    Slot* slot_ = nullptr;
    sqlite3* db_ = nullptr;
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
// mode is never set. Waiters are served in arrival order: a returned
// connection (or the place of a closed one) goes straight to the first
// waiter and wakes that one alone, and a newcomer never overtakes a waiter.
// The one exception is a preferred waiter (db/preferred.h), which may pass
// ordinary ones a bounded number of times.
// A connection is tested before it is handed out. Thread-safe. Must outlive
// its Conns.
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
    struct Waiter;
    void release(Conn::Slot* slot, sqlite3* db) noexcept;
    sqlite3* open_connection();  // throws Error
    bool expired(const Conn::Slot& slot, Clock::time_point now) const;
    // With mutex_ held: closes aged idle connections into `stale`.
    void sweep_idle(Clock::time_point now, std::vector<Conn::Slot*>& stale);
    // With mutex_ held: a place for one more connection has come free; it
    // goes to the next waiter, else the count of open connections drops.
    void free_place();
    static void close_all(const std::vector<Conn::Slot*>& slots);  // without the lock

    std::filesystem::path file_;
    PoolOptions options_;
    mutable std::mutex mutex_;
    // Invariant: while anyone waits, no connection is idle and every place
    // is taken; whatever comes free is handed to the next waiter.
    std::deque<Waiter*> waiters_;  // in arrival order
    std::vector<Conn::Slot*> idle_;
    size_t open_ = 0;
    size_t opened_total_ = 0;
};

}  // namespace qelvo::db
