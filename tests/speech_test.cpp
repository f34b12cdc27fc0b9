// The speech client against the fake service, the speech helpers, and the
// placeholder speech checked with the real ffmpeg.
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "fakes/fake_services.h"
#include "process.h"
#include "providers/mock_tts.h"
#include "providers/tts.h"
#include "support.h"
#include "util/text.h"

namespace qelvo {
namespace {

using fakes::Answer;
using fakes::FakeServices;
using fakes::Route;

// Runs the call and hands back a copy of the AppError it throws, so a test can check message and
// code separately. If nothing is thrown, it records a failure without stopping the test and
// returns an empty AppError. An exception of another type passes through to the test framework.
AppError error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AppError& e) {
        return e;
    }
    ADD_FAILURE() << "no AppError";
    return {};
}

// The test framework builds a new fixture for each test, so queued answers and request counts do
// not carry over. The fake is put in place in SetUp because the tests give TtsProvider a key and
// no address.
class SpeechClient : public ::testing::Test {
protected:
    void SetUp() override { fake.use_for_studio(); }
    FakeServices fake;
};

TEST_F(SpeechClient, SendsTrimmedTextResolvedValuesAndItsHeaders) {
    struct Case {
        TtsParams params;
        std::string body;
    };
    // Bodies are compared byte for byte, so key order counts: the keys are sorted by name at both
    // levels, which puts the model between audio_config and references.
    const std::string tail = R"("model":"seed-audio-1.0",)";
    // A missing speaker and an empty one both become the default voice, but an empty format is
    // sent as it stands and only a missing one becomes mp3. Speech rates are clamped: 150 goes out
    // as 100 and -80 as -50.
    const std::vector<Case> cases = {
        {{.text = "\u3000 你好。 \n"},
         R"({"audio_config":{"enable_subtitle":true,"format":"mp3","sample_rate":24000,"speech_rate":0},)" +
             tail +
             R"("references":[{"speaker":"zh_male_ruyaqingnian_uranus_bigtts"}],"text_prompt":"你好。"})"},
        {{.text = "a", .speaker = "", .format = "wav", .speech_rate = 150},
         R"({"audio_config":{"enable_subtitle":true,"format":"wav","sample_rate":24000,"speech_rate":100},)" +
             tail +
             R"("references":[{"speaker":"zh_male_ruyaqingnian_uranus_bigtts"}],"text_prompt":"a"})"},
        {{.text = "a", .speaker = "voice_x", .format = "", .speech_rate = -80},
         R"({"audio_config":{"enable_subtitle":true,"format":"","sample_rate":24000,"speech_rate":-50},)" +
             tail + R"("references":[{"speaker":"voice_x"}],"text_prompt":"a"})"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's request, so that exactly one is expected below and index 0
        // belongs to this case.
        fake.reset();
        TtsResult result = TtsProvider("spk-key").synthesize(c.params);
        EXPECT_EQ(result.format, c.params.format.value_or("mp3"));
        auto reqs = fake.requests(Route::Tts);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].path, "/api/v3/tts/create");
        EXPECT_EQ(reqs[0].body, c.body);
        EXPECT_EQ(reqs[0].header("X-Api-Key"), "spk-key");
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
        // The id must be a lower-case version 4 UUID: the third group starts with 4, the fourth
        // with 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(
            reqs[0].header("X-Api-Request-Id"),
            std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        EXPECT_FALSE(reqs[0].has_header("Authorization"));
    }
}

TEST_F(SpeechClient, BlankTextFailsBeforeTheKeyAndNothingIsSent) {
    // Text and key are both unusable here, so getting the text's message proves that the text is
    // checked first.
    AppError blank = error_of([] { TtsProvider("").synthesize({.text = " \u3000\n"}); });
    EXPECT_EQ(blank.message, "待合成文本为空");
    EXPECT_EQ(blank.code, "tts_provider_error");
    AppError no_key = error_of([] { TtsProvider("").synthesize({.text = "你好"}); });
    EXPECT_EQ(no_key.message, "未配置语音凭证，请前往设置页填写语音 X-Api-Key");
    EXPECT_EQ(no_key.code, "model_not_configured");
    EXPECT_EQ(fake.count(Route::Tts), 0u);
    // A key of blanks is a key: the request goes out (blanks around a header
    // value are not part of it, so the peer reads it as empty).
    TtsProvider("   ").synthesize({.text = "你好"});
    EXPECT_EQ(fake.count(Route::Tts), 1u);
}

