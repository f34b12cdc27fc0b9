#include "providers/mock_tts.h"

#include "error.h"
#include "providers/tts.h"
#include "util/text.h"

namespace qelvo {
namespace {

constexpr int64_t kSentenceMs = 2400;

}  // namespace

std::string silent_mp3(int64_t millis) {
    // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding, stereo: 417 bytes
    // and 1152 samples per frame. All-zero side information means no coded
    // data, which every decoder plays as silence. At least one frame, so the
    // file is always playable.
    constexpr size_t kFrameBytes = 417;
    constexpr int64_t kSamplesPerFrame = 1152;
    constexpr int64_t kRate = 44100;
    int64_t frames =
        millis <= 0 ? 1
                    : (millis * kRate + kSamplesPerFrame * 1000 - 1) / (kSamplesPerFrame * 1000);
    std::string frame(kFrameBytes, '\0');
    frame[0] = '\xFF';
    frame[1] = '\xFB';
    frame[2] = '\x90';
    frame[3] = '\x00';
    std::string out;
    out.reserve(kFrameBytes * static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) out += frame;
    return out;
}

TtsResult MockTtsProvider::synthesize(const TtsParams& params) const {
    const std::string text(text::trim(params.text));
    if (text.empty()) throw AppError::tts_provider_error("待合成文本为空");

    TtsResult result;
    const std::vector<std::string> sentences = split_sentences(text);
    int64_t i = 0;
    for (const std::string& s : sentences) {
        result.subtitle.sentences.push_back({kSentenceMs * i, kSentenceMs * (i + 1), s});
        ++i;
    }
    result.subtitle.text = text;
    const auto n = static_cast<int64_t>(sentences.size());
    // 2400.0 * n / 1000, not 2.4 * n: 2.4 * 3 is 7.199999999999999.
    result.duration = 2400.0 * static_cast<double>(n) / 1000.0;
    result.original_duration = result.duration;
    result.audio = silent_mp3(kSentenceMs * n);
    result.format = params.format.value_or("mp3");
    return result;
}

}  // namespace qelvo
