#pragma once
// What the imaging units outside the module share.

#include "services/imaging.h"

namespace qelvo::imaging::detail {

// ImageError "<what>: expects an 8-bit image" unless img has 8-bit channels.
void check_8bit(const Image& img, const char* what);

}  // namespace qelvo::imaging::detail
