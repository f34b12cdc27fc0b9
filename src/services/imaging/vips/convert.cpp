// The libvips start-up, conversion to 8-bit sRGB and memory images.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "services/imaging/vips/vips_support.h"

namespace qelvo::imaging::detail {

using vips::VError;
using vips::VImage;

std::string vips_text(const VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // libvips prefixes several lines; keep them on one line for messages.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

bool start_vips() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        if (VIPS_INIT("qelvo")) return;
        // Cached operations would keep decoded images alive between calls
        // and let two callers share (and draw into) one result.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        // Pixels are pulled on the caller's thread (pull_rows, resample);
        // libvips' own thread pools would only add threads and enlarge the
        // line caches of sequential loaders, which scale with them.
        vips_concurrency_set(1);
        // Decoders warn on stderr about damaged files; the failure itself
        // reaches the caller as an error, so the chatter is dropped.
        g_log_set_handler(
            "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        started = true;
    });
    return started;
}

VImage srgb8(VImage x) {
    if (x.interpretation() != VIPS_INTERPRETATION_sRGB || x.format() != VIPS_FORMAT_UCHAR) {
        try {
            x = x.colourspace(VIPS_INTERPRETATION_sRGB);
        } catch (const VError&) {
            // An interpretation libvips cannot convert from: take the
            // channels as they are.
        }
    }
    if (x.format() != VIPS_FORMAT_UCHAR) {
        bool wide = x.format() == VIPS_FORMAT_USHORT || x.format() == VIPS_FORMAT_SHORT;
        x = x.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", wide));
    }
    if (x.bands() < 3) {
        VImage grey = x.extract_band(0);
        std::vector<VImage> parts{grey, grey};
        if (x.bands() == 2) parts.push_back(x.extract_band(1));
        x = grey.bandjoin(parts);
    }
    return x;
}

VImage rgb8_lazy(const VImage& in) {
    VImage x = srgb8(in);
    return x.bands() == 3 ? x : x.extract_band(0, VImage::option()->set("n", 3));
}

VImage rgba8_lazy(const VImage& in) {
    VImage x = srgb8(in);
    if (x.bands() == 3) return x.bandjoin_const({255});
    return x.bands() == 4 ? x : x.extract_band(0, VImage::option()->set("n", 4));
}

VImage blank(uint32_t width, uint32_t height, int bands, VipsBandFormat format,
             VipsInterpretation interpretation) {
    VipsImage* out = vips_image_new_memory();
    vips_image_init_fields(out, static_cast<int>(width), static_cast<int>(height), bands, format,
                           VIPS_CODING_NONE, interpretation, 1.0, 1.0);
    if (vips_image_write_prepare(out)) {
        g_object_unref(out);
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " cannot be allocated");
    }
    return VImage(out);
}

VipsInterpretation colour_of(int bands) {
    return bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
}

VImage materialise(const VImage& x) {
    VImage img = blank(static_cast<uint32_t>(x.width()), static_cast<uint32_t>(x.height()),
                       x.bands(), x.format(), x.interpretation());
    auto* base = reinterpret_cast<uint8_t*>(img.get_image()->data);
    size_t row = VIPS_IMAGE_SIZEOF_LINE(img.get_image());
    pull_rows(x, [&](VipsRegion* region, const VipsRect& r) {
        for (int j = 0; j < r.height; ++j)
            std::memcpy(base + (r.top + j) * row, VIPS_REGION_ADDR(region, 0, r.top + j), row);
    });
    return img;
}

VImage from_pixels(const uint8_t* data, uint32_t width, uint32_t height, int bands) {
    size_t size = static_cast<size_t>(width) * height * bands;
    VipsImage* out = vips_image_new_from_memory_copy(
        data, size, static_cast<int>(width), static_cast<int>(height), bands, VIPS_FORMAT_UCHAR);
    if (!out)
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " cannot be allocated");
    out->Type = colour_of(bands);
    return VImage(out);
}

}  // namespace qelvo::imaging::detail
