// The connection pool, statements, row reads and the transaction guard, on
// real SQLite files.
#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/preferred.h"
#include "support.h"

namespace qelvo::db {
namespace {

using namespace std::chrono_literals;

// Only the database layer's `Error` is turned into text; any other exception passes through and
// fails the test. The fixed "(no error)" makes a call that wrongly succeeds show up as a plain
// mismatch in the comparison.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Waits (without a deadline: ctest's time-out bounds it) until `cond` holds.
void eventually(const std::function<bool()>& cond) {
    while (!cond()) std::this_thread::sleep_for(1ms);
}

TEST(Pool, OpensLazilyAndSwitchesForeignKeysOnForEveryConnection) {
    test::TempDir dir;
    const auto file = dir.path() / "lazy.db";
    Pool pool(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(pool.stats().open, 0u);

    // All five are held at once because a returned connection would be handed out again, and the
    // loop below would then check the same one five times. SQLite keeps the foreign key switch per
    // connection, so each needs its own check.
    std::vector<Conn> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.acquire());
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(pool.stats().open, 5u);
    for (auto& c : held) {
        EXPECT_EQ(c.query("SELECT foreign_keys FROM pragma_foreign_keys").one<int64_t>(), 1);
        // The journal mode is left alone: SQLite's default rollback journal.
        EXPECT_EQ(c.query("PRAGMA journal_mode").one<std::string>(), "delete");
    }
}

TEST(Pool, SixthHolderTimesOutWhenNoneIsReturned) {
    test::TempDir dir;
    // The limit of five holders is the default; only the wait is shortened, so that the failing
    // acquire below ends quickly.
    Pool pool(dir.path() / "t.db", {.acquire_timeout = 50ms});
    std::vector<Conn> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.acquire());
    EXPECT_EQ(error_of([&] { pool.acquire(); }),
              "pool timed out while waiting for an open connection");
    EXPECT_EQ(pool.stats().open, 5u);

    // Returning one lets the next acquire through, on the same connection.
    held.pop_back();
    Conn again = pool.acquire();
    // Still five after six successful and failed tries and one more success: the returned
    // connection was reused and none was opened for the caller that timed out.
    EXPECT_EQ(pool.stats().opened_total, 5u);
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
    test::TempDir dir;
    Pool pool(dir.path() / "fifo.db", {.acquire_timeout = 20s});
    std::vector<Conn> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.acquire());

    auto first = std::async(std::launch::async, [&] { return pool.acquire(); });
    // The second caller may start only once the first is counted as waiting; otherwise the two
    // threads could join the line in either order.
    eventually([&] { return pool.stats().waiting == 1; });
    auto second = std::async(std::launch::async, [&] { return pool.acquire(); });
    eventually([&] { return pool.stats().waiting == 2; });

    held.pop_back();
    Conn got_first = first.get();  // only the first in line may take it
    EXPECT_EQ(pool.stats().waiting, 1u);
    // A wait of zero only polls: the second caller has neither a connection nor an error yet, as
    // `got_first` and the four in `held` take up all five places.
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    held.pop_back();
    Conn got_second = second.get();
    EXPECT_EQ(pool.stats().waiting, 0u);
}

TEST(Pool, AQueueOfWaitersIsServedInArrivalOrderOneHandOverAfterAnother) {
    test::TempDir dir;
    Pool pool(dir.path() / "queue.db", {.max_connections = 1, .acquire_timeout = 20s});
    // The optional lets the test give the connection back at a chosen moment with `reset()`, while
    // the variable itself stays in scope.
    auto held = std::make_optional(pool.acquire());
    std::mutex mutex;
    std::vector<int> served;
    std::vector<std::thread> waiters;
    constexpr int kWaiters = 12;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            auto conn = pool.acquire();
            conn.execute("SELECT 1");
            // The lock is declared after the connection and so is released before it. Each index
            // is thus recorded while its thread still holds the only connection, which makes the
            // order in `served` the order of the hand-overs.
            std::lock_guard lock(mutex);
            served.push_back(i);
        });
        // Thread `i` has to be in line before thread `i + 1` starts. Nobody is served meanwhile,
        // since `held` keeps the only connection, so the count rises by exactly one each time.
        eventually([&] { return pool.stats().waiting == size_t(i + 1); });
    }
    // This one return sets off the whole chain: each waiter passes the connection on when its
    // lambda ends.
    held.reset();
    for (auto& t : waiters) t.join();
    std::vector<int> arrival(kWaiters);
    std::iota(arrival.begin(), arrival.end(), 0);
    EXPECT_EQ(served, arrival);
    EXPECT_EQ(pool.stats().opened_total, 1u);  // the one connection went round
}

