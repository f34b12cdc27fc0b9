#pragma once
// The connection tests' reading of a failing answer.

#include <cstdint>
#include <string>

#include "json.h"

namespace qelvo {

// "<fallback>（HTTP <status>）", followed directly by the service's own
// explanation (error.message when a non-empty string, else a string
// top-level message) when that is not blank.
std::string extract_err(uint16_t status, const json& body, const std::string& fallback);

}  // namespace qelvo
