#pragma once
// Statements and rows over the SQLite C API: a statement prepared with its
// positional parameters bound, read row by row, each value by column name and
// checked against its storage class; and the error every failure of the
// database layer throws. Connections come from db/pool.h.

#include <cstdint>
#include <limits>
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
    bool boolean(std::string_view column) const;                  // INTEGER, true when not 0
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
    void bind_at(int pos, T value) { bind_int(pos, static_cast<int64_t>(value)); }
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
    std::string sql_;  // the statement's text: its key among the connection's kept statements
    sqlite3_stmt* stmt_ = nullptr;
    bool done_ = false;
};

}  // namespace qelvo::db
