#pragma once
// Between the studio's images and libvips' own, for code that links the
// imaging module's units directly (tests and benchmarks that draw their
// inputs with libvips or encode with its savers).

#include <vips/vips8>

#include "services/imaging.h"

namespace qelvo::imaging {

// The same pixels as a libvips image, and a libvips image as ours.
vips::VImage to_vips(const Image& image);
Image from_vips(const vips::VImage& image);

}  // namespace qelvo::imaging
