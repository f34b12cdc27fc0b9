// The settings page's connection tests, through the dispatcher, against the
// fake services.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/models.h"
#include "fakes/fake_services.h"
#include "providers/http.h"
#include "support.h"

namespace qelvo {
namespace {

using fakes::Answer;
using fakes::FakeServices;
using fakes::Route;

// Runs the connection-test commands for text, image and speech models through the studio's
// dispatcher and compares each reply, character for character, with the expected JSON. A test may
// queue an answer for a route of the fake services, then calls a command through `reply`, builds
// the expected text with `out`, and reads back the requests the fake recorded. The fixture is
// built anew for each of its tests, so recorded requests and queued answers do not carry over. The
// test of `extract_err` needs neither studio nor fake and calls the function directly.
class ModelTests : public ::testing::Test {
protected:
    void SetUp() override { fake.use_for_studio(); }
    // The scale is set through a free function, not through the fixture, so it is put back here;
    // TearDown also runs when an expectation in the test body has failed.
    void TearDown() override { http::set_timeout_scale(1.0); }

    // The reply text of a call that must resolve.
    std::string reply(const char* command, const json& args) {
        // A failed test of a service is still a resolved call: the failure is told by "ok":false
        // in the body. The check here is not fatal, so the body is returned and compared even when
        // the call was rejected.
        Outcome out = studio.call(command, args);
        EXPECT_EQ(out.kind, Outcome::Resolved) << out.body;
        return out.body;
    }
    // Put together by hand because the comparison is on text and "ok" must come first, while a
    // dumped JSON object would sort "message" ahead of it. Only the message goes through `dump`,
    // which adds the quotes and escapes.
    static std::string out(bool ok, const std::string& message) {
        return std::string("{\"ok\":") + (ok ? "true" : "false") +
               ",\"message\":" + json(message).dump() + "}";
    }

