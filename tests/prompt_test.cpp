// Prompt assembly.
#include "services/prompt.h"

#include <gtest/gtest.h>

namespace qelvo {
namespace {

// The cases fix the precedence: a prompt that still has text after trimming wins over the content,
// while an absent or blank one falls back to it. Pieces that trim to nothing, the ideographic
// space U+3000 included, drop out together with their comma, so four appearances of which two are
// blank add just "A的外貌, B".
TEST(ShotPrompt, PicksPromptOrContentThenAppearancesStyleAndSuffix) {
    const std::string suffix(kShotPromptSuffix);
    struct Case {
        std::optional<std::string> prompt;
        std::string content;
        std::vector<std::string> appearances;
        std::optional<std::string> style;
        std::string expected;
    } cases[] = {
        {"  ", " 雨中奔跑的女孩 ", {}, std::nullopt, "雨中奔跑的女孩, " + suffix},
        {std::nullopt, "", {}, std::nullopt, suffix},
        {" 特写 ", "内容", {}, std::nullopt, "特写, " + suffix},
        {std::nullopt,
         "内容",
         {" A的外貌 ", "", "\u3000", "B"},
         " 水彩 ",
         "内容, A的外貌, B, 水彩, " + suffix},
        {std::nullopt, "", {"A"}, "  ", "A, " + suffix},
        {"", "\u3000", {}, "赛博", "赛博, " + suffix},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_shot_prompt(c.prompt, c.content, c.appearances, c.style), c.expected);
}

TEST(CharacterPrompt, JoinsTrimmedPiecesBeforeTheFixedPortraitText) {
    const std::string suffix(kCharacterPromptSuffix);
    // The expected strings below are built from this same constant and would follow an edit to it,
    // so the byte count is what notices a change of length.
    EXPECT_EQ(suffix.size(), 89u);
    EXPECT_EQ(build_character_prompt(" 长发少女 ", std::nullopt), "长发少女, " + suffix);
    EXPECT_EQ(build_character_prompt("长发少女", " 水墨 "), "长发少女, 水墨, " + suffix);
    EXPECT_EQ(build_character_prompt("  ", "  "), suffix);
    EXPECT_EQ(build_character_prompt("", "水墨"), "水墨, " + suffix);
}

}  // namespace
}  // namespace qelvo
