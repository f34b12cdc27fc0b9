#pragma once
// AppError: the one error every command, service and provider reports. It is
// thrown as a value and caught where a command or job ends (the dispatcher and
// the job runners), so every user-facing failure reaches the window as
// {"message","code"}.

#include <string>
#include <string_view>

#include "json.h"

namespace qelvo {

struct AppError {
    std::string message;  // Chinese text for the user, complete
    std::string code;     // machine code: "error", "not_found", ...

    static AppError make(std::string message, std::string code) {
        return {std::move(message), std::move(code)};
    }
    static AppError tts_provider_error(std::string message) {
        return {std::move(message), "tts_provider_error"};
    }
    static AppError video_provider_error(std::string message) {
        return {std::move(message), "video_provider_error"};
    }

    // The text form is the message alone.
    const std::string& text() const { return message; }
    // AppError { message: "…", code: "…" }
    std::string debug() const;
    // {"message": …, "code": …}, in that order.
    ojson to_json() const;
};

// A failed library step: "<step>失败: <detail>", code "error". The blank after
// the colon stays even when the detail is empty.
AppError step_error(std::string_view step, std::string_view detail);

// The same form under "video_provider_error", for the file steps of video
// composition.
AppError video_step_error(std::string_view step, std::string_view detail);

inline AppError not_found(std::string message) { return {std::move(message), "not_found"}; }

}  // namespace qelvo
