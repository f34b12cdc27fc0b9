#pragma once
// The placeholder speech provider: 2.4 s of silent MP3 per sentence of the
// text, with matching subtitles, made without any network access.

#include <cstddef>
#include <string>

#include "providers/base.h"

namespace qelvo {

class MockTtsProvider {
public:
    // Throws AppError "待合成文本为空" (tts_provider_error) for blank text only.
    TtsResult synthesize(const TtsParams& params) const;
};

// Silent MPEG-1 Layer III audio (128 kbit/s, 44.1 kHz, stereo) lasting at
// least `millis`: whole 417-byte frames of 1152 samples each.
std::string silent_mp3(int64_t millis);

}  // namespace qelvo
