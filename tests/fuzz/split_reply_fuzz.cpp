// Fuzz target: the storyboard split's reading of a language model's answer,
// and the sentence splits of video storyboards and narration, on any text.
//
// Checked besides the sanitizers' findings: every draft is trimmed, and a
// model's draft is not wholly empty; a video split is never empty; a
// narration block is never blank and keeps to 300 characters unless it is one
// long sentence.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "providers/tts.h"
#include "services/audio.h"
#include "services/storyboard.h"
#include "util/text.h"

namespace {

[[noreturn]] void finding(const char* what, std::string_view text) {
    std::fprintf(stderr, "FINDING: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

bool is_trimmed(std::string_view s) { return qelvo::text::trim(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);

    for (const auto& d : qelvo::extract_shots(answer)) {
        if (!is_trimmed(d.content) || (d.prompt && !is_trimmed(*d.prompt)))
            finding("an untrimmed draft", answer);
        if (d.content.empty() && (!d.prompt || d.prompt->empty()))
            finding("an empty draft", answer);
    }

    const auto video = qelvo::split_script(answer);
    if (video.empty()) finding("a video split without drafts", answer);
    for (const auto& d : video)
        if (!is_trimmed(d.content)) finding("an untrimmed sentence", answer);
    for (const auto& d : qelvo::naive_split(answer))
        if (!is_trimmed(d.content)) finding("an untrimmed line", answer);

    for (const auto& block : qelvo::split_script_into_blocks(answer)) {
        if (qelvo::text::is_blank(block)) finding("a blank narration block", answer);
        if (qelvo::text::count_code_points(block) > qelvo::kMaxBlockChars &&
            qelvo::split_sentences(block).size() != 1)
            finding("a block over 300 characters of several sentences", answer);
    }
    return 0;
}
