/*
 * Builds a provider from the credentials passed in, uses it for one picture and drops it, so
 * nothing is kept between calls.
 */
#include "services/image_provider.h"

namespace qelvo {

ImageProviderImpl ImageProviderImpl::choose(const std::optional<std::string>& api_key,
                                            const std::optional<std::string>& image_model_id) {
    // Presence is tested before emptiness, because `->` on an absent optional is undefined
    // behaviour.
    if (!api_key || api_key->empty() || !image_model_id || image_model_id->empty())
        return ImageProviderImpl(MockImageProvider{});
    return ImageProviderImpl(JimengProvider(*api_key, *image_model_id));
}

GeneratedImage generate_image(const std::optional<std::string>& api_key,
                              const std::optional<std::string>& image_model_id,
                              const std::string& prompt, const ImageGenParams& params) {
    return ImageProviderImpl::choose(api_key, image_model_id).generate(prompt, params);
}

}  // namespace qelvo
