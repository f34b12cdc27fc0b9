// The update builder: assignments in call order, every value bound.
#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/update.h"
#include "support.h"

namespace qelvo::db {
namespace {

// Runs the Update builder on a two-row table and reads both rows back, to show that the SQL
// follows the order of the set calls and that the row with the other id is left alone.
TEST(Update, SetsOnlyTheNamedColumnsWithBoundValues) {
    test::TempDir dir;
    Pool pool(dir.path() / "u.db");
    auto conn = pool.acquire();
    conn.exec_script(
        "CREATE TABLE t (id TEXT PRIMARY KEY, a TEXT, b INTEGER, c REAL, d TEXT);"
        "INSERT INTO t VALUES ('x', 'keep', 1, 1.5, 'old');"
        "INSERT INTO t VALUES ('y', 'other', 2, 2.5, 'other');");

    Update update("t", "id", "x");
    update.set("d", std::optional<std::string>{});  // clears
    // Quotes and SQL inside a value must come back unchanged, because the statement holds just a
    // placeholder for it.
    update.set("a", std::string("it's \"quoted\"; DROP TABLE t"));
    update.set("b", int32_t{-7});
    update.set("c", std::optional<double>(0.25));
    EXPECT_EQ(update.sql(), "UPDATE t SET d = ?, a = ?, b = ?, c = ? WHERE id = ?");
    EXPECT_EQ(update.run(conn), 1);

    struct Row {
        std::optional<std::string> a;
        int64_t b;
        double c;
        bool d_null;
    };
    auto read = [&](const std::string& id) {
        Row r{};
        conn.query("SELECT a, b, c, d FROM t WHERE id = ?", id).each([&](const db::Row& row) {
            r = {row.opt_text("a"), row.i64("b"), row.f64("c"), row.is_null("d")};
        });
        // If the id matched no row, the callback would not run and the zeroed Row would be
        // returned.
        return r;
    };
    auto x = read("x");
    EXPECT_EQ(x.a, "it's \"quoted\"; DROP TABLE t");
    EXPECT_EQ(x.b, -7);
    EXPECT_EQ(x.c, 0.25);
    EXPECT_TRUE(x.d_null);
    auto y = read("y");
    EXPECT_EQ(y.a, "other");
    EXPECT_FALSE(y.d_null);

    // An id without a row is no error: run reports 0 changed rows, and the caller has to check.
    Update none("t", "id", "missing");
    none.set("a", "z");
    EXPECT_EQ(none.run(conn), 0);
}

}  // namespace
}  // namespace qelvo::db