    test::Studio studio;
    FakeServices fake;
};

TEST_F(ModelTests, TextAndImageTestsSendTheirBodiesWithTheTrimmedModel) {
    EXPECT_EQ(reply("test_model",
                    {{"kind", "text"}, {"modelId", " \u3000m-1\n"}, {"providerKey", "   "}}),
              out(true, "文本模型可用"));
    EXPECT_EQ(reply("test_model", {{"kind", "image"}, {"modelId", "img-1"}, {"providerKey", "k"}}),
              out(true, "生图模型可用"));
    auto chat = fake.requests(Route::Chat);
    auto images = fake.requests(Route::Images);
    ASSERT_EQ(chat.size(), 1u);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(chat[0].body,
              R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"m-1"})");
    EXPECT_EQ(
        images[0].body,
        R"({"image_size":"1024x1024","model":"img-1","prompt":"a red apple","response_format":"url","watermark":false})");
    EXPECT_EQ(images[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(images[0].header("Content-Type"), "application/json");
    // The generated picture is never fetched.
    EXPECT_EQ(fake.count(Route::Download), 0u);
}

// The key is checked first, then the model id, then the kind. The first case lacks all three and
// hears only about the key; the blank id is reported before the unsupported "video". Kinds are
// case-sensitive, so "Text" is as unknown as "video".
TEST_F(ModelTests, MissingInputsAreReportedInOrderWithoutARequest) {
    struct Case {
        json args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"kind", "video"}, {"modelId", ""}}, "请先填写 ARK API Key"},
        {{{"kind", "text"}, {"modelId", ""}, {"providerKey", nullptr}}, "请先填写 ARK API Key"},
        {{{"kind", "text"}, {"modelId", "m"}, {"providerKey", ""}}, "请先填写 ARK API Key"},
        {{{"kind", "video"}, {"modelId", " \u3000 "}, {"providerKey", "k"}}, "请先填写该模型的 id"},
        {{{"kind", "video"}, {"modelId", "m"}, {"providerKey", "k"}},
         "该类模型尚未接入，连通测试将在二期上线"},
        {{{"kind", "Text"}, {"modelId", "m"}, {"providerKey", "k"}},
         "该类模型尚未接入，连通测试将在二期上线"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reply("test_model", c.args), out(false, c.message)) << c.args.dump();
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ModelTests, KeysWithALineBreakAreRefusedWithAHintInsteadOfSent) {
    // A key pasted with its line feed used to come back as a bare "HTTP 400".
    const std::string ark = "方舟 API Key 含有换行或其他控制字符，请前往设置页重新填写";
    // Unlike the model id, the key is not trimmed into shape: "k\n" is refused as it stands.
    for (const char* kind : {"text", "image"})
        EXPECT_EQ(reply("test_model", {{"kind", kind}, {"modelId", "m"}, {"providerKey", "k\n"}}),
                  out(false, ark));
    EXPECT_EQ(reply("test_tts", {{"apiKey", "spk\r\nX-Injected: 1"}}),
              out(false, "语音 X-Api-Key 含有换行或其他控制字符，请前往设置页重新填写"));
    EXPECT_TRUE(fake.requests().empty());
}

// Success is judged by the status alone: a 200 that is not JSON and a 302 both pass. For error
// statuses the text after the code is the service's own, kept with its spaces, and left out when
// it is blank or the body cannot be parsed.
TEST_F(ModelTests, AnswersBecomeOkOrTheServicesExplanation) {
    struct Case {
        const char* kind;
        Answer answer;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"text", {.status = 200, .body = "not even json"}, out(true, "文本模型可用")},
        {"text",
         {.status = 302, .headers = {{"Location", "/elsewhere"}}},
         out(true, "文本模型可用")},
        {"text",
         {.status = 401, .body = R"({"error":{"message":"bad key"}})"},
         out(false, "文本模型调用失败（HTTP 401）bad key")},
        {"image",
         {.status = 500, .body = "<html>oops</html>", .content_type = "text/html"},
         out(false, "生图模型调用失败（HTTP 500）")},
        {"image",
         {.status = 404, .body = R"({"error":{"message":"model not found"}})"},
         out(false, "生图模型调用失败（HTTP 404）model not found")},
        {"text",
         {.status = 429, .body = R"({"error":{"message":""},"message":"quota"})"},
         out(false, "文本模型调用失败（HTTP 429）quota")},
        {"text",
         {.status = 400, .body = R"({"message":"  "})"},
         out(false, "文本模型调用失败（HTTP 400）")},
        {"text",
         {.status = 400, .body = R"({"message":" spaced "})"},
         out(false, "文本模型调用失败（HTTP 400） spaced ")},
        {"text",
         {.status = 403, .body = R"({"error":{"message":"x"})", .cut_body = true},
         out(false, "文本模型调用失败（HTTP 403）")},
        {"text", {.drop = true}, out(false, "网络异常，请检查网络后重试")},
    };
    for (const auto& c : cases) {
        // `kind` is a C string, so one side is made a std::string to compare characters and not
        // pointers. One answer is queued just before the one call that uses it up.
        fake.enqueue(c.kind == std::string("text") ? Route::Chat : Route::Images, c.answer);
        EXPECT_EQ(reply("test_model", {{"kind", c.kind}, {"modelId", "m"}, {"providerKey", "k"}}),
                  c.reply)
            << c.answer.body;
    }
}

TEST_F(ModelTests, TextTestGivesUpAfter30SecondsAndImageTestAfter60) {
    // Time-outs scaled to 6 s and 12 s. The text test's answer would come
    // far too late; the image test's comes past the text test's limit (the
    // fake waits that long whatever the machine's speed), and seconds before
    // its own, room a busy machine does not use up.
    http::set_timeout_scale(0.2);
    // With the limit at 6 s the caller gives up long before this answer, and a time-out reads the
    // same as a dropped connection.
    fake.enqueue(Route::Chat, {.delay = std::chrono::seconds(60)});
    fake.enqueue(Route::Images, {.delay = std::chrono::milliseconds(6500)});
    EXPECT_EQ(reply("test_model", {{"kind", "text"}, {"modelId", "m"}, {"providerKey", "k"}}),
              out(false, "网络异常，请检查网络后重试"));
    EXPECT_EQ(reply("test_model", {{"kind", "image"}, {"modelId", "m"}, {"providerKey", "k"}}),
              out(true, "生图模型可用"));
}

