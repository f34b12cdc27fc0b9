#pragma once
// The eight built-in art styles, seeded into an empty styles table at start.

#include <filesystem>
#include <span>
#include <string_view>

#include "db/pool.h"

namespace qelvo {

struct BuiltinStyle {
    std::string_view name;
    std::string_view preview_file;  // in resources/styles/, embedded
    std::string_view prompt;
};

// In insertion order.
std::span<const BuiltinStyle> builtin_styles();

// When `styles` holds no row at all, stores the eight previews in the storage
// folder and inserts the eight "system" rows in one transaction, so a failed
// seed leaves the table empty and the next start tries again. Throws AppError.
void seed_system_styles(db::Pool& pool, const std::filesystem::path& storage_dir);

}  // namespace qelvo
