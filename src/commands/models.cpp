// The settings page's connection tests. Both always reply {ok, message}: a
// failed test is a normal reply, never an AppError.
#include "commands/models.h"

#include <cstdio>

#include "commands/registry.h"
#include "providers/endpoints.h"
#include "providers/http.h"
#include "providers/tts.h"
#include "util/text.h"

namespace qelvo {
namespace {

// The one place that builds the reply, so success and failure have the same two keys and differ in
// the flag and the text.
ojson model_test_out(bool ok, const std::string& message) {
    ojson out = ojson::object();
    out["ok"] = ok;
    out["message"] = message;
    return out;
}
ojson ok_msg(const std::string& message) { return model_test_out(true, message); }
ojson err(const std::string& message) { return model_test_out(false, message); }

// What differs between the text and the image test. path is appended to the service's base
// address, success is the whole reply text on a pass, and fallback starts the text of a failure.
// The pointers refer to string literals, so the struct owns nothing.
struct ModelTest {
    std::chrono::seconds timeout;
    const char* path;
    const char* success;
    const char* fallback;
};

// Sends one test request; only a failing answer's body is read.
ojson run_model_test(const ModelTest& test, const std::string& key, json body) {
    // The key goes into the Authorization header as it stands, so one with characters a header
    // cannot carry is answered before a request is built.
    if (!http::is_header_safe(key)) return err(http::kArkKeyUnsafe);
    http::Request request = http::json_post(service_bases().ark + test.path, dump(body),
                                            {{"Authorization", "Bearer " + key}}, test.timeout);
    request.want_body = [](long status) { return status >= 400; };
    const http::Response r = http::perform(request);
    // Without a response head there is no status to judge, so this has to come before the
    // comparisons below.
    if (!r.has_head()) return err("网络异常，请检查网络后重试");
    if (r.status < 400) return ok_msg(test.success);
    // An empty, unreadable or cut-off body counts as null.
    json reply = r.body_complete ? json::parse(r.body, nullptr, false) : json(nullptr);
    if (reply.is_discarded()) reply = nullptr;
    return err(extract_err(static_cast<uint16_t>(r.status), reply, test.fallback));
}

Reply test_model(const Call& call) {
    const auto key = call.opt_text("providerKey");
    if (!key || key->empty()) return err("请先填写 ARK API Key");
    const std::string model(text::trim(call.text("modelId")));
    if (model.empty()) return err("请先填写该模型的 id");
    const std::string kind = call.text("kind");
    if (kind == "text") {
        // One token is the smallest answer that still proves the key and the model id work
        // together.
        json body = {{"max_tokens", 1},
                     {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                     {"model", model}};
        return run_model_test(
            {std::chrono::seconds(30), "/chat/completions", "文本模型可用", "文本模型调用失败"},
            *key, std::move(body));
    }
    if (kind == "image") {
        json body = {{"image_size", "1024x1024"},
                     {"model", model},
                     {"prompt", "a red apple"},
                     {"response_format", "url"},
                     {"watermark", false}};
        return run_model_test(
            {std::chrono::seconds(60), "/images/generations", "生图模型可用", "生图模型调用失败"},
            *key, std::move(body));
    }
    // Reached for any kind other than text and image, without a request. The key and model id are
    // checked first, so their messages take precedence over this one.
    return err("该类模型尚未接入，连通测试将在二期上线");
}

Reply test_tts(const Call& call) {
    const auto key = call.opt_text("apiKey");
    if (!key || key->empty()) return err("请先填写语音 X-Api-Key");
    TtsParams params;
    params.text = "测试。";
    params.format = "mp3";
    params.speaker = call.opt_text("speaker");
    params.speech_rate = call.opt_int("speechRate");
    try {
        // synthesize reports trouble by throwing an AppError; the catch below turns its message
        // into an ordinary failed reply.
        const TtsResult result = TtsProvider(*key).synthesize(params);
        // Room for any double the service may report (DBL_MAX has 309 digits).
        char seconds[400];
        // One decimal is shown, so a duration of 1.26 reads as 1.3s.
        std::snprintf(seconds, sizeof seconds, "%.1f", result.duration);
        return ok_msg(std::string("语音可用（测试合成 ") + seconds + "s）");
    } catch (const AppError& e) {
        return err(e.message);
    }
}

}  // namespace

std::vector<CommandSpec> model_commands() {
    using K = ArgKind;
    return {
        {"test_model",
         {{"kind", K::Text}, {"modelId", K::Text}, {"providerKey", K::OptText}},
         test_model},
        {"test_tts",
         {{"apiKey", K::OptText}, {"speaker", K::OptText}, {"speechRate", K::OptInt}},
         test_tts},
    };
}

std::string extract_err(uint16_t status, const json& body, const std::string& fallback) {
    std::string explanation;
    const json* error = http::member(body, "error");
    const json* nested = error ? http::member(*error, "message") : nullptr;
    const json* top = http::member(body, "message");
    // The nested message wins when it has text; an empty one gives way to the top-level message. A
    // body of {"error":{"message":""},"message":"quota"} therefore yields quota.
    if (nested && nested->is_string() && !nested->get_ref<const std::string&>().empty())
        explanation = *nested;
    else if (top && top->is_string())
        explanation = *top;
    std::string head = fallback + "（HTTP " + std::to_string(status) + "）";
    // A blank explanation adds nothing. With fallback F and status 401 the result is F（HTTP 401）,
    // and an explanation of bad key is appended directly after the closing bracket.
    if (text::is_blank(explanation)) return head;
    return head + explanation;
}

}  // namespace qelvo
