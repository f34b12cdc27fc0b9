/*
 * Joins trimmed text pieces into image prompts. Both builders pass their pieces through add_piece
 * in a fixed order and end with a constant suffix.
 */
#include "services/prompt.h"

#include "util/text.h"

namespace qelvo {
namespace {

// The separator is written only between two non-empty pieces, so a skipped one leaves no stray
// comma: "", "cat", "ink" gives "cat, ink".
void add_piece(std::string& out, std::string_view piece) {
    if (piece.empty()) return;
    if (!out.empty()) out += ", ";
    out += piece;
}

}  // namespace

std::string build_shot_prompt(const std::optional<std::string>& shot_prompt,
                              std::string_view content, const std::vector<std::string>& appearances,
                              const std::optional<std::string>& style_prompt) {
    std::string out;
    std::string_view first;
    if (shot_prompt) first = text::trim(*shot_prompt);
    // Tested after trimming, so a shot prompt of blanks alone also falls back to the content.
    if (first.empty()) first = text::trim(content);
    add_piece(out, first);
    for (const auto& appearance : appearances) add_piece(out, text::trim(appearance));
    if (style_prompt) add_piece(out, text::trim(*style_prompt));
    add_piece(out, kShotPromptSuffix);
    return out;
}

std::string build_character_prompt(std::string_view appearance,
                                   const std::optional<std::string>& style_prompt) {
    std::string out;
    add_piece(out, text::trim(appearance));
    if (style_prompt) add_piece(out, text::trim(*style_prompt));
    add_piece(out, kCharacterPromptSuffix);
    return out;
}

}  // namespace qelvo
