/*
 * Takes one SQL statement from compilation through binding and stepping to values of a checked
 * type. A Query asks its connection for a kept statement with the same text, compiles one if there
 * is none, and gives it back when destroyed, so the Conn must outlive it. Parameters are bound
 * first; then next() steps the statement, and a Row reads that step's columns straight from the
 * same sqlite3_stmt. Row's typed readers go through typed(), which refuses a wrong storage class
 * before SQLite could convert the value.
 */
#include "db/statement.h"

#include <sqlite3.h>

#include "db/pool.h"

namespace qelvo::db {

namespace {

const char* class_name(int storage_class) {
    switch (storage_class) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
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
        // Names are compared byte for byte, so "ID" does not find "id"; when two columns share a
        // name, the leftmost wins.
        if (name && column == name) return i;
    }
    throw Error("no column found for name: " + std::string(column));
}

// Returns SQLITE_NULL or exactly storage_class. Nothing is converted: an INTEGER 3 asked for as
// REAL is an Error. The class has to be read before sqlite3_column_text and the like, as those may
// convert the value and leave its type undefined.
int Row::typed(int index, int storage_class, bool null_ok) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_))
        throw Error("no column found at index " + std::to_string(index));
    const int actual = sqlite3_column_type(stmt_, index);
    if (actual == SQLITE_NULL) {
        if (!null_ok) decode_error(stmt_, index, "unexpected NULL");
        return actual;
    }
    if (actual != storage_class)
        decode_error(
            stmt_, index,
            std::string("expected ") + class_name(storage_class) + ", found " + class_name(actual));
    return actual;
}

std::string Row::text_at(int index) const {
    typed(index, SQLITE_TEXT, false);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The length is asked after the text, so it counts UTF-8 bytes, and a zero byte inside the
    // text does not cut it short.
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
    // With exceptions off, bad JSON gives a discarded value, and the Error can name the column.
    // The text null parses to a JSON null, which differs from the nullopt of an SQL NULL.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) decode_error(stmt_, i, "invalid JSON");
    return value;
}

std::vector<uint8_t> Row::blob(std::string_view column) const {
    const int i = index_of(column);
    typed(i, SQLITE_BLOB, false);
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
    const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
    // SQLite gives a null pointer for a BLOB of zero bytes; an SQL NULL was already refused above.
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}

bool Row::is_null(std::string_view column) const {
    return sqlite3_column_type(stmt_, index_of(column)) == SQLITE_NULL;
}

// --- Query ----------------------------------------------------------------------

Query::Query(Conn& conn, std::string_view sql) : conn_(&conn), sql_(sql) {
    stmt_ = conn.take_statement(sql_);
    if (stmt_) return;
    const int rc = sqlite3_prepare_v3(conn.raw(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    // Blank or comment-only text compiles with SQLITE_OK but yields no statement.
    if (!stmt_) throw Error("empty statement");
}

// The source is left with a null stmt_, so its destructor gives nothing back and the statement has
// one owner.
Query::Query(Query&& other) noexcept
    : conn_(other.conn_),
      sql_(std::move(other.sql_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      done_(other.done_) {}

Query::~Query() {
    if (stmt_) conn_->keep_statement(std::move(sql_), stmt_);
}

void Query::fail(int) const { conn_->fail(0); }

bool Query::next() {
    if (done_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // Set on errors as well as at the end: another sqlite3_step after SQLITE_DONE would start the
    // statement again and could insert a row twice.
    done_ = true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

int64_t Query::run() {
    while (next()) {
    }
    // The count belongs to the connection's latest INSERT, UPDATE or DELETE, so it is read before
    // anything else runs there.
    return sqlite3_changes64(conn_->raw());
}

void Query::bind_at(int pos, std::nullptr_t) {
    if (int rc = sqlite3_bind_null(stmt_, pos); rc != SQLITE_OK) fail(rc);
}

void Query::bind_at(int pos, std::string_view text) {
    // SQLite wants a non-null pointer even for an empty text.
    const char* p = text.data() ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the caller's buffer may go before the
    // first step.
    if (int rc = sqlite3_bind_text64(stmt_, pos, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        rc != SQLITE_OK)
        fail(rc);
}

void Query::bind_at(int pos, double value) {
    if (int rc = sqlite3_bind_double(stmt_, pos, value); rc != SQLITE_OK) fail(rc);
}

void Query::bind_at(int pos, Blob blob) {
    static const uint8_t empty = 0;
    // A null pointer would bind NULL instead of an empty BLOB, and an empty span may carry one.
    const void* p = blob.bytes.data() ? blob.bytes.data() : &empty;
    if (int rc = sqlite3_bind_blob64(stmt_, pos, p, blob.bytes.size(), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
        fail(rc);
}

void Query::bind_int(int pos, int64_t value) {
    if (int rc = sqlite3_bind_int64(stmt_, pos, value); rc != SQLITE_OK) fail(rc);
}

}  // namespace qelvo::db
