/*
 * Sends a conversation as one blocking JSON POST and digs the answer text out of the reply.
 * complete() first settles what it can check locally, so a missing model id or unusable key costs
 * no network traffic, then hands the output of chat_request_body() to http::exchange_json.
 * Transport, status and parse failures are thrown in there with the texts of kFailures; a reply of
 * the wrong shape is thrown here with the network text.
 */
#include "providers/ark_llm.h"

#include "error.h"
#include "providers/endpoints.h"
#include "providers/http.h"

namespace qelvo {
namespace {

constexpr std::chrono::seconds kTimeout{120};

const http::FailureTexts kFailures{"llm_provider_error", "LLM 服务网络异常", "LLM 服务返回错误（",
                                   "LLM 服务网络异常"};

}  // namespace

std::string chat_request_body(const std::vector<Message>& messages, const LlmOptions& options,
                              const std::string& model_id) {
    json turns = json::array();
    for (const Message& m : messages) turns.push_back({{"role", m.role}, {"content", m.content}});
    json body = {
        {"messages", std::move(turns)},
        {"model", model_id},
        {"response_format", {{"type", options.plain_text ? "text" : "json_object"}}},
        {"temperature", options.temperature.value_or(0.6)},
    };
    return dump(body);
}

std::string ArkLlmProvider::complete(const std::vector<Message>& messages,
                                     const LlmOptions& options, const std::string& api_key,
                                     const std::optional<std::string>& model_id) const {
    if (!model_id || model_id->empty())
        throw AppError::make("未配置文本模型，请前往设置页填写", "model_not_configured");
    if (api_key.empty())
        throw AppError::make("未配置方舟 API Key，请前往设置页填写", "model_not_configured");
    // perform() does not send such a header and returns no head, which would read as a network
    // failure; checking here names the key as the cause.
    if (!http::is_header_safe(api_key)) throw AppError::make(http::kArkKeyUnsafe, kFailures.code);

    json reply =
        http::exchange_json(http::json_post(service_bases().ark + "/chat/completions",
                                            chat_request_body(messages, options, *model_id),
                                            {{"Authorization", "Bearer " + api_key}}, kTimeout),
                            kFailures);

    // Each lookup passes null on when a level is absent or of another type, so {"choices":[]}
    // reaches the throw below instead of being indexed.
    const json* choice = http::first_element(http::member(reply, "choices"));
    const json* message = choice ? http::member(*choice, "message") : nullptr;
    const json* content = message ? http::member(*message, "content") : nullptr;
    if (!content || !content->is_string()) throw AppError::make(kFailures.network, kFailures.code);
    return content->get<std::string>();
}

}  // namespace qelvo
