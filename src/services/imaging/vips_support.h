#pragma once
// What the imaging units share below their public interface: libvips' error
// texts, the 8-bit checks, and pixels pulled row by row on the caller's thread.

#include <string>

#include <vips/vips8>

#include "services/imaging.h"

namespace qelvo::imaging::detail {

// libvips' error text on one line.
std::string vips_text(const vips::VError& e);
[[noreturn]] void fail(const vips::VError& e);
void check_8bit(const Image& img, const char* what);

// Computes a pipeline strip by strip on the calling thread. libvips' own sinks
// would start a thread pool per image; callers that decode several images at
// once bring their own threads.
template <class Rows>
void pull_rows(const vips::VImage& x, Rows&& rows) {
    VipsRegion* region = vips_region_new(x.get_image());
    if (!region) throw vips::VError();
    const int step = 64;
    for (int y = 0; y < x.height(); y += step) {
        VipsRect r{0, y, x.width(), std::min(step, x.height() - y)};
        if (vips_region_prepare(region, &r)) {
            g_object_unref(region);
            throw vips::VError();
        }
        rows(region, r);
    }
    g_object_unref(region);
}

// 8-bit sRGB with 3 colour channels, plus alpha when the source has one;
// and the same narrowed or widened to exactly 3 or 4 channels. Lazy: nothing
// is computed until the pixels are pulled.
vips::VImage srgb8(vips::VImage x);
vips::VImage rgb8_lazy(const vips::VImage& in);
vips::VImage rgba8_lazy(const vips::VImage& in);

// An uninitialised memory image.
Image blank(uint32_t width, uint32_t height, int bands, VipsBandFormat format,
            VipsInterpretation interpretation);
VipsInterpretation colour_of(int bands);
// Computes a lazy image into memory.
Image materialise(const vips::VImage& x);

}  // namespace qelvo::imaging::detail
