// The chat and image clients against the fake services over real HTTP.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "fakes/fake_services.h"
#include "providers/ark_llm.h"
#include "providers/endpoints.h"
#include "providers/http.h"
#include "providers/jimeng.h"
#include "providers/tts.h"
#include "services/image_provider.h"

namespace qelvo {
namespace {

using fakes::Answer;
using fakes::FakeServices;
using fakes::Route;

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { fake.use_for_studio(); }
    void TearDown() override { http::set_timeout_scale(1.0); }

    FakeServices fake;
};

// Turns a thrown AppError into a value, so message and code can be compared afterwards. When the
// call returns normally, the test is marked as failed but goes on with an empty AppError, because
// ADD_FAILURE does not stop it. An exception of another type passes through.
AppError error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AppError& e) {
        return e;
    }
    ADD_FAILURE() << "no AppError";
    return {};
}

// ---- chat -------------------------------------------------------------------

TEST_F(ClientTest, ChatSendsSortedCompactBodyAndReturnsAnswerUntrimmed) {
    fake.enqueue(Route::Chat, FakeServices::chat_reply("  分镜\n"));
    // Built role-first: the wire has content before role, whatever the order here.
    std::vector<Message> messages = {{"system", "你是\"编剧\""}, {"user", "脚本"}};
    std::string answer = ArkLlmProvider().complete(messages, {}, "k-1", std::string("m-1"));
    EXPECT_EQ(answer, "  分镜\n");

    auto reqs = fake.requests(Route::Chat);
    // Fatal on purpose: reqs[0] is read next and must exist.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v3/chat/completions");
    // Compared byte for byte: keys are in alphabetical order at each level, there are no spaces,
    // Chinese stays as UTF-8 and inner quotes are escaped. The empty options passed above appear
    // as temperature 0.6 and response format json_object.
    EXPECT_EQ(
        reqs[0].body,
        R"({"messages":[{"content":"你是\"编剧\"","role":"system"},{"content":"脚本","role":"user"}],)"
        R"("model":"m-1","response_format":{"type":"json_object"},"temperature":0.6})");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k-1");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // With an Expect header a client may hold back the body until the server sends an interim
    // reply, so its absence is part of the contract.
    EXPECT_FALSE(reqs[0].has_header("Expect"));

    // The second field switches the response format from json_object to text.
    LlmOptions plain{0.75, true};
    LlmProviderImpl().complete({{"user", "x"}}, plain, "k", std::string("m"));
    // Index 1, because the fake still holds the first request of this test; there was no reset in
    // between.
    EXPECT_EQ(fake.requests(Route::Chat)[1].body,
              R"({"messages":[{"content":"x","role":"user"}],"model":"m",)"
              R"("response_format":{"type":"text"},"temperature":0.75})");
}

TEST_F(ClientTest, ChatWithoutModelOrKeySendsNothing) {
    struct Case {
        std::optional<std::string> model;
        std::string key;
        std::string message;
    };
    // A missing model and an empty one give the same result. The first row lacks both values and
    // gets the model message, which fixes the order of the two checks.
    const std::vector<Case> cases = {
        {std::nullopt, "", "未配置文本模型，请前往设置页填写"},  // the model is checked first
        {"", "k", "未配置文本模型，请前往设置页填写"},
        {"m", "", "未配置方舟 API Key，请前往设置页填写"},
    };
    for (const auto& c : cases) {
        AppError e = error_of([&] {
            ArkLlmProvider().complete({{"user", "x"}}, {}, c.key, c.model);
        });
        EXPECT_EQ(e.message, c.message);
        // Both causes share one code, so only the message tells the user which setting to fill in.
        EXPECT_EQ(e.code, "model_not_configured");
    }
    EXPECT_EQ(fake.count(Route::Chat), 0u);
    // Neither value is trimmed: a key of blanks is a key.
    ArkLlmProvider().complete({{"user", "x"}}, {}, "   ", std::string(" "));
    EXPECT_EQ(fake.count(Route::Chat), 1u);
}

