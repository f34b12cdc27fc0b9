// Pixels: canvases and compositing on 8-bit images in memory, and the
// aspect-keeping fit.
#include "services/imaging/pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelvo::imaging {

// Both drawing calls validate their images with check_8bit, clip the source against the canvas
// through overlap, then write straight into the canvas's rows, so a placement partly or wholly
// outside is legal and merely loses pixels. The fit is separate: fit_size works out the dimensions
// and resize_to_fit passes them to resize.
void detail::check_8bit(const Image& img, const char* what) {
    if (img.empty() || !img.eight_bit())
        throw ImageError(std::string(what) + ": expects an 8-bit image");
}

using detail::check_8bit;

namespace {

// The overlapping rectangle of src placed at (x, y) on dst.
struct Overlap {
    uint32_t sx, sy, dx, dy, w, h;
};

std::optional<Overlap> overlap(const Image& dst, const Image& src, int64_t x, int64_t y) {
    // Signed 64-bit coordinates let the source start left of or above the canvas. With x = -3, a
    // source 10 wide and a canvas 5 wide, x0 = 0 and x1 = 5, so columns 3 to 7 of the source land
    // on 0 to 4.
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
            // Adding 127 before the division rounds to nearest: 200 at alpha 128 over 100 gives
            // (25600 + 12700 + 127) / 255 = 150.
            for (int c = 0; c < 3; ++c)
                dp[c] = static_cast<uint8_t>((sp[c] * a + dp[c] * (255 - a) + 127) / 255);
            if (db == 4) dp[3] = static_cast<uint8_t>(a + (dp[3] * (255 - a) + 127) / 255);
        }
    }
}

Size fit_size(Size image, Size box) {
    if (image.width == 0 || image.height == 0) return {1, 1};
    // The smaller ratio makes both sides fit, and it may exceed 1 and enlarge: 4000x3000 in
    // 800x800 scales by 0.2 to 800x600.
    double s = std::min(static_cast<double>(box.width) / image.width,
                        static_cast<double>(box.height) / image.height);
    auto side = [&](uint32_t v) {
        double r = std::round(s * v);
        // A very thin image, or a zero box, would round to 0, which resize may not accept.
        if (!(r >= 1)) return uint32_t{1};
        // Converting a double beyond the range of uint32_t is undefined, hence the clamp first.
        return r >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(r);
    };
    return {side(image.width), side(image.height)};
}

Image resize_to_fit(const Image& img, Size box) {
    Size s = fit_size(img.size(), box);
    return resize(img, s.width, s.height);
}

}  // namespace qelvo::imaging
