#pragma once
// The base addresses of the outside services: compiled-in defaults, which
// start-up may replace from the environment (QELVO_ARK_BASE_URL,
// QELVO_TTS_BASE_URL). Nothing a command receives can change them.

#include <string>

namespace qelvo {

struct ServiceBases {
    std::string ark;  // model API base, path "/api/v3"; requests go to "<ark>/chat/completions" …
    std::string tts;  // speech service origin; requests go to "<tts>/api/v3/tts/create"
};

inline constexpr const char* kDefaultArkBaseUrl = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr const char* kDefaultTtsBaseUrl = "https://openspeech.bytedance.com";

// The bases in use.
ServiceBases service_bases();

// Start-up: the defaults, each replaced by its environment variable when that
// is set and not empty. A trailing "/" is dropped.
void load_service_bases_from_env();

// Replaces the bases (start-up and tests only).
void set_service_bases(ServiceBases bases);

}  // namespace qelvo