TEST_F(ClientTest, ChatTakesAnyStatusBelow400AndFollowsNoRedirect) {
    // A 3xx is the answer itself: its JSON body is read, the Location ignored.
    Answer moved = FakeServices::chat_reply("moved body");
    // The body stays a valid chat reply and only status and headers change, so "moved body" can
    // come from nowhere but the 302 itself.
    moved.status = 302;
    moved.headers = {{"Location", fake.file_url("elsewhere")}};
    fake.enqueue(Route::Chat, moved);
    EXPECT_EQ(ArkLlmProvider().complete({{"user", "x"}}, {}, "k", std::string("m")), "moved body");
    // Counts requests on all routes, so a followed Location would show up as a second one.
    EXPECT_EQ(fake.requests().size(), 1u);
}

// ---- failure classes, one table per client ---------------------------------------

struct FailureCase {
    // Labels the case in failure output, but the loop also compares it with "timed out" to pick
    // the timeout scale. Renaming such a row would leave the limit at full length, longer than the
    // 20 s delay, and the expected time-out would not happen.
    const char* what;
    // A function rather than a ready Answer, because some cases need the running fake: they build
    // a file URL from it or queue a second answer for the download.
    std::function<Answer(FakeServices&)> answer;
    std::string message;
};

// One client with the call that triggers it. The code is the same for all of a client's failures
// here; only the message varies from case to case.
struct ClientUnderTest {
    const char* name;
    Route route;
    std::function<void()> call;
    std::string code;
    std::vector<FailureCase> cases;
};

Answer with_status(int status, std::string body) {
    return {.status = status, .body = std::move(body)};
}

