// Splitting a script into shot drafts: the sentence split, the line split and
// the reading of a language model's answer.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "services/storyboard.h"

namespace qelvo {
namespace {

using Drafts = std::vector<ShotDraft>;

// Builds an expected draft. Leaving out prompt gives nullopt, meaning no prompt at all, while
// d("A", "") stands for a prompt that is present but blank; the ExtractShots cases rely on telling
// the two apart.
ShotDraft d(std::string content, std::optional<std::string> prompt = std::nullopt) {
    return {std::move(content), std::move(prompt)};
}

// Gives 64 lowercase hex digits, the form of the digests pinned in SystemPromptsAreTheFixedTexts.
std::string sha256_hex(const std::string& s) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (unsigned char b : md) {
        // High half first, then the low half, so every byte yields two digits and leading zeros
        // survive: 0x0f becomes "0f".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

TEST(SplitScript, SentencesKeepOneClosingMark) {
    struct Case {
        std::string script;
        Drafts want;
    };
    // In the first case the second ！ has no text of its own and goes to no draft. A script of
    // marks alone comes back whole as one draft, and an empty or blank script as one empty draft,
    // so no case wants an empty list.
    const Case cases[] = {
        {"你好！！世界\n再见", {d("你好！"), d("世界"), d("再见")}},
        {"。。。", {d("。。。")}},
        {"", {d("")}},
        // The full-width space is white space: trimmed away, never a sentence.
        {"\u3000 \t", {d("")}},
        {"\u3000第一句。\u3000第二句？ third! fourth?",
         {d("第一句。"), d("第二句？"), d("third!"), d("fourth?")}},
        // Full stops, commas and ellipses do not end a sentence.
        {"A. B, C… 然后，结束。", {d("A. B, C… 然后，结束。")}},
        // A carriage return ends a sentence like a line feed.
        {"甲\r\n乙", {d("甲"), d("乙")}},
        // Characters whose UTF-8 bytes share bytes with 。！？ are not cut.
        {"胆识。", {d("胆识。")}},
        {"　\u3000 。你", {d("你")}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_script(c.script), c.want) << c.script;
}

// The comma and the brackets here share their first two bytes, E3 80, with the full stop, and あ
// (E3 81 82) shares its first and last. Only the single real 。 may cut, which leaves two drafts.
TEST(SplitScript, NoByteOfAMultiByteCharacterIsTakenForAMark) {
    // U+3002 is E3 80 82; these characters contain 0x80/0x82 continuation bytes
    // and E3 lead bytes; a byte-wise class would cut them.
    const std::string script = "は、ぁ「ゃ」る。あ";
    Drafts got = split_script(script);
    // Stops the test on a wrong count, since the lines below index both drafts.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].content, "は、ぁ「ゃ」る。");
    EXPECT_EQ(got[1].content, "あ");
}

TEST(NaiveSplit, LinesAndBlankLines) {
    struct Case {
        std::string script;
        Drafts want;
    };
    // Only line breaks cut here, so "甲。乙。" stays one draft. Blank lines vanish, but a script with
    // nothing else still gives one empty draft, as split_script does.
    const Case cases[] = {
        {"A\n\n\nB\r\nC", {d("A"), d("B"), d("C")}},
        {"  A  \n \u3000 \n B", {d("A"), d("B")}},
        {"one line", {d("one line")}},
        {"\n\n", {d("")}},
        {" 甲。乙。 ", {d("甲。乙。")}},
    };
    for (const auto& c : cases) EXPECT_EQ(naive_split(c.script), c.want) << c.script;
}

TEST(ValueToStr, StringsAsTextOthersAsCompactJson) {
    // Null turns into empty text, not the word "null"; inside an array, as below, it stays null.
    EXPECT_EQ(value_to_str(json(nullptr)), "");
    EXPECT_EQ(value_to_str(json("镜头")), "镜头");
    EXPECT_EQ(value_to_str(json(12)), "12");
    EXPECT_EQ(value_to_str(json(true)), "true");
    EXPECT_EQ(value_to_str(json::parse(R"([1, "a", null])")), R"([1,"a",null])");
    // The input has b before a, yet a is wanted first: json keeps object keys sorted, so the
    // source order is lost.
    EXPECT_EQ(value_to_str(json::parse(R"({"b": 1, "a": 2})")), R"({"a":2,"b":1})");
}

TEST(ExtractShots, AnswerShapes) {
    struct Case {
        std::string name;
        std::string answer;
        Drafts want;
    };
    // An unusable answer gives an empty list, unlike the splitters, which give one empty draft. An
    // item survives if its content or its prompt has text: content "" with prompt "P" stays, while
    // prompt 0 counts as absent and leaves nothing to keep. A prompt of blanks is a non-empty
    // string before trimming, so it stays present as "".
    const Case cases[] = {
        {"fenced object",
         "```json\n{\"shots\": [{\"content\": \"A\"}, {\"content\": \" B \"}]}\n```",
         {d("A"), d("B")}},
        {"fence without language", "```\n[{\"content\":\"A\"}]```", {d("A")}},
        {"fence with full-width blanks",
         "\u3000```json\u3000[{\"content\":\"A\"}]\u3000```\u3000",
         {d("A")}},
        {"bare array", "[{\"content\":\"A\"},{\"content\":\"B\"}]", {d("A"), d("B")}},
        {"array inside prose",
         "好的，分镜如下：\n[{\"content\":\"甲\"},\n{\"content\":\"乙\"}]\n希望有帮助。",
         {d("甲"), d("乙")}},
        {"object with trailing prose falls back to the array span",
         "{\"shots\":[{\"content\":\"A\"}]} 以上",
         {d("A")}},
        {"string items are skipped", "{\"shots\": [\"A\", \"B\"]}", {}},
        {"shots not an array", "{\"shots\": {\"content\": \"A\"}}", {}},
        {"object without shots", "{\"panels\": [{\"content\": \"A\"}]}", {}},
        {"scalar", "42", {}},
        {"unusable", "抱歉，我无法完成。", {}},
        {"brackets in the wrong order", "] 和 [", {}},
        {"unparseable span", "见 [这里] 说明", {}},
        {"empty", "", {}},
        {"items: numbers, nested arrays and empty objects are skipped",
         "[1, [\"x\"], {}, {\"content\": 3}, null]",
         {d("3")}},
        {"prompt only", "[{\"content\": \"\", \"prompt\": \"P\"}]", {d("", "P")}},
        {"prompt 0 with empty content is dropped", "[{\"content\": \"\", \"prompt\": 0}]", {}},
        {"blank prompt is kept empty", "[{\"content\": \"A\", \"prompt\": \"   \"}]", {d("A", "")}},
        {"falsy prompts are absent",
         "[{\"content\":\"A\",\"prompt\":null},{\"content\":\"B\",\"prompt\":false},"
         "{\"content\":\"C\",\"prompt\":[]},{\"content\":\"D\",\"prompt\":{}},"
         "{\"content\":\"E\",\"prompt\":0.0}]",
         {d("A"), d("B"), d("C"), d("D"), d("E")}},
        {"truthy non-strings become JSON text",
         "[{\"content\":\"A\",\"prompt\":true},{\"content\":\"B\",\"prompt\":[1,2]},"
         "{\"content\":\"C\",\"prompt\":-1}]",
         {d("A", "true"), d("B", "[1,2]"), d("C", "-1")}},
        {"missing content with a prompt", "[{\"prompt\": \" 远景 \"}]", {d("", "远景")}},
        {"content of blanks and no prompt is dropped", "[{\"content\": \" \\u3000 \"}]", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_shots(c.answer), c.want) << c.name;
}

// Rewording a prompt on purpose means replacing its digest too, and the line counts and shared
// lines checked below must still hold.
TEST(PromptTexts, SystemPromptsAreTheFixedTexts) {
    // Digests of the exact texts: any changed byte shows here.
    EXPECT_EQ(sha256_hex(split_system_prompt()),
              "0fe6287dbba8aadb0c206a374513e9088acd14326cd2d4300eddda8781433c96");
    EXPECT_EQ(sha256_hex(comic_prompt_system()),
              "1208b02095fa1b9ddd9d88c914c8e75e7df06c12006426d0aec7ccbb3fded582");
    EXPECT_EQ(sha256_hex(video_prompt_system()),
              "6ff5162f18c9b38cca0094f27f78fb9192e885235a5464329f71b6464718b34a");

    // Splits at line feeds and keeps empty lines. A text ending in a line feed gets an extra empty
    // entry, "a\n" giving {"a", ""}, so the counts below also notice a trailing line break.
    auto lines = [](const std::string& s) {
        std::vector<std::string> out;
        size_t start = 0;
        // The condition finds the next line feed and the step moves start past it; the text after
        // the last one is added once the loop ends.
        for (size_t p; (p = s.find('\n', start)) != std::string::npos; start = p + 1)
            out.push_back(s.substr(start, p - start));
        out.push_back(s.substr(start));
        return out;
    };
    auto comic = lines(comic_prompt_system());
    auto video = lines(video_prompt_system());
    // Both sizes must hold before the loop below reads the first six entries of each list.
    ASSERT_EQ(comic.size(), 12u);
    ASSERT_EQ(video.size(), 9u);
    // The comic and video prompts share their first six lines and their last one, so an edit to
    // any of these has to be made in both.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(comic[i], video[i]) << i;
    EXPECT_EQ(comic.back(), video.back());
    EXPECT_EQ(lines(split_system_prompt()).size(), 4u);
}

TEST(PromptTexts, UserMessageCarriesTheTrimmedText) {
    // The flag changes only the heading line. Leading and trailing white space goes, including the
    // full-width space and the line feed.
    EXPECT_EQ(shot_prompt_user_message(" 少年站在天台上。\u3000\n", false),
              "漫画分镜脚本：\n少年站在天台上。");
    EXPECT_EQ(shot_prompt_user_message("雨夜", true), "画面分镜脚本：\n雨夜");
}

}  // namespace
}  // namespace qelvo
