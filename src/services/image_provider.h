#pragma once
// The one entry for every generated picture (shots, portraits, style
// previews): the per-call choice between the model API and the placeholder.

#include <optional>
#include <string>
#include <variant>

#include "providers/base.h"
#include "providers/jimeng.h"
#include "providers/mock.h"

namespace qelvo {

// The closed set of image providers, built for one call.
class ImageProviderImpl {
public:
    // The placeholder when the key or the model id is absent or "" (neither is
    // trimmed), else the model API with both.
    static ImageProviderImpl choose(const std::optional<std::string>& api_key,
                                    const std::optional<std::string>& image_model_id);

    GeneratedImage generate(const std::string& prompt, const ImageGenParams& params) const {
        return std::visit([&](const auto& p) { return p.generate(prompt, params); }, member_);
    }
    bool is_placeholder() const { return std::holds_alternative<MockImageProvider>(member_); }

private:
    explicit ImageProviderImpl(std::variant<JimengProvider, MockImageProvider> m)
        : member_(std::move(m)) {}
    std::variant<JimengProvider, MockImageProvider> member_;
};

// Throws AppError (image_provider_error, model_not_configured) from the model
// API; the placeholder never fails. Nothing is stored.
GeneratedImage generate_image(const std::optional<std::string>& api_key,
                              const std::optional<std::string>& image_model_id,
                              const std::string& prompt, const ImageGenParams& params);

}  // namespace qelvo