// A job's acquires pass the interactive ones in line, but an ordinary waiter
// first in line is passed over a bounded number of times; each kind keeps its
// arrival order.
TEST(Pool, PreferredWaitersGoFirstAndPassAnOrdinaryOneOnlySoOften) {
    test::TempDir dir;
    Pool pool(dir.path() / "preferred.db", {.max_connections = 1, .acquire_timeout = 20s});
    auto held = std::make_optional(pool.acquire());
    std::mutex mutex;
    std::vector<std::string> served;
    std::vector<std::thread> waiters;
    auto queue = [&](const std::string& name, bool preferred) {
        waiters.emplace_back([&, name, preferred] {
            // The scope is made on the waiter's own thread and before its acquire, and it outlives
            // the connection because it is declared first.
            std::optional<PreferredAcquires> scope;
            if (preferred) scope.emplace();
            auto conn = pool.acquire();
            conn.execute("SELECT 1");
            std::lock_guard lock(mutex);
            served.push_back(name);
        });
        // `waiters` already contains the thread just started, so its size is the number of callers
        // that must be in line before the next one is queued.
        eventually([&] { return pool.stats().waiting == waiters.size(); });
    };
    // Two more than the bound, so that preferred waiters are still left when `o1` gets its turn
    // and the passing of `o2` can be seen as well.
    const size_t preferred = kPassedAtMost + 2;
    queue("o1", false);
    queue("o2", false);
    for (size_t i = 1; i <= preferred; ++i) queue("p" + std::to_string(i), true);
    queue("o3", false);
    // The preferred waiters are blocked inside their scopes at this moment, yet this thread does
    // not count as preferred: a scope acts on the thread that made it.
    EXPECT_FALSE(PreferredAcquires::active());
    held.reset();
    for (auto& t : waiters) t.join();

    // o1 is passed kPassedAtMost times, then served; o2 is passed by the rest.
    std::vector<std::string> expected;
    // With a bound of 3, for example, the line is o1, o2, p1 to p5, o3, and the order served is
    // p1, p2, p3, o1, p4, p5, o2, o3.
    for (size_t i = 1; i <= kPassedAtMost; ++i) expected.push_back("p" + std::to_string(i));
    expected.push_back("o1");
    for (size_t i = kPassedAtMost + 1; i <= preferred; ++i)
        expected.push_back("p" + std::to_string(i));
    // With no preferred waiter left, the ordinary ones follow in their own arrival order; `o3`
    // came last of all and stays last.
    expected.insert(expected.end(), {"o2", "o3"});
    EXPECT_EQ(served, expected);
}

// A place freed by a connection that is not kept goes to a preferred waiter
// the same way.
TEST(Pool, APlaceFreedByARetiredConnectionGoesToAPreferredWaiterFirst) {
    test::TempDir dir;
    Pool pool(dir.path() / "retired.db",
              {.max_connections = 1, .acquire_timeout = 20s, .max_lifetime = 0ms});
    auto held = std::make_optional(pool.acquire());
    auto ordinary = std::async(std::launch::async, [&] { return pool.acquire(); });
    eventually([&] { return pool.stats().waiting == 1; });
    auto preferred = std::async(std::launch::async, [&] {
        // The scope has to exist on the thread that calls `acquire`, so it is made inside the task
        // and not by the test's own thread.
        PreferredAcquires scope;
        return pool.acquire();
    });
    eventually([&] { return pool.stats().waiting == 2; });
    held.reset();  // retired at once: its place, not the connection, is handed over
    Conn got = preferred.get();
    // The ordinary caller came first but is still in line, because `got` occupies the only place.
    EXPECT_EQ(ordinary.wait_for(0s), std::future_status::timeout);
    // One opened for `held` and one for the preferred waiter: a connection with a lifetime of zero
    // is not handed on.
    EXPECT_EQ(pool.stats().opened_total, 2u);
    { Conn gone = std::move(got); }
    // The block above moves `got` into a local that ends at once, which frees the only place
    // again. Without it this call would sit until the ordinary waiter's 20 seconds had run out.
    Conn second = ordinary.get();
    EXPECT_EQ(pool.stats().waiting, 0u);
}

