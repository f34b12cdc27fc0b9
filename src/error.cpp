/*
 * Builds AppError values for failed steps and renders errors as debug text or JSON.
 */
#include "error.h"

namespace qelvo {

std::string AppError::debug() const {
    // Going through json quotes and escapes each text, so a" prints as "a\"".
    return "AppError { message: " + json(message).dump() + ", code: " + json(code).dump() + " }";
}

ojson AppError::to_json() const {
    // Insertion order sets the key order here.
    ojson out = ojson::object();
    out["message"] = message;
    out["code"] = code;
    return out;
}

AppError step_error(std::string_view step, std::string_view detail) {
    return {std::string(step) + "失败: " + std::string(detail), "error"};
}

AppError video_step_error(std::string_view step, std::string_view detail) {
    return {std::string(step) + "失败: " + std::string(detail), "video_provider_error"};
}

}  // namespace qelvo
