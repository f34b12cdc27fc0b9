#pragma once
// The speech client: one POST to "<tts base>/api/v3/tts/create" per call,
// answered with Base64 audio and sentence subtitles. Also the speech helpers
// shared with the placeholder and the narration job.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/base.h"

namespace qelvo {

class TtsProvider {
public:
    explicit TtsProvider(std::string api_key) : api_key_(std::move(api_key)) {}

    // Throws AppError: "待合成文本为空" (checked before the key),
    // model_not_configured without key, tts_provider_error for the service's
    // failures.
    TtsResult synthesize(const TtsParams& params) const;

private:
    std::string api_key_;
};

// The reply's "subtitle" value (nullptr when absent) as a Subtitle; sentences
// without integer start_time/end_time or string text are skipped. Never fails.
Subtitle parse_subtitle(const json* value);

// The sentence rule: pieces closed after LF ! ? 。！？, trimmed, kept only
// when something other than blanks and those marks is left.
std::vector<std::string> split_sentences(std::string_view text);

// Strict standard Base64: "=" padding required, no stray bits, no white
// space; "" decodes to "". None when the text is not valid.
std::optional<std::string> decode_base64_strict(std::string_view text);

// The request body, compact with sorted keys (exposed for the tests).
std::string tts_request_body(const TtsParams& params);

}  // namespace qelvo