TEST(Pool, ManyCallersAreAllServedAndNoConnectionHasTwoHolders) {
    test::TempDir dir;
    Pool pool(dir.path() / "many.db", {.acquire_timeout = 60s});
    // The temporary connection goes back at the end of this statement, before any caller starts.
    pool.acquire().execute("CREATE TABLE t (x INTEGER)");
    std::mutex mutex;
    std::set<sqlite3*> in_use;
    size_t most_at_once = 0;
    std::atomic<int> twice = 0, served = 0;
    constexpr int kCallers = 40, kRounds = 25;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                auto conn = pool.acquire();
                {
                    std::lock_guard lock(mutex);
                    // The set holds the raw handles now in use. An insert that finds its handle
                    // already there means that two callers hold the same connection.
                    if (!in_use.insert(conn.raw()).second) ++twice;
                    most_at_once = std::max(most_at_once, in_use.size());
                }
                conn.query("SELECT COUNT(*) FROM t").one<int64_t>();
                {
                    // The handle must leave the set before `conn` goes back at the end of the
                    // round. Were it erased later, the next holder could insert the same handle
                    // first and be counted as a double use.
                    std::lock_guard lock(mutex);
                    in_use.erase(conn.raw());
                }
                ++served;
            }
        });
    for (auto& t : callers) t.join();
    // 40 callers times 25 rounds make 1000 acquires, all of which have to succeed; an acquire that
    // threw would end its thread and the whole test program.
    EXPECT_EQ(served, kCallers * kRounds);
    EXPECT_EQ(twice, 0);
    EXPECT_LE(most_at_once, 5u);
    // Read after the joins, when no caller is left to change the numbers.
    const auto stats = pool.stats();
    EXPECT_EQ(stats.waiting, 0u);
    EXPECT_EQ(stats.idle, stats.open);  // every connection came back
    EXPECT_LE(stats.opened_total, 5u);
}

