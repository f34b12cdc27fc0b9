// Decoding: each format read by its own libvips loader, never a catch-all
// one, sequentially and failing on the first damaged byte.
#include "services/imaging/vips/vips_support.h"

namespace qelvo::imaging::detail {

using vips::VImage;

namespace {

vips::VOption* options() {
    return VImage::option()
        ->set("access", VIPS_ACCESS_SEQUENTIAL)
        ->set("fail_on", VIPS_FAIL_ON_ERROR);
}

struct BlobRef {
    VipsBlob* blob;
    ~BlobRef() { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
};

}  // namespace

VImage load_blob(Format format, const char* bytes, size_t size, bool copy) {
    // The loaders keep their own reference to the blob for lazy reads.
    BlobRef ref{copy ? vips_blob_copy(bytes, size) : vips_blob_new(nullptr, bytes, size)};
    switch (format) {
        case Format::Png:
            return VImage::pngload_buffer(ref.blob, options());
        case Format::Jpeg:
            return VImage::jpegload_buffer(ref.blob, options());
        case Format::Webp:
            return VImage::webpload_buffer(ref.blob, options());
        case Format::Gif:
            return VImage::gifload_buffer(ref.blob, options());
    }
    throw DecodeError("unsupported image format");
}

VImage load_file(Format format, const char* path) {
    switch (format) {
        case Format::Png:
            return VImage::pngload(path, options());
        case Format::Jpeg:
            return VImage::jpegload(path, options());
        case Format::Webp:
            return VImage::webpload(path, options());
        case Format::Gif:
            return VImage::gifload(path, options());
    }
    throw DecodeError("unsupported image format");
}

}  // namespace qelvo::imaging::detail
