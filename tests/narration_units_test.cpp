// Narration blocks for synthesis and the shots derived from narration timing.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "services/audio.h"
#include "services/narration_shots.h"
#include "util/text.h"

namespace qelvo {
namespace {

std::string repeat(std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ScriptBlocks, PackWholeSentencesUpToThreeHundredCharacters) {
    struct Case {
        std::string name;
        std::string script;
        std::vector<size_t> lengths;  // code points per block
    };
    // Each CJK character is three bytes: the limit counts characters.
    const std::string s250 = repeat("字", 249) + "。";
    const std::string s60 = repeat("文", 59) + "。";
    const std::string s100 = repeat("句", 99) + "！";
    const Case cases[] = {
        {"250 + 60 makes two blocks", s250 + s60, {250, 60}},
        {"3 x 100 fills one block of exactly 300", s100 + s100 + s100, {300}},
        {"4 x 100 spills the fourth", s100 + s100 + s100 + s100, {300, 100}},
        {"a long sentence stays whole", repeat("长", 500), {500}},
        {"a long sentence after a short one", "短句。" + repeat("长", 400) + "。", {3, 401}},
        {"only marks and blanks", "！？ \u3000。", {}},
        {"blank", " \u3000\n", {}},
    };
    for (const auto& c : cases) {
        auto blocks = split_script_into_blocks(c.script);
        std::vector<size_t> lengths;
        for (const auto& b : blocks) lengths.push_back(text::count_code_points(b));
        EXPECT_EQ(lengths, c.lengths) << c.name;
    }
}

TEST(ScriptBlocks, BlanksBetweenSentencesVanishAndLinesJoin) {
    EXPECT_EQ(split_script_into_blocks("第一行\n第二行"), std::vector<std::string>{"第一行第二行"});
    EXPECT_EQ(split_script_into_blocks("  甲。\u3000 乙 丙！\n\n丁"),
              std::vector<std::string>{"甲。乙 丙！丁"});
    EXPECT_EQ(split_script_into_blocks("第一句，第二句。第三句"),
              std::vector<std::string>{"第一句，第二句。第三句"});
}

db::AudioTrack track(double duration, std::optional<json> subtitle) {
    db::AudioTrack t;
    t.duration = duration;
    t.subtitle = std::move(subtitle);
    return t;
}

json subtitle(std::initializer_list<std::tuple<json, json, json>> sentences) {
    json list = json::array();
    for (const auto& [s, e, t] : sentences)
        list.push_back({{"start_ms", s}, {"end_ms", e}, {"text", t}});
    return {{"sentences", list}, {"text", ""}};
}

TEST(TrackLength, RoundsHalvesAwayAndClamps) {
    const struct {
        double seconds;
        int64_t ms;
    } cases[] = {
        {4.8, 4800},
        {1.0625, 1063},
        {1.0004, 1000},
        {-3.0, 0},
        {0.0, 0},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
        {1e300, std::numeric_limits<int64_t>::max()},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(track_length_ms(c.seconds), c.ms) << c.seconds;
}

TEST(SentencesOf, SkipsElementsWithoutIntegerTimesOrText) {
    const json sub = json::parse(R"({"sentences":[
        {"start_ms":0,"end_ms":10,"text":"a"},
        {"start_ms":15.5,"end_ms":20,"text":"b"},
        {"start_ms":"15","end_ms":20,"text":"c"},
        {"start_ms":1,"end_ms":2},
        {"start_ms":18446744073709551615,"end_ms":20,"text":"d"},
        {"start_ms":-5,"end_ms":9223372036854775807,"text":"e"},
        "text only"
    ],"text":"x"})");
    auto got = sentences_of(sub);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "a");
    EXPECT_EQ(got[1].start_ms, -5);
    EXPECT_EQ(got[1].end_ms, std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(sentences_of(std::nullopt).empty());
    EXPECT_TRUE(sentences_of(json::parse(R"({"sentences":{}})")).empty());
    EXPECT_TRUE(sentences_of(json::parse("[1,2]")).empty());
}

TEST(ShotUnits, SentencesJoinUntilAClosingMarkAcrossTracks) {
    using Units = std::vector<ShotUnit>;
    const int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        std::string name;
        std::vector<db::AudioTrack> tracks;
        Units want;
    };
    const Case cases[] = {
        {"worked example: one track",
         {track(4.8, subtitle({{0, 2400, "第一句，第二句。"}, {2400, 4800, "第三句"}}))},
         {{"第一句，第二句。", 0, 2400}, {"第三句", 2400, 4800}}},
        {"the second track is shifted by the first track's length",
         {track(4.8, subtitle({{0, 2400, "一。"}, {2400, 4800, "二。"}})),
          track(2.4, subtitle({{0, 2400, "三。"}}))},
         {{"一。", 0, 2400}, {"二。", 2400, 4800}, {"三。", 4800, 7200}}},
        {"a comma then a full stop form one shot",
         {track(5, subtitle({{100, 900, "风起，"}, {1000, 2000, "云涌。"}}))},
         {{"风起，云涌。", 100, 2000}}},
        {"an open unit runs on into the next track",
         {track(1.0625, subtitle({{0, 1000, "没有句号"}})),
          track(1, subtitle({{0, 500, "接着说！"}}))},
         {{"没有句号接着说！", 0, 1563}}},
        {"ASCII marks close, '.' and line feeds do not",
         {track(9, subtitle({{0, 1, "a."}, {1, 2, "b\n"}, {2, 3, "c? "}, {3, 4, "d!"}}))},
         {{"a.b\nc? ", 0, 3}, {"d!", 3, 4}}},
        {"a NULL subtitle still moves the offset",
         {track(1.0004, std::nullopt), track(-3, subtitle({{0, 10, "后。"}})),
          track(1, subtitle({{5, 6, "再。"}}))},
         {{"后。", 1000, 1010}, {"再。", 1005, 1006}}},
        {"start comes from the first sentence with text",
         {track(9, subtitle({{0, 10, ""}, {20, 30, "有字。"}}))},
         {{"有字。", 20, 30}}},
        {"end is the latest end, times are not sorted",
         {track(9, subtitle({{50, 900, "甲，"}, {10, 20, "乙。"}}))},
         {{"甲，乙。", 50, 900}}},
        {"a last unit of empty texts is still kept",
         {track(9, subtitle({{0, 10, ""}, {20, 30, ""}}))},
         {{"", 20, 30}}},
        {"no sentences at all", {track(9, json::object()), track(1, std::nullopt)}, {}},
        {"huge durations and times saturate",
         {track(1e300, std::nullopt), track(1, subtitle({{5, max, "溢。"}}))},
         {{"溢。", max, max}}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_shot_units(c.tracks), c.want) << c.name;
}

}  // namespace
}  // namespace qelvo
