/*
 * Sends text to the speech service and turns its JSON reply into a TtsResult, and holds the
 * sentence splitter that other speech code shares. A synthesis checks the text and the key first,
 * then builds the body, posts it, looks at the business code, decodes the audio and reads the
 * subtitle. Problems with the text, key, code or audio throw, while missing durations or subtitles
 * fall back to defaults. The helpers keep no state apart from a constant Base64 lookup table.
 */
#include "providers/tts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "error.h"
#include "providers/endpoints.h"
#include "providers/http.h"
#include "util/ids.h"
#include "util/text.h"

namespace qelvo {
namespace {

constexpr std::chrono::seconds kTimeout{120};

const http::FailureTexts kFailures{"tts_provider_error", "语音服务网络异常", "语音服务返回错误（",
                                   "语音服务返回解析失败"};

[[noreturn]] void fail(const char* message) { throw AppError::tts_provider_error(message); }

std::string trimmed_text(const TtsParams& params) {
    std::string text(text::trim(params.text));
    if (text.empty()) fail("待合成文本为空");
    return text;
}

// A JSON integer within signed 64 bits (floats such as 7.0 do not count).
std::optional<int64_t> as_i64(const json* v) {
    if (!v) return std::nullopt;
    // is_number_integer also holds for unsigned values, so those go to the next branch, which
    // refuses anything above the int64_t maximum instead of letting it turn negative.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(u);
    }
    return std::nullopt;
}

// Unlike as_i64 this takes integers and floats alike, so 3 and 3.0 both give three seconds; a
// number inside a string gives none.
std::optional<double> as_seconds(const json* v) {
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// The ASCII full stop is not a mark, so "3.5" is never cut in two.
bool is_sentence_end(char32_t cp) {
    return cp == U'\n' || cp == U'!' || cp == U'?' || cp == U'\u3002' || cp == U'\uFF01' ||
           cp == U'\uFF1F';
}

}  // namespace

// Scans once and closes a piece after each mark. "Hi!? Yes" is cut into "Hi!", "?" and " Yes"; the
// second holds nothing but a mark and is dropped, and the third is trimmed, leaving "Hi!" and
// "Yes".
std::vector<std::string> split_sentences(std::string_view input) {
    std::vector<std::string> out;
    size_t start = 0;
    auto close = [&](size_t end) {
        std::string_view piece = text::trim(input.substr(start, end - start));
        // Moved before the loop, which may return early; a dropped piece must be consumed too, or
        // it would be joined to the next one.
        start = end;
        for (text::CodePoint c : text::code_points(piece)) {
            if (!text::is_white_space(c.cp) && !is_sentence_end(c.cp)) {
                out.emplace_back(piece);
                return;
            }
        }
    };
    for (auto it = text::code_points(input).begin(), end = text::code_points(input).end();
         it != end; ++it) {
        text::CodePoint c = *it;
        // Offsets are in bytes, so the end lies past the whole encoded mark, which is three bytes
        // for 。.
        if (is_sentence_end(c.cp)) close(it.offset() + c.bytes.size());
    }
    // Closes text after the last mark. If the input ends with a mark, this piece is empty and is
    // dropped.
    close(input.size());
    return out;
}

std::optional<std::string> decode_base64_strict(std::string_view s) {
    // Maps each byte to its 6-bit value, or -1 outside the alphabet. "=" is also -1, so padding
    // anywhere but the end of the final group is refused below.
    static const std::array<int8_t, 256> value = [] {
        std::array<int8_t, 256> v{};
        v.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
        return v;
    }();
    if (s.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (size_t i = 0; i < s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        // "=" may only end the final group: "xx==" or "xxx=".
        size_t pad = 0;
        if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
        uint32_t bits = 0;
        // Collects four 6-bit values into 24 bits, with padding positions counted as zero. "Zg=="
        // gives 25 and 32, so bits is 0x660000 and the single byte "f" comes out. "Zh==" leaves
        // 0x1000 under the padding and is refused.
        for (size_t k = 0; k < 4; ++k) {
            int8_t v = 0;
            if (k < 4 - pad) {
                v = value[static_cast<unsigned char>(s[i + k])];
                if (v < 0) return std::nullopt;
            }
            bits = (bits << 6) | static_cast<uint32_t>(v);
        }
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(bits & 0xFF);
        // The bits under the padding must be zero.
        if (pad == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
        if (pad == 1 && (bits & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

Subtitle parse_subtitle(const json* value) {
    Subtitle sub;
    if (!value || value->is_null()) return sub;
    if (const json* t = http::member(*value, "text"); t && t->is_string()) sub.text = *t;
    const json* sentences = http::member(*value, "sentences");
    if (!sentences || !sentences->is_array()) return sub;
    for (const json& s : *sentences) {
        auto start = as_i64(http::member(s, "start_time"));
        auto end = as_i64(http::member(s, "end_time"));
        const json* t = http::member(s, "text");
        // A malformed sentence costs only itself; the others are kept in the order of the reply.
        if (!start || !end || !t || !t->is_string()) continue;
        sub.sentences.push_back({*start, *end, t->get<std::string>()});
    }
    return sub;
}

std::string tts_request_body(const TtsParams& params) {
    const std::string speaker = (params.speaker && !params.speaker->empty())
                                    ? *params.speaker
                                    : std::string(TTS_DEFAULT_SPEAKER);
    // Out-of-range rates are pulled to the nearest limit, so 150 is sent as 100 and -80 as -50.
    const int32_t rate = std::clamp<int32_t>(params.speech_rate.value_or(0), -50, 100);
    json body = {
        {"audio_config",
         {{"enable_subtitle", true},
          {"format", params.format.value_or("mp3")},
          {"sample_rate", 24000},
          {"speech_rate", rate}}},
        {"model", "seed-audio-1.0"},
        {"references", json::array({{{"speaker", speaker}}})},
        {"text_prompt", std::string(text::trim(params.text))},
    };
    return dump(body);
}

TtsResult TtsProvider::synthesize(const TtsParams& params) const {
    // Called only for its exception; tts_request_body trims the text again for itself.
    trimmed_text(params);
    if (api_key_.empty())
        throw AppError::make("未配置语音凭证，请前往设置页填写语音 X-Api-Key",
                             "model_not_configured");
    // The key travels as a header value, so an unsuitable one has to be stopped before the request
    // is built.
    if (!http::is_header_safe(api_key_)) fail(http::kTtsKeyUnsafe);

    json reply = http::exchange_json(
        http::json_post(service_bases().tts + "/api/v3/tts/create", tts_request_body(params),
                        {{"X-Api-Key", api_key_}, {"X-Api-Request-Id", new_uuid()}}, kTimeout),
        kFailures);

    // The business code: anything that is not an integer counts as 0 (success).
    if (auto code = as_i64(http::member(reply, "code")); code && *code != 0)
        throw AppError::tts_provider_error("语音服务业务错误（code " + std::to_string(*code) +
                                           "）");

    // Read after the business code, so a refused request reports its code and not missing audio.
    const json* audio = http::member(reply, "audio");
    if (!audio || !audio->is_string()) fail("语音服务未返回音频");
    auto bytes = decode_base64_strict(audio->get_ref<const std::string&>());
    if (!bytes) fail("音频 base64 解码失败");

    TtsResult result;
    result.audio = std::move(*bytes);
    // The format is the one requested, not one read from the reply. If the reply has only a
    // duration of 4.2, original_duration becomes 4.2 as well; with neither, both are 0.
    result.format = params.format.value_or("mp3");
    result.duration = as_seconds(http::member(reply, "duration")).value_or(0.0);
    result.original_duration =
        as_seconds(http::member(reply, "original_duration")).value_or(result.duration);
    result.subtitle = parse_subtitle(http::member(reply, "subtitle"));
    return result;
}

}  // namespace qelvo
