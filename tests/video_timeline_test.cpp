// Timeline, concat lists and path text of the video composition.
#include <gtest/gtest.h>

#include "services/video.h"

namespace qelvo {
namespace {

// Times come first and the optional parts last, unlike the field order of TimelineShot, so a case
// that is only about times can leave out text and key.
TimelineShot shot(int64_t start, int64_t end, std::string content = "x",
                  std::optional<std::string> key = "k.png") {
    return {std::move(key), start, end, std::move(content)};
}

// A shot that ends before the next one starts is stretched to that start; the last shot keeps its
// own end. A first start above zero adds a segment from 0 up to it.
TEST(BuildTimeline, ClosesGapsThenAddsLeadingFiller) {
    struct Case {
        const char* name;
        std::vector<TimelineShot> shots;
        std::vector<std::pair<int64_t, int64_t>> spans;  // expected (start, end)
        bool filler;
    };
    // In the first case the shot ending at 3000 is stretched to 5000, and 0 to 1000 is filled. An
    // end past the next start is not cut back, a reversed span is passed through, and a negative
    // first start gets no filler.
    const std::vector<Case> cases = {
        {"gap and late start",
         {shot(1000, 3000), shot(5000, 6000)},
         {{0, 1000}, {1000, 5000}, {5000, 6000}},
         true},
        {"overlap stays", {shot(0, 4000), shot(3000, 5000)}, {{0, 4000}, {3000, 5000}}, false},
        {"end before start", {shot(4000, 3500)}, {{0, 4000}, {4000, 3500}}, true},
        {"negative first start",
         {shot(-500, 1000), shot(2000, 2500)},
         {{-500, 2000}, {2000, 2500}},
         false},
        {"three with gaps",
         {shot(0, 1), shot(10, 20), shot(30, 40)},
         {{0, 10}, {10, 30}, {30, 40}},
         false},
        {"empty", {}, {}, false},
    };
    for (const auto& c : cases) {
        const auto segments = build_timeline(c.shots);
        // The count must match before both lists are indexed. It also catches a filler added where
        // none is expected, which the flag below does not test.
        ASSERT_EQ(segments.size(), c.spans.size()) << c.name;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].start_ms, c.spans[i].first) << c.name << " #" << i;
            EXPECT_EQ(segments[i].end_ms, c.spans[i].second) << c.name << " #" << i;
        }
        if (c.filler) {
            EXPECT_EQ(segments[0].text, "") << c.name;
            EXPECT_FALSE(segments[0].image_key) << c.name;
        }
    }
}

TEST(BuildTimeline, CopiesTextAndImageOfEachShot) {
    const auto segments =
        build_timeline({shot(0, 1000, "第一", "a.png"), shot(1000, 2000, "第二", std::nullopt)});
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], (Segment{"第一", "a.png", 0, 1000}));
    EXPECT_EQ(segments[1], (Segment{"第二", std::nullopt, 1000, 2000}));
}

TEST(ConcatLists, VideoListGivesDurationsAndRepeatsTheLastFrame) {
    // Three shots give four segments, hence four frames: 0–1000 filler, 1000–5000, 5000–6000 and
    // 6000–5500. The last has a length of −500 ms, which must be written as 0.000 and not as a
    // negative duration.
    const auto segments = build_timeline({shot(1000, 3000), shot(5000, 6000), shot(6000, 5500)});
    const std::vector<std::string> frames = {"/w/frame_0.png", "/w/frame_1.png", "/w/frame_2.png",
                                             "/w/frame_3.png"};
    EXPECT_EQ(build_video_list(segments, frames),
              "ffconcat version 1.0\n"
              "file '/w/frame_0.png'\nduration 1.000\n"
              "file '/w/frame_1.png'\nduration 4.000\n"
              "file '/w/frame_2.png'\nduration 1.000\n"
              "file '/w/frame_3.png'\nduration 0.000\n"
              "file '/w/frame_3.png'\n");
    // Without segments there is no last frame to repeat, so only the header remains.
    EXPECT_EQ(build_video_list({}, {}), "ffconcat version 1.0\n");
}

// Milliseconds become seconds with trailing zeros kept: 2400 − 0 gives 2.400 and 14745 − 2400 =
// 12345 gives 12.345.
TEST(ConcatLists, DurationsKeepThreeDecimals) {
    const std::vector<Segment> segments = {{"", std::nullopt, 0, 2400},
                                           {"", std::nullopt, 2400, 14745}};
    EXPECT_EQ(
        build_video_list(segments, {"/a.png", "/b.png"}),
        "ffconcat version 1.0\nfile '/a.png'\nduration 2.400\nfile '/b.png'\nduration 12.345\n"
        "file '/b.png'\n");
}

// Unlike the video list, this one has no duration lines and does not repeat its last file.
TEST(ConcatLists, AudioListNamesEachFileInOrder) {
    EXPECT_EQ(build_audio_list({"/s/a.mp3", "/s/b.mp3"}),
              "ffconcat version 1.0\nfile '/s/a.mp3'\nfile '/s/b.mp3'\n");
    EXPECT_EQ(build_audio_list({}), "ffconcat version 1.0\n");
}

// A quote cannot be escaped within single quotes, so it is written as '\'': close, escaped quote,
// reopen. The doubled backslash in the C++ literals is a single one in the path and stays single
// in the list.
TEST(ConcatLists, QuotesInPathsAreEscapedOthersKeptLiterally) {
    // Inside single quotes only a quote is special to the concat demuxer.
    EXPECT_EQ(build_audio_list({"/tmp/it's/a b,c:d\\e.mp3"}),
              "ffconcat version 1.0\nfile '/tmp/it'\\''s/a b,c:d\\e.mp3'\n");
}

// A cut-off but so far valid sequence counts as one error: E4 BD gives one replacement. E0 must be
// followed by A0 to BF, so in E0 80 each byte is an error of its own, as are the three bytes of ED
// A0 80.
TEST(PathText, InvalidSequencesBecomeOneReplacementEach) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string raw, text;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: without the
    // break, the b after \xFF would become part of the escape.
    const std::vector<Case> cases = {
        {"/tmp/平常/a.png", "/tmp/平常/a.png"},
        {"/tmp/a\xFF"
         "b",
         "/tmp/a" + fffd + "b"},
        {"/x\xE4\xBD", "/x" + fffd},  // a truncated sequence is one
        {"/x\xE0\x80"
         "y",
         "/x" + fffd + fffd + "y"},                     // E0 80 is never valid
        {"/x\xED\xA0\x80", "/x" + fffd + fffd + fffd},  // a surrogate
        {"/x\xF0\x9F\x98\x80", "/x\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(path_text(std::filesystem::path(c.raw)), c.text) << c.raw;
}

// Line feed and carriage return each count on their own; a space or a quote does not.
TEST(PathText, LineBreaksAreDetected) {
    EXPECT_TRUE(has_line_break("/tmp/a\nb"));
    EXPECT_TRUE(has_line_break("/tmp/a\rb"));
    EXPECT_FALSE(has_line_break("/tmp/a b'c"));
}

}  // namespace
}  // namespace qelvo
