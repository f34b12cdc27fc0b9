// Linked only into programs that also link the module's units (see
// vips_image.h); the module itself never calls back into the studio.
#include "services/imaging/vips/vips_image.h"

namespace qelvo::imaging {

vips::VImage to_vips(const Image& image) {
    return vips::VImage(reinterpret_cast<VipsImage*>(image.handle()), vips::NOSTEAL);
}

Image from_vips(const vips::VImage& image) {
    ensure_started();
    VipsImage* img = image.get_image();
    g_object_ref(img);
    return Image(reinterpret_cast<module::Handle*>(img));
}

}  // namespace qelvo::imaging
