/*
 * Opens an existing SQLite database and runs single statements on it, with typed parameters and
 * typed results. Every statement goes through rows(), which prepares, binds, steps and finalizes
 * it within one call; exec() drops the rows, while text() and integer() take the first column of
 * the first row. A failure to open, prepare or step becomes a std::runtime_error, so a broken
 * setup step cannot pass unnoticed. The connection lives as long as the object, and its foreign
 * key setting is chosen once, at construction.
 */
#pragma once
// Direct access to a studio's database file for setting up rows that no
// command of the test's family writes (characters, tracks, clips, dangling
// references), and for reading columns that replies do not show.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qelvo::test {

class SqlFile {
public:
    using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

    // The flags leave out SQLITE_OPEN_CREATE, so a missing file is an error rather than a new
    // empty database.
    explicit SqlFile(const std::filesystem::path& db_file, bool foreign_keys = true) {
        if (sqlite3_open_v2(db_file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + db_file.string());
        // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
        sqlite3_busy_timeout(db_, 5000);
        // SQLite keeps this setting per connection. Passing false lets a test write dangling
        // references here without changing what other connections enforce.
        exec(foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    }
    ~SqlFile() { sqlite3_close_v2(db_); }
    SqlFile(const SqlFile&) = delete;
    SqlFile& operator=(const SqlFile&) = delete;

    // Runs a statement; returns its rows, each column as a Value.
    std::vector<std::vector<Value>> rows(const std::string& sql,
                                         const std::vector<Value>& params = {}) {
        sqlite3_stmt* st = nullptr;
        // Only the first statement in the text is compiled and run; a script of several needs one
        // call for each.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db_) + " in " + sql);
        for (size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers parameters from 1, so params[0] fills the first placeholder.
            const int at = static_cast<int>(i + 1);
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>)
                        sqlite3_bind_null(st, at);
                    else if constexpr (std::is_same_v<T, int64_t>)
                        sqlite3_bind_int64(st, at, v);
                    else if constexpr (std::is_same_v<T, double>)
                        sqlite3_bind_double(st, at, v);
                    else
                        sqlite3_bind_text(st, at, v.data(), static_cast<int>(v.size()),
                                          SQLITE_TRANSIENT);
                },
                params[i]);
        }
        std::vector<std::vector<Value>> out;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<Value> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                switch (sqlite3_column_type(st, c)) {
                    case SQLITE_NULL:
                        row.emplace_back(nullptr);
                        break;
                    case SQLITE_INTEGER:
                        row.emplace_back(int64_t{sqlite3_column_int64(st, c)});
                        break;
                    case SQLITE_FLOAT:
                        row.emplace_back(sqlite3_column_double(st, c));
                        break;
                    // Text and blobs both end up as std::string. The length comes from SQLite, so
                    // embedded zero bytes survive.
                    default:
                        row.emplace_back(
                            std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                        static_cast<size_t>(sqlite3_column_bytes(st, c))));
                }
            }
            out.push_back(std::move(row));
        }
        // Copied before sqlite3_finalize, since the message belongs to the connection and later
        // calls may replace it.
        std::string err = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw std::runtime_error("step: " + err + " in " + sql);
        return out;
    }

    void exec(const std::string& sql, const std::vector<Value>& params = {}) { rows(sql, params); }

    // The first column of the first row as text; nullopt for NULL or no row.
    std::optional<std::string> text(const std::string& sql, const std::vector<Value>& params = {}) {
        auto r = rows(sql, params);
        // Nothing is converted: a number in that column also gives nullopt.
        if (r.empty() || !std::holds_alternative<std::string>(r[0][0])) return std::nullopt;
        return std::get<std::string>(r[0][0]);
    }
    int64_t integer(const std::string& sql, const std::vector<Value>& params = {}) {
        auto r = rows(sql, params);
        // Unlike text(), a missing row, NULL or a value of another type throws, so no default can
        // be mistaken for a stored number.
        if (r.empty() || !std::holds_alternative<int64_t>(r[0][0]))
            throw std::runtime_error("no integer from " + sql);
        return std::get<int64_t>(r[0][0]);
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace qelvo::test
