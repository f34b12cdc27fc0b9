/*
 * Finds an embedded file by linear scan; entries with null `begin` never match.
 */
#include "embedded.h"

namespace qelvo::embedded {

std::optional<File> find(std::span<const File> table, std::string_view path) {
    for (const auto& f : table)
        if (f.path == path && f.begin) return f;
    return std::nullopt;
}

}  // namespace qelvo::embedded