TEST(Pool, AWaiterWhoseTimeRunsOutStrandsNothing) {
    test::TempDir dir;
    // Returned just before, at and just after the waiter's deadline: whether
    // it got the connection or gave up, the connection stays in the pool.
    {
        Pool pool(dir.path() / "race.db", {.max_connections = 1, .acquire_timeout = 20ms});
        int got = 0, gave_up = 0;
        for (int round = 0; round < 40; ++round) {
            auto held = std::make_optional(pool.acquire());
            auto waiter = std::async(std::launch::async, [&] {
                try {
                    // The connection is a temporary that goes back at the end of this statement,
                    // so once the future is ready the waiter no longer holds it.
                    pool.acquire().execute("SELECT 1");
                    return true;
                } catch (const Error&) {
                    return false;
                }
            });
            // The second condition covers a waiter that gave up before this thread looked: the
            // count would be back at 0 and the loop would never end.
            eventually([&] {
                return pool.stats().waiting == 1 ||
                       waiter.wait_for(0s) == std::future_status::ready;
            });
            // The sleep moves across the 20 ms deadline in steps of 250 µs: 15 ms in round 0, 20
            // ms in round 20 and 24.75 ms in round 39.
            std::this_thread::sleep_for(std::chrono::microseconds(15'000 + 250 * round));
            held.reset();
            (waiter.get() ? got : gave_up)++;
            // Taken after `waiter.get()`, so the waiter has finished either way: nobody may be
            // left in line and the connection has to be idle again.
            const auto stats = pool.stats();
            ASSERT_EQ(stats.waiting, 0u) << "round " << round;
            ASSERT_EQ(stats.idle, stats.open) << "round " << round;
            // The counts alone could look right with a connection nobody can get, so each round
            // also takes and uses it.
            ASSERT_NO_THROW(pool.acquire().execute("SELECT 1")) << "round " << round;
        }
        // Only the sum is checked, because how many waiters win the race depends on the machine's
        // timing.
        EXPECT_EQ(got + gave_up, 40);
        // A single connection served all 40 rounds; one lost to a waiter that gave up would have
        // had to be replaced.
        EXPECT_EQ(pool.stats().opened_total, 1u);
    }
    // The first in line gives up; the one behind it is served by the next
    // return. The second comes halfway through the first's time, so that it
    // surely waits behind it and is still waiting once the first gave up,
    // with seconds of room either side for a busy machine.
    {
        Pool pool(dir.path() / "behind.db", {.max_connections = 1, .acquire_timeout = 10s});
        auto held = std::make_optional(pool.acquire());
        const auto first_came = std::chrono::steady_clock::now();
        auto first = std::async(std::launch::async, [&] { return pool.acquire(); });
        eventually([&] { return pool.stats().waiting == 1; });
        // The first waiter's time ends about 10 s after `first_came` and the second's about 15 s
        // after it, which leaves some 5 s to give the connection back to the second.
        std::this_thread::sleep_until(first_came + 5s);
        auto second = std::async(std::launch::async, [&] { return pool.acquire(); });
        eventually([&] { return pool.stats().waiting == 2; });
        // `get()` blocks until the first waiter's time is up and then rethrows the error from its
        // thread here.
        EXPECT_EQ(error_of([&] { first.get(); }),
                  "pool timed out while waiting for an open connection");
        EXPECT_EQ(pool.stats().waiting, 1u);
        held.reset();
        Conn conn = second.get();
        EXPECT_EQ(pool.stats().waiting, 0u);
    }
}

TEST(Pool, APlaceFreedByAClosedConnectionGoesToTheFirstWaiter) {
    test::TempDir dir;
    // A connection past its lifetime is closed when returned; the waiter
    // opens a fresh one in its place instead of waiting out its time.
    Pool pool(dir.path() / "place.db",
              {.max_connections = 1, .acquire_timeout = 20s, .max_lifetime = 0ms});
    auto held = std::make_optional(pool.acquire());
    auto waiter = std::async(std::launch::async, [&] { return pool.acquire(); });
    eventually([&] { return pool.stats().waiting == 1; });
    // `held` is the only connection, and with a lifetime of zero it is already too old to be kept.
    held.reset();
    Conn conn = waiter.get();
    // Two were opened over time but only one is open now, so the fresh connection took the old
    // one's place and did not exceed the maximum of one.
    EXPECT_EQ(pool.stats().opened_total, 2u);
    EXPECT_EQ(pool.stats().open, 1u);
}

TEST(Pool, ReusesIdleConnectionsAndRetiresOldOnes) {
    test::TempDir dir;
    struct Case {
        const char* name;
        PoolOptions options;
        size_t opened_after_three_rounds;
    };
    // With a limit of zero a connection is too old by the next round, so three rounds open three;
    // the defaults keep the first one for all three.
    const Case cases[] = {
        {"defaults", {}, 1},
        {"idle time-out", {.idle_timeout = 0ms}, 3},
        {"lifetime", {.max_lifetime = 0ms}, 3},
    };
    for (const auto& c : cases) {
        Pool pool(dir.path() / (std::string(c.name) + ".db"), c.options);
        // Each temporary connection goes back at the end of its statement, so the rounds never
        // overlap and one place is enough.
        for (int i = 0; i < 3; ++i) pool.acquire().execute("SELECT 1");
        EXPECT_EQ(pool.stats().opened_total, c.opened_after_three_rounds) << c.name;
        EXPECT_LE(pool.stats().open, 1u) << c.name;
    }
}

TEST(Pool, UnopenableFileFailsTheAcquireAndFreesItsPlace) {
    test::TempDir dir;
    // SQLite creates a missing database file but not a missing folder, so every attempt to open
    // this path fails.
    Pool pool(dir.path() / "missing-folder" / "x.db", {.max_connections = 1});
    // The second attempt is the real check: had the first kept the only place, this one would wait
    // in line and fail with the pool's time-out message instead.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(error_of([&] { pool.acquire(); }), "(code: 14) unable to open database file");
    EXPECT_EQ(pool.stats().open, 0u);
}

TEST(Pool, BusyWriterWaitsForTheBusyTimeOutThenFails) {
    test::TempDir dir;
    Pool pool(dir.path() / "busy.db", {.busy_timeout = 20ms});
    auto a = pool.acquire();
    a.execute("CREATE TABLE t (x INTEGER)");
    // Declared after `a`, so the transaction ends before its connection goes back to the pool.
    Tx holding(a);
    // This write takes SQLite's lock for writing, which stays held as long as the transaction is
    // open.
    a.execute("INSERT INTO t VALUES (1)");
    auto b = pool.acquire();
    // `b` is a separate connection to the same file, so it meets the lock, retries for 20 ms and
    // then reports the failure.
    EXPECT_EQ(error_of([&] { b.execute("INSERT INTO t VALUES (2)"); }),
              "(code: 5) database is locked");
}

TEST(Tx, RollsBackUnlessCommitted) {
    test::TempDir dir;
    Pool pool(dir.path() / "tx.db");
    pool.acquire().execute("CREATE TABLE t (x INTEGER)");
    {
        auto c = pool.acquire();
        // Left without a commit. The guard is declared after the connection and so rolls back
        // first, before the connection can reach another holder.
        Tx tx(c);
        c.execute("INSERT INTO t VALUES (?)", 1);
    }
    try {
        auto c = pool.acquire();
        Tx tx(c);
        c.execute("INSERT INTO t VALUES (?)", 2);
        // The missing table raises an error that skips the commit, so the valid insert of 2 before
        // it has to vanish too.
        c.execute("INSERT INTO nowhere VALUES (3)");
        tx.commit();
    } catch (const Error&) {
    }
    {
        auto c = pool.acquire();
        Tx tx(c);
        c.execute("INSERT INTO t VALUES (?)", 4);
        tx.commit();
    }
    auto c = pool.acquire();
    // One string shows all surviving rows: had the insert of 1 been kept as well, the result would
    // hold both values, such as "1,4".
    EXPECT_EQ(c.query("SELECT group_concat(x) FROM t").one<std::string>(), "4");
}

TEST(Statements, BindByPositionAndReadByName) {
    test::TempDir dir;
    Pool pool(dir.path() / "rows.db");
    auto c = pool.acquire();
    c.execute("CREATE TABLE t (s TEXT, i INTEGER, f REAL, b BLOB, n TEXT, j TEXT)");
    // The length is given because a string built from the literal alone would end at the NUL byte;
    // the test needs all three characters to survive the round trip.
    const std::string with_nul("a\0b", 3);
    const std::vector<uint8_t> bytes{0, 255, 7};
    const std::optional<std::string> none;
    // The integer is 1099511627776, too large for 32 bits, so a narrowing anywhere on the way in
    // or out would show.
    c.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", with_nul, int64_t{1} << 40, 2.5, bytes,
              none, std::string(R"({"b":1,"a":[true]})"));
    c.query("SELECT * FROM t").each([&](const Row& r) {
        EXPECT_EQ(r.text("s"), with_nul);
        EXPECT_EQ(r.i64("i"), int64_t{1} << 40);
        EXPECT_EQ(r.f64("f"), 2.5);
        EXPECT_EQ(r.blob("b"), bytes);
        EXPECT_EQ(r.opt_text("n"), std::nullopt);
        EXPECT_TRUE(r.is_null("n"));
        // The keys come back sorted although the stored text has `b` first: the column is parsed
        // to a value and written out anew, not returned as the original text.
        EXPECT_EQ(r.opt_json("j")->dump(), R"({"a":[true],"b":1})");
    });
    // `execute` returns the number of rows changed, here the single row.
    EXPECT_EQ(c.execute("UPDATE t SET n = ? WHERE i > ?", std::optional<std::string>("x"), 0), 1);
    EXPECT_EQ(c.query("SELECT n FROM t").one<std::string>(), "x");
    // An empty result is an ordinary answer for `optional` but an error for `one`, as the next
    // check shows.
    EXPECT_EQ(c.query("SELECT i FROM t WHERE i < 0").optional<int64_t>(), std::nullopt);
    EXPECT_EQ(error_of([&] { c.query("SELECT i FROM t WHERE i < 0").one<int64_t>(); }),
              "no rows returned by a query that expected to return at least one row");
}

TEST(Statements, ReadsThatDoNotFitFailNamingTheColumn) {
    test::TempDir dir;
    Pool pool(dir.path() / "decode.db");
    auto c = pool.acquire();
    c.execute("CREATE TABLE t (s TEXT, i INTEGER, f REAL, n TEXT, j TEXT)");
    // Each value is chosen to defeat one kind of read: '7' looks like a number but is stored as
    // text, and 5000000000 is above 2147483647, the largest 32-bit integer.
    c.execute("INSERT INTO t VALUES ('7', 5000000000, 1.5, NULL, 'not json')");
    struct Case {
        std::function<void(const Row&)> read;
        std::string message;
    };
    const std::string prefix = "error occurred while decoding column ";
    const Case cases[] = {
        {[](const Row& r) { r.i64("s"); }, prefix + "\"s\": expected INTEGER, found TEXT"},
        {[](const Row& r) { r.text("i"); }, prefix + "\"i\": expected TEXT, found INTEGER"},
        {[](const Row& r) { r.f64("i"); }, prefix + "\"i\": expected REAL, found INTEGER"},
        {[](const Row& r) { r.i64("f"); }, prefix + "\"f\": expected INTEGER, found REAL"},
        {[](const Row& r) { r.text("n"); }, prefix + "\"n\": unexpected NULL"},
        {[](const Row& r) { r.i32("i"); },
         prefix + "\"i\": value 5000000000 out of range for a 32-bit integer"},
        {[](const Row& r) { r.opt_json("j"); }, prefix + "\"j\": invalid JSON"},
        {[](const Row& r) { r.text("missing"); }, "no column found for name: missing"},
    };
    for (const auto& k : cases) {
        // The error is thrown inside the row callback and leaves the loop early, and the next case
        // runs the same query text on the same connection, so an abandoned read must not disturb
        // the next one.
        EXPECT_EQ(error_of([&] { c.query("SELECT * FROM t").each(k.read); }), k.message);
    }
}

TEST(Statements, AStatementUsedAgainStartsFromNothing) {
    test::TempDir dir;
    Pool pool(dir.path() / "again.db");
    auto c = pool.acquire();
    c.execute("CREATE TABLE t (x INTEGER UNIQUE, s TEXT)");
    const char* insert = "INSERT INTO t (x, s) VALUES (?, ?)";
    c.execute(insert, 1, std::optional<std::string>("a"));
    c.execute(insert, 2, std::optional<std::string>());  // no value left from the first
    // The value 1 is already in the UNIQUE column, so this run fails after its values are bound.
    EXPECT_EQ(error_of([&] { c.execute(insert, 1, "dup"); }),
              "(code: 2067) UNIQUE constraint failed: t.x");
    c.execute(insert, 3, "c");  // a failed run leaves nothing behind
    const char* find = "SELECT s FROM t WHERE x = ?";
    EXPECT_EQ(c.query(find, 1).optional<std::string>(), "a");
    EXPECT_EQ(c.query(find, 3).optional<std::string>(), "c");
    // Row 2 was inserted with an empty optional right after a run that bound "a"; NULL here proves
    // that the earlier value was not carried over.
    EXPECT_TRUE(c.query("SELECT s IS NULL FROM t WHERE x = 2").one<bool>());

    // The same text inside its own loop runs on its own.
    const char* all = "SELECT x FROM t ORDER BY x";
    std::vector<int64_t> pairs;
    // The inner query runs to its end for each outer row. If both shared one running statement,
    // the inner one would disturb the outer position; instead outer row 2 yields 2, 4, 6.
    c.query(all).each([&](const Row& outer) {
        for (int64_t inner : c.query(all).all<int64_t>()) pairs.push_back(outer.i64("x") * inner);
    });
    EXPECT_EQ(pairs, (std::vector<int64_t>{1, 2, 3, 2, 4, 6, 3, 6, 9}));

    // A read left after its first row holds no lock: a writer on another
    // connection commits, and the table can go.
    EXPECT_EQ(c.query(all).optional<int64_t>(), 1);
    {
        // `c` is still held, so this is a second connection. With a rollback journal its commit
        // needs every other reader gone, and an unfinished read on `c` would block it.
        auto other = pool.acquire();
        Tx tx(other);
        other.execute(insert, 4, "d");
        tx.commit();
    }
    EXPECT_EQ(c.query("SELECT COUNT(*) FROM t").one<int64_t>(), 4);
    c.execute("DROP TABLE t");
    // The same text has already run several times on this connection; after the drop it must fail
    // like a new query and not answer from earlier state.
    EXPECT_EQ(error_of([&] { c.query(all).all<int64_t>(); }), "(code: 1) no such table: t");
}

TEST(Statements, StepTurnsDatabaseFailuresIntoStepErrors) {
    test::TempDir dir;
    Pool pool(dir.path() / "step.db");
    try {
        // The message is built from the step's name, the word for failure and the database error,
        // so the user sees which action failed and why.
        step("查询项目",
             [&] { return pool.acquire().query("SELECT * FROM nowhere").all<int64_t>(); });
        // Reached only if `step` returns normally, which would otherwise let the test pass without
        // checking anything.
        FAIL() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code, "error");
        EXPECT_EQ(e.message, "查询项目失败: (code: 1) no such table: nowhere");
    }
    // On success `step` hands back what the function returned, here 41 + 1, and the name it was
    // given plays no part in the result.
    EXPECT_EQ(step("计数", [&] { return pool.acquire().query("SELECT 41 + 1").one<int64_t>(); }),
              42);
}

}  // namespace
}  // namespace qelvo::db
