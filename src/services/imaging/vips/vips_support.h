#pragma once
// What the units of the imaging module share: libvips' error texts, pixels
// pulled row by row on the caller's thread, and the steps the table in
// module.cpp is made of. Everything here works on libvips' own images and
// throws (vips::VError, ImageError); module.cpp turns that into texts.

#include <cstdint>
#include <string>

#include <vips/vips8>

#include "services/imaging.h"

namespace qelvo::imaging::detail {

// libvips' error text on one line.
std::string vips_text(const vips::VError& e);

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

// Starts libvips once; false when it cannot start.
bool start_vips();

// The header of an image, read by the loader of its format; see module.h.
vips::VImage load_blob(Format format, const char* bytes, size_t size, bool copy);
vips::VImage load_file(Format format, const char* path);

// 8-bit sRGB with 3 colour channels, plus alpha when the source has one;
// and the same narrowed or widened to exactly 3 or 4 channels. Lazy: nothing
// is computed until the pixels are pulled.
vips::VImage srgb8(vips::VImage x);
vips::VImage rgb8_lazy(const vips::VImage& in);
vips::VImage rgba8_lazy(const vips::VImage& in);

// An uninitialised memory image.
vips::VImage blank(uint32_t width, uint32_t height, int bands, VipsBandFormat format,
                   VipsInterpretation interpretation);
VipsInterpretation colour_of(int bands);
// Computes a lazy image into memory.
vips::VImage materialise(const vips::VImage& x);
vips::VImage from_pixels(const uint8_t* data, uint32_t width, uint32_t height, int bands);

// Lanczos3 to exactly width × height of an 8-bit image of 1 to 4 channels.
vips::VImage resize(const vips::VImage& x, uint32_t width, uint32_t height);

}  // namespace qelvo::imaging::detail
