#pragma once
// The chat client of the model API: one POST to "<ark base>/chat/completions"
// per call, the answer text of the first choice returned untrimmed.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "providers/base.h"

namespace qelvo {

class ArkLlmProvider {
public:
    // Throws AppError: model_not_configured without model id (checked first) or
    // key; llm_provider_error "LLM 服务网络异常" / "LLM 服务返回错误（<status>）".
    std::string complete(const std::vector<Message>& messages, const LlmOptions& options,
                         const std::string& api_key,
                         const std::optional<std::string>& model_id) const;
};

static_assert(LlmProvider<ArkLlmProvider>);

// The closed set of chat providers; callers build one where they need it.
class LlmProviderImpl {
public:
    LlmProviderImpl() : member_(ArkLlmProvider{}) {}

    std::string complete(const std::vector<Message>& messages, const LlmOptions& options,
                         const std::string& api_key,
                         const std::optional<std::string>& model_id) const {
        return std::visit(
            [&](const auto& p) { return p.complete(messages, options, api_key, model_id); },
            member_);
    }

private:
    std::variant<ArkLlmProvider> member_;
};

// The request body, compact with sorted keys (exposed for the tests).
std::string chat_request_body(const std::vector<Message>& messages, const LlmOptions& options,
                              const std::string& model_id);

}  // namespace qelvo
