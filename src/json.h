#pragma once
// Two kinds of JSON in this program:
//  - `json` for dynamic values (request bodies to outside services, stored
//    `params` and `subtitle`): keys sorted, written compactly;
//  - `ojson` for reply records: keys in the order the record declares them.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qelvo {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Compact text that never throws on invalid UTF-8 (such bytes are replaced).
inline std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
inline std::string dump(const ojson& j) {
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// An optional text in a reply record: the text, or null.
inline ojson nullable(const std::optional<std::string>& text) {
    return text ? ojson(*text) : ojson(nullptr);
}

// A sorted dynamic value placed inside a reply record (its keys stay sorted).
inline ojson to_ordered(const json& j) { return ojson::parse(dump(j)); }

}  // namespace qelvo
