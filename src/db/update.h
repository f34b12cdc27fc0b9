#pragma once
// One UPDATE built from the fields a request carries:
//
//   db::Update update("characters", "id", id);
//   update.set("updated_at", utc_now_text());
//   if (auto name = body.opt_text("name")) update.set("name", *name);
//   if (auto age = body.nullable_text("age")) update.set("age", *age);  // none: NULL
//   db::step("更新角色", [&] { auto conn = pool.acquire(); update.run(conn); });
//
// gives "UPDATE characters SET updated_at = ?, name = ?, age = ? WHERE id = ?".
// Table and column names are the caller's literals; every value is bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/pool.h"

namespace qelvo::db {

class Update {
public:
    using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

    Update(std::string_view table, std::string_view key_column, std::string key)
        : table_(table), key_column_(key_column), key_(std::move(key)) {}

    // Assignments keep the order of the calls. An empty optional sets NULL.
    void set(std::string_view column, Value value) {
        sets_.emplace_back(std::string(column), std::move(value));
    }
    template <class T>
    void set(std::string_view column, const std::optional<T>& value) {
        if (value)
            set(column, Value(to_value(*value)));
        else
            set(column, Value(nullptr));
    }
    void set(std::string_view column, const char* value) { set(column, Value(std::string(value))); }
    template <class T>
    requires std::is_integral_v<T>
    void set(std::string_view column, T value) { set(column, Value(static_cast<int64_t>(value))); }

    std::string sql() const {
        std::string out = "UPDATE " + table_ + " SET ";
        for (size_t i = 0; i < sets_.size(); ++i) {
            if (i) out += ", ";
            out += sets_[i].first + " = ?";
        }
        return out + " WHERE " + key_column_ + " = ?";
    }

    // Runs the statement (at least one assignment must have been set);
    // returns the number of changed rows.
    int64_t run(Conn& conn) const {
        auto query = conn.query(sql());
        int pos = 0;
        for (const auto& [column, value] : sets_)
            std::visit([&](const auto& v) { query.bind_at(++pos, v); }, value);
        query.bind_at(++pos, key_);
        return query.run();
    }

private:
    template <class T>
    static Value to_value(const T& v) {
        if constexpr (std::is_integral_v<T>)
            return static_cast<int64_t>(v);
        else if constexpr (std::is_floating_point_v<T>)
            return static_cast<double>(v);
        else
            return std::string(v);
    }

    std::string table_;
    std::string key_column_;
    std::string key_;
    std::vector<std::pair<std::string, Value>> sets_;
};

}  // namespace qelvo::db
