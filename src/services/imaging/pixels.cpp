// Pixels: the libvips start-up, conversion to 8-bit sRGB, canvases and
// compositing.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "services/imaging.h"
#include "services/imaging/vips_support.h"

namespace qelvo::imaging {

namespace detail {

using vips::VError;
using vips::VImage;

std::string vips_text(const VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // libvips prefixes several lines; keep them on one line for messages.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

void fail(const VError& e) { throw ImageError(vips_text(e)); }

void check_8bit(const Image& img, const char* what) {
    if (img.empty() || img.vips().format() != VIPS_FORMAT_UCHAR)
        throw ImageError(std::string(what) + ": expects an 8-bit image");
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

Image blank(uint32_t width, uint32_t height, int bands, VipsBandFormat format,
            VipsInterpretation interpretation) {
    VipsImage* out = vips_image_new_memory();
    vips_image_init_fields(out, static_cast<int>(width), static_cast<int>(height), bands, format,
                           VIPS_CODING_NONE, interpretation, 1.0, 1.0);
    if (vips_image_write_prepare(out)) {
        g_object_unref(out);
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " cannot be allocated");
    }
    return Image(VImage(out));
}

VipsInterpretation colour_of(int bands) {
    return bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
}

Image materialise(const VImage& x) {
    Image img = blank(static_cast<uint32_t>(x.width()), static_cast<uint32_t>(x.height()),
                      x.bands(), x.format(), x.interpretation());
    auto* base = reinterpret_cast<uint8_t*>(img.vips().get_image()->data);
    size_t row = VIPS_IMAGE_SIZEOF_LINE(img.vips().get_image());
    try {
        pull_rows(x, [&](VipsRegion* region, const VipsRect& r) {
            for (int j = 0; j < r.height; ++j)
                std::memcpy(base + (r.top + j) * row, VIPS_REGION_ADDR(region, 0, r.top + j), row);
        });
    } catch (const VError& e) {
        fail(e);
    }
    return img;
}

}  // namespace detail

using namespace detail;
using vips::VError;
using vips::VImage;

void ensure_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("qelvo")) throw ImageError("libvips failed to start");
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
    });
}

const uint8_t* Image::data() const {
    if (empty()) return nullptr;
    return static_cast<const uint8_t*>(vips_image_get_data(img_.get_image()));
}

uint8_t* Image::data() { return const_cast<uint8_t*>(std::as_const(*this).data()); }

Image to_rgb8(const Image& img) {
    try {
        return materialise(rgb8_lazy(img.vips()));
    } catch (const VError& e) {
        fail(e);
    }
}

Image to_rgba8(const Image& img) {
    try {
        return materialise(rgba8_lazy(img.vips()));
    } catch (const VError& e) {
        fail(e);
    }
}

Image solid(uint32_t width, uint32_t height, const std::vector<uint8_t>& colour) {
    ensure_started();
    if (width == 0 || height == 0) throw ImageError("canvas size must not be zero");
    if (colour.empty() || colour.size() > 4) throw ImageError("canvas needs 1 to 4 channels");
    int bands = static_cast<int>(colour.size());
    std::vector<uint8_t> row(static_cast<size_t>(width) * bands);
    for (size_t i = 0; i < row.size(); ++i) row[i] = colour[i % bands];
    Image img = blank(width, height, bands, VIPS_FORMAT_UCHAR, colour_of(bands));
    uint8_t* p = img.data();
    for (uint32_t y = 0; y < height; ++y) std::memcpy(p + y * row.size(), row.data(), row.size());
    return img;
}

Image from_pixels(const uint8_t* data, uint32_t width, uint32_t height, int bands) {
    ensure_started();
    if (width == 0 || height == 0) throw ImageError("image size must not be zero");
    size_t size = static_cast<size_t>(width) * height * bands;
    VipsImage* out = vips_image_new_from_memory_copy(
        data, size, static_cast<int>(width), static_cast<int>(height), bands, VIPS_FORMAT_UCHAR);
    if (!out)
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " cannot be allocated");
    out->Type = colour_of(bands);
    return Image(VImage(out));
}

namespace {

// The overlapping rectangle of src placed at (x, y) on dst.
struct Overlap {
    uint32_t sx, sy, dx, dy, w, h;
};

std::optional<Overlap> overlap(const Image& dst, const Image& src, int64_t x, int64_t y) {
    int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    int64_t x1 = std::min<int64_t>(x + src.width(), dst.width());
    int64_t y1 = std::min<int64_t>(y + src.height(), dst.height());
    if (x0 >= x1 || y0 >= y1) return std::nullopt;
    return Overlap{static_cast<uint32_t>(x0 - x),  static_cast<uint32_t>(y0 - y),
                   static_cast<uint32_t>(x0),      static_cast<uint32_t>(y0),
                   static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)};
}

}  // namespace

void paste(Image& dst, const Image& src, int64_t x, int64_t y) {
    check_8bit(dst, "paste");
    check_8bit(src, "paste");
    if (dst.bands() != src.bands()) throw ImageError("paste: channel counts differ");
    auto o = overlap(dst, src, x, y);
    if (!o) return;
    int b = dst.bands();
    uint8_t* d = dst.data();
    const uint8_t* s = src.data();
    for (uint32_t j = 0; j < o->h; ++j)
        std::memcpy(d + (o->dy + j) * dst.row_bytes() + static_cast<size_t>(o->dx) * b,
                    s + (o->sy + j) * src.row_bytes() + static_cast<size_t>(o->sx) * b,
                    static_cast<size_t>(o->w) * b);
}

void composite_over(Image& dst, const Image& src, int64_t x, int64_t y) {
    check_8bit(dst, "composite");
    check_8bit(src, "composite");
    if (src.bands() != 4 || (dst.bands() != 3 && dst.bands() != 4))
        throw ImageError("composite: needs an RGBA source over an RGB or RGBA canvas");
    auto o = overlap(dst, src, x, y);
    if (!o) return;
    int db = dst.bands();
    uint8_t* d = dst.data();
    const uint8_t* s = src.data();
    for (uint32_t j = 0; j < o->h; ++j) {
        uint8_t* dp = d + (o->dy + j) * dst.row_bytes() + static_cast<size_t>(o->dx) * db;
        const uint8_t* sp = s + (o->sy + j) * src.row_bytes() + static_cast<size_t>(o->sx) * 4;
        for (uint32_t i = 0; i < o->w; ++i, dp += db, sp += 4) {
            unsigned a = sp[3];
            for (int c = 0; c < 3; ++c)
                dp[c] = static_cast<uint8_t>((sp[c] * a + dp[c] * (255 - a) + 127) / 255);
            if (db == 4) dp[3] = static_cast<uint8_t>(a + (dp[3] * (255 - a) + 127) / 255);
        }
    }
}

}  // namespace qelvo::imaging
