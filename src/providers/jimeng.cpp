/*
 * Generates a picture in two network steps: a JSON POST whose reply names the picture by URL, then
 * a separate download. generate() checks its settings, sends what image_request_body() builds,
 * reads data[0].url and lets the downloaded bytes, not the reply, decide extension and mime type.
 * Failures of either step share the code in kFailures, and each step has its own 120-second limit,
 * so one call can take about twice that.
 */
#include "providers/jimeng.h"

#include <array>
#include <utility>

#include "error.h"
#include "providers/endpoints.h"
#include "providers/http.h"

namespace qelvo {
namespace {

constexpr std::chrono::seconds kTimeout{120};

const http::FailureTexts kFailures{"image_provider_error", "生图服务网络异常", "生图服务返回错误（",
                                   "生图服务网络异常"};

[[noreturn]] void network_failure() { throw AppError::make(kFailures.network, kFailures.code); }

// The picture behind the reply's URL: a plain GET of its own, carrying no key
// and no header of ours, following a few http/https redirects.
std::string download(const std::string& url) {
    http::Request get;
    get.method = "GET";
    get.url = url;
    get.timeout = kTimeout;
    get.follow_redirects = true;
    get.want_body = [](long status) { return status >= 200 && status <= 299; };
    http::Response r = http::perform(get);
    // A 2xx status alone is not enough: a transfer cut off midway still has one, and body_complete
    // keeps the partial picture from being returned.
    if (r.status < 200 || r.status > 299 || !r.body_complete) network_failure();
    return std::move(r.body);
}

}  // namespace

std::optional<std::string> aspect_to_size(std::string_view aspect_ratio) {
    static const std::array<std::pair<std::string_view, std::string_view>, 8> table = {{
        {"1:1", "2048x2048"},
        {"4:3", "2304x1728"},
        {"3:4", "1728x2304"},
        {"3:2", "2496x1664"},
        {"2:3", "1664x2496"},
        {"16:9", "2848x1600"},
        {"9:16", "1600x2848"},
        {"21:9", "3136x1344"},
    }};
    for (const auto& [ratio, size] : table)
        if (ratio == aspect_ratio) return std::string(size);
    return std::nullopt;
}

// For example "16:9" gives "2848x1600", "5:4" is not in the table and gives "1024x1024", and an
// absent ratio gives "2048x2048".
std::string image_size_for(const std::optional<std::string>& aspect_ratio) {
    return aspect_to_size(aspect_ratio.value_or("1:1")).value_or("1024x1024");
}

SniffedFormat sniff_image_format(std::string_view b) {
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return {"jpeg", "image/jpeg"};
    // Bytes 4 to 7 hold the RIFF length, which varies from file to file, so they are left out of
    // the comparison.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP")
        return {"webp", "image/webp"};
    return {"png", "image/png"};
}

std::string image_request_body(const std::string& model_id, const std::string& prompt,
                               const ImageGenParams& params) {
    json body = json::object();
    const auto& refs = params.reference_images;
    // One reference is sent as a plain string, several as an array in their given order; with none
    // the key is left out.
    if (refs.size() == 1) body["image"] = refs.front();
    if (refs.size() >= 2) body["image"] = refs;
    body["model"] = model_id;
    if (params.negative_prompt && !params.negative_prompt->empty())
        body["negative_prompt"] = *params.negative_prompt;
    body["prompt"] = prompt;
    body["response_format"] = "url";
    if (params.seed) body["seed"] = *params.seed;
    body["size"] = image_size_for(params.aspect_ratio);
    body["watermark"] = false;
    return dump(body);
}

GeneratedImage JimengProvider::generate(const std::string& prompt,
                                        const ImageGenParams& params) const {
    // A model that is present but empty still replaces model_id_, and so ends in the error below.
    const std::string model = params.model.value_or(model_id_);
    if (model.empty())
        throw AppError::make("未配置生图模型，请前往设置页填写", "model_not_configured");
    if (!http::is_header_safe(api_key_)) throw AppError::make(http::kArkKeyUnsafe, kFailures.code);
    // Comes from the same function as the size in the request body, so meta records the size asked
    // for, not one measured from the picture.
    const std::string size = image_size_for(params.aspect_ratio);

    json reply =
        http::exchange_json(http::json_post(service_bases().ark + "/images/generations",
                                            image_request_body(model, prompt, params),
                                            {{"Authorization", "Bearer " + api_key_}}, kTimeout),
                            kFailures);
    const json* item = http::first_element(http::member(reply, "data"));
    const json* url = item ? http::member(*item, "url") : nullptr;
    if (!url || !url->is_string()) network_failure();

    GeneratedImage image;
    image.bytes = download(url->get<std::string>());
    const SniffedFormat format = sniff_image_format(image.bytes);
    image.ext = format.ext;
    image.mime = format.mime;
    image.meta = {{"model", model}, {"provider", "ark"}, {"size", size}};
    return image;
}

}  // namespace qelvo