// A nested message wins over the top-level one, but an empty one, or an "error" that is no object,
// falls through to it. A number is not taken as a message, nor is text of only an ideographic
// space; other text keeps its whitespace, as "\nwhy " does.
TEST(ExtractErr, ExplanationFromErrorMessageThenTopLevelMessage) {
    struct Case {
        json body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {nullptr, "F（HTTP 418）"},
        {json::array({"message"}), "F（HTTP 418）"},
        {{{"error", {{"message", "nested"}}}, {"message", "top"}}, "F（HTTP 418）nested"},
        {{{"error", {{"message", ""}}}, {"message", "top"}}, "F（HTTP 418）top"},
        {{{"error", "flat"}, {"message", "top"}}, "F（HTTP 418）top"},
        {{{"error", {{"message", 5}}}}, "F（HTTP 418）"},
        {{{"message", "\u3000"}}, "F（HTTP 418）"},
        {{{"message", "\nwhy "}}, "F（HTTP 418）\nwhy "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_err(418, c.body, "F"), c.message) << c.body.dump();
}

// An empty, null or absent key gives the same reply, and no request is made.
TEST_F(ModelTests, SpeechTestSynthesisesTheSampleAndReportsItsLength) {
    EXPECT_EQ(reply("test_tts", {{"apiKey", ""}}), out(false, "请先填写语音 X-Api-Key"));
    EXPECT_EQ(reply("test_tts", {{"apiKey", nullptr}}), out(false, "请先填写语音 X-Api-Key"));
    EXPECT_EQ(reply("test_tts", json::object()), out(false, "请先填写语音 X-Api-Key"));
    EXPECT_EQ(fake.count(Route::Tts), 0u);

    struct Case {
        Answer answer;
        std::string reply;
    };
    // The length shown is the answer's "duration" to one decimal, so 2.448 reads 2.4; empty audio
    // or a zero duration is still a success.
    const std::vector<Case> cases = {
        {{.body = R"({"audio":"","duration":2.448})"}, out(true, "语音可用（测试合成 2.4s）")},
        {{.body = R"({"audio":"","duration":0})"}, out(true, "语音可用（测试合成 0.0s）")},
        {{.body = R"({"audio":"","duration":0.25})"},
         out(true, "语音可用（测试合成 0.2s）")},                       // half to even
        {{.body = R"({"audio":"","duration":1.725436586697641e+69})"},  // 2^230, written whole
         out(true,
             "语音可用（测试合成 "
             "1725436586697640946858688965569256363112777243042596638790631055949824.0s）")},
        {{.status = 401, .body = "{}"}, out(false, "语音服务返回错误（401）")},
        {{.drop = true}, out(false, "语音服务网络异常")},
        {{.body = R"({"code":3})"}, out(false, "语音服务业务错误（code 3）")},
    };
    for (const auto& c : cases) {
        fake.enqueue(Route::Tts, c.answer);
        EXPECT_EQ(reply("test_tts", {{"apiKey", "spk"}, {"speaker", "v1"}, {"speechRate", 120}}),
                  c.reply);
    }
    // Each case sends the same arguments, so the first request stands for them. The speech rate of
    // 120 is sent as 100, its upper limit.
    auto reqs = fake.requests(Route::Tts);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(
        reqs[0].body,
        R"({"audio_config":{"enable_subtitle":true,"format":"mp3","sample_rate":24000,"speech_rate":100},)"
        R"("model":"seed-audio-1.0","references":[{"speaker":"v1"}],"text_prompt":"测试。"})");
    EXPECT_EQ(reqs[0].header("X-Api-Key"), "spk");
}

}  // namespace
}  // namespace qelvo
