#pragma once
// The checks and lookups that several command families and job runners share.
// Each acquires its own connection, or works on one the caller holds; failures are AppErrors in the
// command's words: "项目不存在" (not_found), "画风不存在" (invalid_style), or the step's
// "查询项目失败: …" / "校验画风失败: …" (error).

#include <optional>
#include <string>

#include "db/models.h"
#include "db/pool.h"

namespace qelvo::db {

// Succeeds when the project exists; reads none of its data.
void ensure_project(Pool& pool, const std::string& project_id);
// The same on a connection the caller already holds.
void ensure_project(Conn& conn, const std::string& project_id);

// The project row.
Project load_project(Pool& pool, const std::string& project_id);
Project load_project(Conn& conn, const std::string& project_id);

// The project's stored script, unchanged (may be empty or blank).
std::string load_project_script(Pool& pool, const std::string& project_id);

// The style id a command is about to store: none stays none (no query); an id
// must name a style, unchanged (not trimmed; "" is looked up like any other).
std::optional<std::string> resolve_style_id(Pool& pool, const std::optional<std::string>& id);
// The same on a connection the caller already holds (inside its transaction).
std::optional<std::string> resolve_style_id(Conn& conn, const std::optional<std::string>& id);

}  // namespace qelvo::db