TEST_F(ClientTest, EveryFailureClassGivesItsMessageAndCode) {
    // One download case captures this by reference, so it must be declared before the table and
    // outlive it.
    const std::string png = FakeServices::png_bytes(4, 4);
    // For chat and images, an error status is named in the message, while a lost connection, a
    // time-out or an unusable body all give the general network message. Speech tells more apart:
    // unreadable JSON, a non-zero business code, missing audio and bad base64 each have their own
    // text, and a cut body counts as unreadable JSON. Its 401 row carries code 0 in the body, so
    // the HTTP status has to win over the business code.
    std::vector<ClientUnderTest> clients = {
        {"chat",
         Route::Chat,
         [] {
             ArkLlmProvider().complete({{"user", "x"}}, {}, "k", std::string("m"));
         },
         "llm_provider_error",
         {
             {"dropped", [](auto&) { return Answer{.drop = true}; }, "LLM 服务网络异常"},
             {"timed out", [](auto&) { return Answer{.delay = std::chrono::seconds(20)}; },
              "LLM 服务网络异常"},
             {"401", [](auto&) { return with_status(401, R"({"error":{"message":"bad key"}})"); },
              "LLM 服务返回错误（401）"},
             {"503", [](auto&) { return with_status(503, "oops"); }, "LLM 服务返回错误（503）"},
             {"not JSON", [](auto&) { return with_status(200, "<html>"); }, "LLM 服务网络异常"},
             {"cut body",
              [](auto&) { return Answer{.body = R"({"choices":[]})", .cut_body = true}; },
              "LLM 服务网络异常"},
             {"no choices", [](auto&) { return with_status(200, R"({"choices":[]})"); },
              "LLM 服务网络异常"},
             {"content null",
              [](auto&) {
                  // Content that is not a string is refused, not converted: null does not become
                  // an empty answer, and 7 does not become "7".
                  return with_status(200, R"({"choices":[{"message":{"content":null}}]})");
              },
              "LLM 服务网络异常"},
             {"content number",
              [](auto&) { return with_status(200, R"({"choices":[{"message":{"content":7}}]})"); },
              "LLM 服务网络异常"},
         }},
        {"image",
         Route::Images,
         [] { JimengProvider("k", "img").generate("p", {}); },
         "image_provider_error",
         {
             {"dropped", [](auto&) { return Answer{.drop = true}; }, "生图服务网络异常"},
             {"timed out", [](auto&) { return Answer{.delay = std::chrono::seconds(20)}; },
              "生图服务网络异常"},
             {"401", [](auto&) { return with_status(401, "{}"); }, "生图服务返回错误（401）"},
             {"not JSON", [](auto&) { return with_status(200, "nope"); }, "生图服务网络异常"},
             {"cut body", [](auto&) { return Answer{.body = R"({"data":[]})", .cut_body = true}; },
              "生图服务网络异常"},
             {"empty data", [](auto&) { return with_status(200, R"({"data":[]})"); },
              "生图服务网络异常"},
             {"url null", [](auto&) { return with_status(200, R"({"data":[{"url":null}]})"); },
              "生图服务网络异常"},
             {"download 403",
              [](FakeServices& f) {
                  // Generating an image takes two requests, the images call and then a GET of the
                  // returned URL. Here the first succeeds, so the failure belongs to the download,
                  // whose 403 is not named in the message, unlike the 401 of the images call.
                  f.enqueue(Route::Download, with_status(403, "denied"));
                  return FakeServices::image_reply(f.file_url("x.png"));
              },
              "生图服务网络异常"},
             {"download dropped",
              [](FakeServices& f) {
                  f.enqueue(Route::Download, Answer{.drop = true});
                  return FakeServices::image_reply(f.file_url("x.png"));
              },
              "生图服务网络异常"},
             {"download cut",
              [&](FakeServices& f) {
                  // The bytes are those of a real PNG, yet a transfer that breaks off must fail as
                  // a whole instead of giving back a partial picture.
                  f.enqueue(Route::Download,
                            Answer{.body = png, .content_type = "image/png", .cut_body = true});
                  return FakeServices::image_reply(f.file_url("x.png"));
              },
              "生图服务网络异常"},
             {"download not http",
              [](auto&) { return FakeServices::image_reply("file:///etc/hostname"); },
              "生图服务网络异常"},
             {"download unparsable", [](auto&) { return FakeServices::image_reply("::nope::"); },
              "生图服务网络异常"},
             {"redirect to file",
              [](FakeServices& f) {
                  // The first address is plain http and passes, so the limit on schemes has to
                  // hold for the redirect target too, not just for the URL in the reply.
                  f.enqueue(
                      Route::Download,
                      Answer{.status = 302, .headers = {{"Location", "file:///etc/hostname"}}});
                  return FakeServices::image_reply(f.file_url("x.png"));
              },
              "生图服务网络异常"},
         }},
        {"speech",
         Route::Tts,
         [] { TtsProvider("k").synthesize({.text = "你好。"}); },
         "tts_provider_error",
         {
             {"dropped", [](auto&) { return Answer{.drop = true}; }, "语音服务网络异常"},
             {"timed out", [](auto&) { return Answer{.delay = std::chrono::seconds(20)}; },
              "语音服务网络异常"},
             {"401", [](auto&) { return with_status(401, R"({"code":0})"); },
              "语音服务返回错误（401）"},
             {"not JSON", [](auto&) { return with_status(200, "<html>"); }, "语音服务返回解析失败"},
             {"cut body", [](auto&) { return Answer{.body = R"({"code":0})", .cut_body = true}; },
              "语音服务返回解析失败"},
             {"business code", [](auto&) { return with_status(200, R"({"code":7,"audio":""})"); },
              "语音服务业务错误（code 7）"},
             {"negative code", [](auto&) { return with_status(200, R"({"code":-3})"); },
              "语音服务业务错误（code -3）"},
             {"no audio", [](auto&) { return with_status(200, R"({"code":0})"); },
              "语音服务未返回音频"},
             {"audio number", [](auto&) { return with_status(200, R"({"audio":12})"); },
              "语音服务未返回音频"},
             {"bad base64", [](auto&) { return with_status(200, R"({"audio":"AAA"})"); },
              "音频 base64 解码失败"},
         }},
    };

    for (auto& client : clients) {
        for (auto& c : client.cases) {
            // Only for the time-outs do they shrink 1000-fold (120 s -> 120 ms);
            // the delayed answers wait 20 s and are cut short when the fake stops.
            http::set_timeout_scale(std::string(c.what) == "timed out" ? 0.001 : 1.0);
            // Clears the recorded requests, so the wait at the end of the loop sees only this
            // case. It comes before c.answer, which may already queue a download answer.
            fake.reset();
            fake.enqueue(client.route, c.answer(fake));
            AppError e = error_of(client.call);
            EXPECT_EQ(e.message, c.message) << client.name << ": " << c.what;
            EXPECT_EQ(e.code, client.code) << client.name << ": " << c.what;
            // A request the client gave up on may reach the fake late on a
            // busy machine; it must take its own answer, not the next case's.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Usually the request is already recorded and the loop ends at once. The 10 s limit
            // only keeps a lost request from hanging the run; reaching it is not a failure in
            // itself.
            while (fake.requests().empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

TEST_F(ClientTest, NoServiceListeningIsANetworkFailure) {
    int closed_port;
    {
        // Lives only for this block: its port number is kept, and once it is destroyed nothing
        // listens there, so connecting fails before any HTTP is exchanged.
        FakeServices gone;
        closed_port = gone.port();
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(closed_port);
    // Replaces the addresses from SetUp with the closed port for all three clients; the next
    // test's SetUp sets them again.
    set_service_bases({origin + "/api/v3", origin});
    EXPECT_EQ(error_of([] {
                  ArkLlmProvider().complete({{"user", "x"}}, {}, "k", std::string("m"));
              }).message,
              "LLM 服务网络异常");
    EXPECT_EQ(error_of([] { JimengProvider("k", "m").generate("p", {}); }).message,
              "生图服务网络异常");
    EXPECT_EQ(error_of([] { TtsProvider("k").synthesize({.text = "x"}); }).message,
              "语音服务网络异常");
}

// A key pasted with a line break would otherwise become a header of its own.
TEST_F(ClientTest, KeysWithControlCharactersAreRefusedBeforeAnyRequest) {
    // Covers a trailing line feed, a CRLF with a header after it, a tab, DEL, NUL and ESC. The NUL
    // key needs its explicit length of 3: built from the literal alone it would end at the NUL and
    // become the acceptable key "k".
    const std::vector<std::string> keys = {"k\n",   "k\r\nX-Injected: 1",   "\tk",
                                           "k\x7f", std::string("k\0x", 3), "k\x1b[0m"};
    const std::string ark = "方舟 API Key 含有换行或其他控制字符，请前往设置页重新填写";
    const std::string tts = "语音 X-Api-Key 含有换行或其他控制字符，请前往设置页重新填写";
    for (const std::string& key : keys) {
        AppError chat = error_of([&] {
            ArkLlmProvider().complete({{"user", "x"}}, {}, key, std::string("m"));
        });
        EXPECT_EQ(chat.message, ark);
        EXPECT_EQ(chat.code, "llm_provider_error");
        // Goes through generate_image to show that a malformed key is still a key: it must raise
        // an error, not fall back to the placeholder picture.
        AppError image = error_of([&] { generate_image(key, std::string("img"), "p", {}); });
        EXPECT_EQ(image.message, ark);
        EXPECT_EQ(image.code, "image_provider_error");
        AppError speech = error_of([&] { TtsProvider(key).synthesize({.text = "你好"}); });
        EXPECT_EQ(speech.message, tts);
        EXPECT_EQ(speech.code, "tts_provider_error");
    }
    EXPECT_TRUE(fake.requests().empty());

    // Below the clients, the HTTP layer itself never sends such a header.
    http::Response r = http::perform(http::json_post(fake.ark_base() + "/chat/completions", "{}",
                                                     {{"Authorization", "Bearer k\r\nX: 1"}},
                                                     std::chrono::seconds(5)));
    // The HTTP layer reports the refusal through a response without a head instead of throwing.
    EXPECT_FALSE(r.has_head());
    EXPECT_TRUE(fake.requests().empty());
    // Full-width and other non-ASCII text is not a control character.
    fake.enqueue(Route::Chat, FakeServices::chat_reply("ok"));
    // In UTF-8 these characters consist of bytes from 0x80 up. A check comparing signed chars with
    // 0x20 would see negative numbers and refuse them.
    EXPECT_EQ(ArkLlmProvider().complete({{"user", "x"}}, {}, "k\u3000é", std::string("m")), "ok");
}

// ---- images -----------------------------------------------------------------

TEST_F(ClientTest, ImageBodyHasOnlyTheKeysThatApplyInSortedOrder) {
    struct Case {
        ImageGenParams params;
        std::string body;
    };
    const std::string a = "data:image/png;base64,QUFB", b = "data:image/jpeg;base64,QkJC";
    // Optional keys appear only when set, and an empty negative prompt counts as unset. One
    // reference image is sent as a plain string, two as an array. The reference strength of 0.8
    // does not reach the body at all. In the last row the model in the parameters, img-2, wins
    // over the img-1 argument, and the blank after 16:9 makes the ratio unknown, giving 1024x1024.
    const std::vector<Case> cases = {
        {{},
         R"({"model":"img-1","prompt":"猫 & \"狗\"","response_format":"url","size":"2048x2048","watermark":false})"},
        {{.seed = -7,
          .ref_strength = 0.8,
          .reference_images = {a},
          .aspect_ratio = "16:9",
          .negative_prompt = "blurry"},
         R"({"image":")" + a +
             R"(","model":"img-1","negative_prompt":"blurry","prompt":"猫 & \"狗\"",)"
             R"("response_format":"url","seed":-7,"size":"2848x1600","watermark":false})"},
        {{.reference_images = {a, b}, .aspect_ratio = "9:16", .negative_prompt = ""},
         R"({"image":[")" + a + R"(",")" + b +
             R"("],"model":"img-1","prompt":"猫 & \"狗\"",)"
             R"("response_format":"url","size":"1600x2848","watermark":false})"},
        {{.aspect_ratio = "16:9 ", .model = "img-2"},
         R"({"model":"img-2","prompt":"猫 & \"狗\"","response_format":"url","size":"1024x1024","watermark":false})"},
    };
    for (const auto& c : cases) {
        fake.reset();
        GeneratedImage image =
            generate_image(std::string("key"), std::string("img-1"), "猫 & \"狗\"", c.params);
        auto reqs = fake.requests(Route::Images);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].body, c.body);
        EXPECT_EQ(reqs[0].header("Authorization"), "Bearer key");
        EXPECT_EQ(reqs[0].path, "/api/v3/images/generations");
        // Compares the whole object, so an extra key would fail too. The size is taken from the
        // expected body, which ties the metadata to what was sent.
        EXPECT_EQ(image.meta, (json{{"model", c.params.model.value_or("img-1")},
                                    {"provider", "ark"},
                                    {"size", json::parse(c.body)["size"]}}));
    }
}

