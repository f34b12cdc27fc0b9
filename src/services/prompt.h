#pragma once
// Image prompts assembled from the studio's records. Pure functions: they read
// nothing and cannot fail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo {

// Ends every shot prompt, for comic and video projects alike.
inline constexpr std::string_view kShotPromptSuffix =
    "comic panel, clean composition, high detail, cinematic lighting";
// Ends every character portrait prompt.
inline constexpr std::string_view kCharacterPromptSuffix =
    "单一角色主题 纯白背景，full body, clean studio lighting, centered, high detail";

// The prompt of one shot picture, pieces joined with ", ":
//  1. the shot prompt trimmed, or when that is empty the content trimmed, or
//     nothing when both are empty;
//  2. each appearance trimmed, in the given order, when not empty;
//  3. the style prompt trimmed, when present and not empty;
//  4. kShotPromptSuffix (so the result is never empty).
// Trimming removes Unicode white space (the full-width blank too).
std::string build_shot_prompt(const std::optional<std::string>& shot_prompt,
                              std::string_view content, const std::vector<std::string>& appearances,
                              const std::optional<std::string>& style_prompt);

// The prompt of a character's reference portrait, pieces joined with ", ": the
// appearance trimmed (when not empty), the style prompt trimmed (when present
// and not empty), then kCharacterPromptSuffix. Callers pick and check the
// appearance text themselves; an empty one simply adds no piece.
std::string build_character_prompt(std::string_view appearance,
                                   const std::optional<std::string>& style_prompt);

}  // namespace qelvo
