#pragma once
// The placeholder image provider: an SVG card of the requested size, drawn
// without any network access. It never fails.

#include <string>

#include "providers/base.h"

namespace qelvo {

class MockImageProvider {
public:
    GeneratedImage generate(const std::string& prompt, const ImageGenParams& params) const;
};

static_assert(ImageProvider<MockImageProvider>);

}  // namespace qelvo