TEST_F(ClientTest, AspectRatiosMapByExactBytes) {
    // No ratio and an empty ratio differ: the first gives 2048x2048, the second is an unknown
    // ratio and gives 1024x1024. Nothing is trimmed or normalised, so "16:9" gives 2848x1600 but
    // "16:9 " falls back. The full-width literal is split in two because a hex escape takes all
    // hex digits that follow and would swallow the final 9.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "2048x2048"},
        {"1:1", "2048x2048"},
        {"4:3", "2304x1728"},
        {"3:4", "1728x2304"},
        {"3:2", "2496x1664"},
        {"2:3", "1664x2496"},
        {"16:9", "2848x1600"},
        {"9:16", "1600x2848"},
        {"21:9", "3136x1344"},
        {"16:9 ", "1024x1024"},
        {"16\xEF\xBC\x9A"
         "9",
         "1024x1024"},  // full-width colon
        {"5:4", "1024x1024"},
        {"", "1024x1024"},
    };
    for (const auto& [ratio, size] : cases)
        EXPECT_EQ(image_size_for(ratio), size) << ratio.value_or("(none)");
}

TEST_F(ClientTest, DownloadIsAPlainGetWithoutTheKeyAndItsBytesAreSniffed) {
    const std::string png = FakeServices::png_bytes(8, 6);
    fake.set_image(png);
    GeneratedImage image = JimengProvider("secret-key", "img").generate("p", {});
    EXPECT_EQ(image.bytes, png);
    EXPECT_EQ(image.ext, "png");
    EXPECT_EQ(image.mime, "image/png");

    auto downloads = fake.requests(Route::Download);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].method, "GET");
    EXPECT_EQ(downloads[0].path, "/files/image-1.png");
    EXPECT_FALSE(downloads[0].has_header("Authorization"));
    EXPECT_FALSE(downloads[0].has_header("Content-Type"));
    // Looks through all header values, since the key could also travel under a name other than
    // Authorization.
    for (const auto& [name, value] : downloads[0].headers)
        EXPECT_EQ(value.find("secret-key"), std::string::npos) << name;

    // A redirect on the download is followed (the key still stays home).
    fake.reset();
    fake.enqueue(Route::Images, FakeServices::image_reply(fake.file_url("first")));
    // Download answers are used in order: this 302 meets the request for "first", the JPEG below
    // the one for "second". The HTML body must not end up as the image.
    fake.enqueue(Route::Download, Answer{.status = 302,
                                         .body = "<p>Found</p>",
                                         .content_type = "text/html",
                                         .headers = {{"Location", fake.file_url("second")}}});
    // Only the signature is genuine; the filler after it shows that sniffing does not decode the
    // picture.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest";
    fake.enqueue(Route::Download, Answer{.body = jpeg, .content_type = "image/jpeg"});
    image = JimengProvider("secret-key", "img").generate("p", {});
    EXPECT_EQ(image.bytes, jpeg);
    EXPECT_EQ(image.ext, "jpeg");
    downloads = fake.requests(Route::Download);
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[1].path, "/files/second");
    EXPECT_FALSE(downloads[1].has_header("Authorization"));
}

