/*
 * Looks up projects and styles by id and turns a missing row into a command error. Most Pool
 * overloads only acquire a connection and pass it to the Conn overload, which holds the query and
 * the check. A caller already holding a connection must use the Conn form, as the Pool form would
 * acquire a second.
 */
#include "db/queries.h"

#include "error.h"

namespace qelvo::db {

void ensure_project(Conn& conn, const std::string& project_id) {
    // A match yields the constant 1, so only the row's presence counts; its absence is no database
    // failure and is judged after the step.
    const bool found = step("查询项目", [&] {
        return conn.query("SELECT 1 FROM projects WHERE id = ?", project_id)
            .optional<int64_t>()
            .has_value();
    });
    if (!found) throw not_found("项目不存在");
}

void ensure_project(Pool& pool, const std::string& project_id) {
    auto conn = step("查询项目", [&] { return pool.acquire(); });
    ensure_project(conn, project_id);
}

Project load_project(Conn& conn, const std::string& project_id) {
    auto row = step("查询项目", [&] {
        return conn.query("SELECT * FROM projects WHERE id = ?", project_id).optional<Project>();
    });
    if (!row) throw not_found("项目不存在");
    return std::move(*row);
}

Project load_project(Pool& pool, const std::string& project_id) {
    auto conn = step("查询项目", [&] { return pool.acquire(); });
    return load_project(conn, project_id);
}

std::string load_project_script(Pool& pool, const std::string& project_id) {
    auto script = step("查询项目", [&] {
        // Acquired inside the step, so the connection is back in the pool before the result is
        // checked.
        auto conn = pool.acquire();
        return conn.query("SELECT script FROM projects WHERE id = ?", project_id)
            .optional<std::string>();
    });
    if (!script) throw not_found("项目不存在");
    return *script;
}

std::optional<std::string> resolve_style_id(Conn& conn, const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    const bool found = step("校验画风", [&] {
        return conn.query("SELECT 1 FROM styles WHERE id = ?", *id).optional<int64_t>().has_value();
    });
    if (!found) throw AppError::make("画风不存在", "invalid_style");
    return id;
}

std::optional<std::string> resolve_style_id(Pool& pool, const std::optional<std::string>& id) {
    // Tested before acquiring, so an absent id never waits for a connection.
    if (!id) return std::nullopt;
    auto conn = step("校验画风", [&] { return pool.acquire(); });
    return resolve_style_id(conn, id);
}

}  // namespace qelvo::db
