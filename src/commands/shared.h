#pragma once
// Checks shared by several command families.

#include <optional>
#include <string>

#include "db/pool.h"

namespace qelvo {

// The style id a command is about to store: none stays none (no query); an id
// must name a style, unchanged (not trimmed; "" is looked up like any other).
// Throws AppError "画风不存在" (invalid_style) or "校验画风失败: …" (error).
std::optional<std::string> resolve_style_id(db::Pool& pool, const std::optional<std::string>& id);
// The same on a connection the caller already holds (inside its transaction).
std::optional<std::string> resolve_style_id(db::Conn& conn, const std::optional<std::string>& id);

}  // namespace qelvo