TEST_F(SpeechClient, ReadsAudioDurationsAndSubtitleFromTheReply) {
    const std::string mp3 = FakeServices::mp3_bytes(2000);
    // The answer must be queued before the call that is to receive it.
    fake.enqueue(Route::Tts,
                 FakeServices::tts_reply(mp3, 2.0, "第一句。第二句！",
                                         {{"第一句。", 0, 1000}, {"第二句！", 1000, 2000}}));
    TtsResult r = TtsProvider("k").synthesize({.text = "第一句。第二句！"});
    EXPECT_EQ(r.audio, mp3);
    EXPECT_EQ(r.duration, 2.0);
    EXPECT_EQ(r.original_duration, 2.0);
    EXPECT_EQ(
        r.subtitle.to_json_text(),
        R"({"sentences":[{"end_ms":1000,"start_ms":0,"text":"第一句。"},{"end_ms":2000,"start_ms":1000,"text":"第二句！"}],"text":"第一句。第二句！"})");

    struct Case {
        std::string body;
        double duration, original;
    };
    // An original_duration that is missing or null takes the value of duration, as 3 gives 3 and
    // 3. A code counts as a failure only when it is an integer, so 7.0 and "7" pass; a duration
    // given as a string reads as 0.
    const std::vector<Case> cases = {
        {R"({"audio":""})", 0.0, 0.0},  // no code is success; "" is empty audio
        {R"({"code":0,"audio":"","duration":3})", 3.0, 3.0},
        {R"({"code":7.0,"audio":"","duration":1.5,"original_duration":2.5})", 1.5, 2.5},
        {R"({"code":"7","audio":"","duration":"2","original_duration":null})", 0.0, 0.0},
        {R"({"code":18446744073709551615,"audio":"TQ=="})", 0.0, 0.0},  // beyond i64: 0
    };
    for (const auto& c : cases) {
        fake.enqueue(Route::Tts, Answer{.body = c.body});
        TtsResult got = TtsProvider("k").synthesize({.text = "x"});
        EXPECT_EQ(got.duration, c.duration) << c.body;
        EXPECT_EQ(got.original_duration, c.original) << c.body;
        EXPECT_TRUE(got.subtitle.text.empty() && got.subtitle.sentences.empty());
    }
}

TEST(SpeechHelpers, StrictBase64) {
    // An empty input decodes to an empty string, which differs from nullopt, the sign of refused
    // input. In "TQ==" the Q is 16, binary 010000, and its four unused low bits are zero; R is 17,
    // binary 010001, so "TR==" is refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", ""},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"TWFuTWFu", "ManMan"},
        {"/+8=", "\xff\xef"},
        {"TQ", std::nullopt},  // padding required
        {"TWE", std::nullopt},
        {"TR==", std::nullopt},  // stray bits under the padding
        {"TWF=", std::nullopt},
        {"TQ==TQ==", std::nullopt},  // padding only at the end
        {"T===", std::nullopt},
        {"=QAA", std::nullopt},
        {"TW E", std::nullopt},  // no white space
        {"TWFu\n", std::nullopt},
        {"TWF-", std::nullopt},  // URL-safe alphabet is not standard
        {"TWF_", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_base64_strict(in), out) << in;
}

TEST(SpeechHelpers, SubtitleSentencesNeedIntegerTimesAndText) {
    EXPECT_EQ(parse_subtitle(nullptr).to_json_text(), R"({"sentences":[],"text":""})");
    json null_value = nullptr;
    EXPECT_EQ(parse_subtitle(&null_value).to_json_text(), R"({"sentences":[],"text":""})");
    // Each bad sentence is dropped alone and the others keep their order. Negative times are
    // accepted, and the limit is the int64 range: 9223372036854775807 fits, one more does not. A
    // text that is not a string becomes empty.
    json v = json::parse(R"({"text":7,"sentences":[
        {"text":"ok","start_time":0,"end_time":1500},
        {"text":"float","start_time":15.5,"end_time":20},
        {"text":"string","start_time":"15","end_time":20},
        {"start_time":1,"end_time":2},
        {"text":"neg","start_time":-5,"end_time":9223372036854775807},
        {"text":"big","start_time":0,"end_time":9223372036854775808},
        "junk"]})");
    EXPECT_EQ(parse_subtitle(&v).to_json_text(),
              R"({"sentences":[{"end_ms":1500,"start_ms":0,"text":"ok"},)"
              R"({"end_ms":9223372036854775807,"start_ms":-5,"text":"neg"}],"text":""})");
    json not_array = json::parse(R"({"text":"t","sentences":{}})");
    EXPECT_EQ(parse_subtitle(&not_array).to_json_text(), R"({"sentences":[],"text":"t"})");
}

