/*
 * Checks a style id against the styles table before a command stores it; the pool form takes a
 * connection and hands over to the connection form.
 */
#include "commands/shared.h"

#include "error.h"

namespace qelvo {

std::optional<std::string> resolve_style_id(db::Conn& conn, const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    const bool found = db::step("校验画风", [&] {
        return conn.query("SELECT 1 FROM styles WHERE id = ?", *id).optional<int64_t>().has_value();
    });
    if (!found) throw AppError::make("画风不存在", "invalid_style");
    return id;
}

std::optional<std::string> resolve_style_id(db::Pool& pool, const std::optional<std::string>& id) {
    // Tested here too, so none costs no connection.
    if (!id) return std::nullopt;
    auto conn = db::step("校验画风", [&] { return pool.acquire(); });
    return resolve_style_id(conn, id);
}

}  // namespace qelvo
