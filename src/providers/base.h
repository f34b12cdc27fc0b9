#pragma once
// The records shared by the outside-service clients and their placeholders,
// and the two provider interfaces. Providers throw AppError to fail.
//
// Dispatch over providers is static: an interface is a concept, and the
// per-call choice (`LlmProviderImpl`, `ImageProviderImpl`) is a variant over
// the closed set of members.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace qelvo {

// ---- chat ---------------------------------------------------------------

// One turn of a conversation; `role` is "system" or "user".
struct Message {
    std::string role;
    std::string content;
};

struct LlmOptions {
    std::optional<double> temperature;  // absent: 0.6
    bool plain_text = false;            // true: a plain-text answer; false: a JSON object
};

template <class P>
concept LlmProvider = requires(const P& p, const std::vector<Message>& messages,
                               const LlmOptions& options, const std::string& api_key,
                               const std::optional<std::string>& model_id) {
    { p.complete(messages, options, api_key, model_id) } -> std::same_as<std::string>;
};

// ---- images -------------------------------------------------------------

struct ImageGenParams {
    std::optional<int64_t> seed;
    std::optional<double> ref_strength;          // kept for the caller's record, never sent
    std::vector<std::string> reference_images;   // data URLs "data:<mime>;base64,<b64>", in order
    std::optional<std::string> aspect_ratio;     // absent: "1:1"
    std::optional<std::string> model;            // replaces the provider's model id when present
    std::optional<std::string> negative_prompt;  // sent only when non-empty
};

struct GeneratedImage {
    std::string bytes;  // the complete image file
    std::string mime;   // "image/png", "image/jpeg", "image/webp" or "image/svg+xml"
    std::string ext;    // "png", "jpeg", "webp" or "svg", for save_image
    json meta;          // the provider's report: {model, provider "ark", size} or
                        // {aspect_ratio, provider "mock", size}
};

template <class P>
concept ImageProvider = requires(const P& p, const std::string& prompt,
                                 const ImageGenParams& params) {
    { p.generate(prompt, params) } -> std::same_as<GeneratedImage>;
};

// ---- speech -------------------------------------------------------------

struct TtsParams {
    std::string text;
    std::optional<std::string> speaker;  // absent or empty: TTS_DEFAULT_SPEAKER
    std::optional<std::string> format;   // absent: "mp3" ("" is passed on as is)
    std::optional<int32_t> speech_rate;  // -50 … 100, 0 = normal; absent: 0
};

struct SubtitleSentence {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    std::string text;
};

struct Subtitle {
    std::string text;
    std::vector<SubtitleSentence> sentences;

    // The stored form of a narration track's `subtitle` column:
    // {"sentences":[{"end_ms","start_ms","text"}],"text"}, keys sorted.
    json to_json() const;
    std::string to_json_text() const { return dump(to_json()); }
};

struct TtsResult {
    std::string audio;   // the audio file's bytes
    std::string format;  // the format asked for; the caller's file extension
    Subtitle subtitle;
    double duration = 0.0;           // seconds
    double original_duration = 0.0;  // the service's raw length; = duration when it gives none
};

inline constexpr const char* TTS_DEFAULT_SPEAKER = "zh_male_ruyaqingnian_uranus_bigtts";

}  // namespace qelvo