TEST(SpeechHelpers, SentenceSplitting) {
    using V = std::vector<std::string>;
    // A piece ends just after its mark or at a newline, is then trimmed, and is dropped if nothing
    // but marks is left. A closing quote after a mark therefore opens the next piece.
    const std::vector<std::pair<std::string, V>> cases = {
        {"第一句。第二句！", V{"第一句。", "第二句！"}},
        {"  他说：「走？」 好的\n下一行", V{"他说：「走？", "」 好的", "下一行"}},
        {"Hi! Ok? yes.", V{"Hi!", "Ok?", "yes."}},
        {"a.b.c", V{"a.b.c"}},  // the full stop does not end a sentence
        {"a\rb", V{"a\rb"}},    // nor does CR
        {"！！！", V{}},
        {"。\u3000！ ?", V{}},
        {"好！！", V{"好！"}},  // the second mark is a piece of its own, dropped
        {"", V{}},
        {"\n\n末尾", V{"末尾"}},
        // The marks' bytes inside other characters must not cut them (。 is E3 80 82).
        {"\u3001\u3082\u30c2", V{"\u3001\u3082\u30c2"}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(split_sentences(in), out) << in;
}

// ---- the placeholder ---------------------------------------------------------

// Seconds of audio that ffmpeg decodes from the file (and whether it accepts it).
std::optional<double> decoded_seconds(const std::filesystem::path& file) {
    ProcessOptions options;
    options.capture_stdout = true;
    ProcessResult r = run_process({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "s16le",
                                   "-ac", "1", "-ar", "44100", "-"},
                                  options);
    // ffmpeg can report decoding errors and still exit with 0, so any output on stderr, limited to
    // errors by "-v error", also counts as a refusal.
    if (!r.started || r.exit_code != 0 || !r.stderr_text.empty()) {
        ADD_FAILURE() << r.stderr_text;
        return std::nullopt;
    }
    // The output is mono with two bytes a sample, so 88200 bytes are 44100 samples, or one second.
    return static_cast<double>(r.stdout_text.size() / 2) / 44100.0;
}

TEST(PlaceholderSpeech, TwoPointFourSecondsPerSentenceOfRealSilentMp3) {
    test::TempDir dir;
    struct Case {
        std::string text;
        size_t sentences;
    };
    for (const Case& c : {Case{"第一句。第二句！", 2}, Case{" 一。二？三!\n", 3}, Case{"a.b", 1}}) {
        TtsResult r = MockTtsProvider().synthesize({.text = c.text});
        // Stops the test on a mismatch, since the loop below indexes by the expected count.
        ASSERT_EQ(r.subtitle.sentences.size(), c.sentences);
        for (size_t i = 0; i < c.sentences; ++i) {
            // Sentences follow each other without gaps: the second runs from 2400 to 4800 ms.
            EXPECT_EQ(r.subtitle.sentences[i].start_ms, static_cast<int64_t>(2400 * i));
            EXPECT_EQ(r.subtitle.sentences[i].end_ms, static_cast<int64_t>(2400 * (i + 1)));
        }
        EXPECT_EQ(r.subtitle.text, std::string(text::trim(c.text)));
        EXPECT_EQ(r.duration, 2400.0 * static_cast<double>(c.sentences) / 1000.0);
        EXPECT_EQ(r.original_duration, r.duration);
        EXPECT_EQ(r.format, "mp3");
        // The audio is whole frames of 417 bytes. Two sentences last 4.8 s, or 211680 samples,
        // which need 183.75 frames and so take 184.
        EXPECT_EQ(r.audio.size() % 417, 0u);
        // The length is given because the fourth byte is zero and would otherwise end the string
        // after three.
        EXPECT_EQ(r.audio.substr(0, 4), std::string("\xFF\xFB\x90\x00", 4));

        const auto file = dir.path() / ("narration-" + std::to_string(c.sentences) + ".mp3");
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before ffmpeg opens it.
        std::ofstream(file, std::ios::binary) << r.audio;
        auto seconds = decoded_seconds(file);
        ASSERT_TRUE(seconds.has_value());
        // Whole frames of 1152 samples: at least the duration, at most one frame more.
        EXPECT_GE(*seconds, r.duration) << c.text;
        EXPECT_LT(*seconds, r.duration + 1152.0 / 44100.0) << c.text;
    }
    // 2.4 * 3 would be 7.199999999999999.
    EXPECT_EQ(dump(json(MockTtsProvider().synthesize({.text = "一。二。三。"}).duration)), "7.2");
}

TEST(PlaceholderSpeech, MarksOnlyTextHasNoSentencesButPlayableAudio) {
    // Text made of marks is not blank, so it is accepted and gives zero sentences, whereas the
    // white space below is an error.
    TtsResult r = MockTtsProvider().synthesize({.text = "！！！", .format = "wav"});
    EXPECT_TRUE(r.subtitle.sentences.empty());
    EXPECT_EQ(r.duration, 0.0);
    EXPECT_EQ(r.format, "wav");
    EXPECT_EQ(r.audio.size(), 417u);  // one silent frame, still a valid file

    // Blank text gives the same message and code as the real client, so callers can handle both
    // alike.
    AppError e = error_of([] { MockTtsProvider().synthesize({.text = "\u3000 "}); });
    EXPECT_EQ(e.message, "待合成文本为空");
    EXPECT_EQ(e.code, "tts_provider_error");
}

}  // namespace
}  // namespace qelvo
