#pragma once
// The storyboard service: turning a script into shot texts (by the language
// model for comics, by sentences for videos, by lines as the fallback) and
// writing one image prompt per shot with the language model.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace qelvo {

// One shot produced by a split.
struct ShotDraft {
    std::string content;                // trimmed
    std::optional<std::string> prompt;  // only the model's split supplies one; trimmed

    bool operator==(const ShotDraft&) const = default;
};

// The sentence split of video projects. Never empty: a blank script gives one
// draft with empty content.
std::vector<ShotDraft> split_script(std::string_view script);

// The fallback split: one draft per non-blank line.
std::vector<ShotDraft> naive_split(std::string_view script);

// The drafts found in a model's answer: a bare JSON array or an object with a
// `shots` array, optionally inside a code fence, or failing that the first
// "[" … last "]" span of the text. Possibly empty.
std::vector<ShotDraft> extract_shots(std::string_view answer);

// A JSON value as text: strings as they are, null as "", anything else compact.
std::string value_to_str(const json& value);

// The language-model split. Throws the chat client's AppError.
std::vector<ShotDraft> split_script_llm(const std::string& script,
                                        const std::optional<std::string>& api_key,
                                        const std::optional<std::string>& model_id);

// The fixed system texts sent to the model.
const std::string& split_system_prompt();
const std::string& comic_prompt_system();
const std::string& video_prompt_system();

// The user message of one shot's prompt request: "<label>：\n<trimmed text>".
std::string shot_prompt_user_message(std::string_view text, bool video_style);

// One prompt per shot text, in order: the trimmed answer, or none when the text
// is blank or the call failed. At most five calls of one invocation are in
// flight at once. Never fails.
std::vector<std::optional<std::string>> generate_shot_prompts(
    const std::optional<std::string>& api_key, const std::optional<std::string>& model_id,
    const std::vector<std::string>& texts, bool video_style);

}  // namespace qelvo