TEST(ImageSniffing, LeadingSignatureDecides) {
    struct Case {
        std::string bytes;
        std::string ext, mime;
    };
    // PNG is also the fallback, so a GIF, empty input and a JPEG signature cut to two bytes all
    // come out as png. WebP needs RIFF at the start and WEBP at offset 8, which is why the WAVE
    // row is not webp. Lengths are explicit because several rows contain NUL bytes that would
    // otherwise end the string early.
    const std::vector<Case> cases = {
        {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "jpeg", "image/jpeg"},
        {std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16), "webp", "image/webp"},
        {std::string("\x89PNG\r\n\x1a\n", 8), "png", "image/png"},
        {"GIF89a", "png", "image/png"},
        {"", "png", "image/png"},
        {std::string("\xFF\xD8", 2), "png", "image/png"},
        {std::string("RIFF\x24\x00\x00\x00WAVE", 12), "png", "image/png"},
    };
    for (const auto& c : cases) {
        SniffedFormat f = sniff_image_format(c.bytes);
        // Prints the length to identify the row, as the bytes themselves are not readable.
        EXPECT_EQ(f.ext, c.ext) << c.bytes.size();
        EXPECT_EQ(f.mime, c.mime);
    }
}

TEST_F(ClientTest, PlaceholderIsChosenWithoutKeyOrModelAndSendsNothing) {
    using O = std::optional<std::string>;
    // Either value missing is enough, and empty counts as missing. Unlike chat, which throws in
    // this situation, images still return a result.
    const std::vector<std::pair<O, O>> cases = {
        {std::nullopt, "img"},        {"", "img"}, {"key", std::nullopt}, {"key", ""},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [key, model] : cases) {
        GeneratedImage image = generate_image(key, model, "prompt", {});
        EXPECT_EQ(image.ext, "svg");
        EXPECT_EQ(image.mime, "image/svg+xml");
        EXPECT_EQ(image.meta["provider"], "mock");
    }
    EXPECT_TRUE(fake.requests().empty());
    // Blanks are not trimmed, the same rule as for chat, so a key and model of one space each
    // select the real provider. Only the choice is tested here; nothing is generated.
    EXPECT_FALSE(ImageProviderImpl::choose(std::string(" "), std::string(" ")).is_placeholder());
}

}  // namespace
}  // namespace qelvo
