#pragma once
// The image client of the model API: one POST to "<ark base>/images/generations",
// then a plain GET of the returned picture URL, whose bytes are sniffed.

#include <optional>
#include <string>
#include <string_view>

#include "providers/base.h"

namespace qelvo {

// The pixel size of an aspect ratio, compared byte for byte; none for a ratio
// outside the table.
std::optional<std::string> aspect_to_size(std::string_view aspect_ratio);

// The size both image providers use: the table's entry for the ratio ("1:1"
// when absent), else "1024x1024".
std::string image_size_for(const std::optional<std::string>& aspect_ratio);

struct SniffedFormat {
    const char* ext;   // "jpeg", "webp" or "png"
    const char* mime;  // "image/jpeg", "image/webp" or "image/png"
};

// JPEG by FF D8 FF, WebP by "RIFF"…"WEBP"; everything else counts as PNG.
SniffedFormat sniff_image_format(std::string_view bytes);

class JimengProvider {
public:
    JimengProvider(std::string api_key, std::string model_id)
        : api_key_(std::move(api_key)), model_id_(std::move(model_id)) {}

    // Throws AppError: model_not_configured "未配置生图模型，请前往设置页填写";
    // image_provider_error "生图服务网络异常" / "生图服务返回错误（<status>）".
    GeneratedImage generate(const std::string& prompt, const ImageGenParams& params) const;

private:
    std::string api_key_;
    std::string model_id_;
};

static_assert(ImageProvider<JimengProvider>);

// The request body, compact with sorted keys (exposed for the tests).
std::string image_request_body(const std::string& model_id, const std::string& prompt,
                               const ImageGenParams& params);

}  // namespace qelvo
