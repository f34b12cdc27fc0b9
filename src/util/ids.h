#pragma once
// Random identifiers and UTC timestamps.

#include <string>

namespace qelvo {

// Version-4 UUID, lowercase and hyphenated: record ids.
std::string new_uuid();
// Version-4 UUID as 32 lowercase hex digits: storage keys and job ids.
std::string new_hex_id();
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now_text();

}  // namespace qelvo
