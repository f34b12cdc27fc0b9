// Decoding: formats told by their leading bytes, each read by its own
// libvips loader, with the pixel-count limit checked on the header.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/imaging.h"
#include "services/imaging/vips_support.h"

namespace qelvo::imaging {

using namespace detail;
using vips::VError;
using vips::VImage;

namespace {

// The loader of a sniffed format, on a blob the caller keeps alive until the
// image is materialised (or that the loader references for lazy use).
VImage load_blob(Format format, VipsBlob* blob) {
    // The options are built afresh for each call because the libvips C++ binding deletes the
    // option object it is given. Sequential access means rows have to be pulled top to bottom, and
    // failing on errors turns damaged or truncated data into an exception instead of a partly
    // filled picture.
    auto options = [] {
        return VImage::option()
            ->set("access", VIPS_ACCESS_SEQUENTIAL)
            ->set("fail_on", VIPS_FAIL_ON_ERROR);
    };
    switch (format) {
        case Format::Png:
            return VImage::pngload_buffer(blob, options());
        case Format::Jpeg:
            return VImage::jpegload_buffer(blob, options());
        case Format::Webp:
            return VImage::webpload_buffer(blob, options());
        case Format::Gif:
            return VImage::gifload_buffer(blob, options());
    }
    throw DecodeError("unsupported image format");
}

// Gives back our own reference on every way out, exceptions included. A loader that still needs
// the blob holds a reference of its own.
struct BlobRef {
    VipsBlob* blob;
    ~BlobRef() { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
};

void check_pixels(const VImage& img, uint64_t max_pixels) {
    // Widened before multiplying, since 70000 x 70000 is 4,900,000,000 and would overflow an int.
    uint64_t pixels = static_cast<uint64_t>(img.width()) * static_cast<uint64_t>(img.height());
    if (pixels > max_pixels)
        throw DecodeError("image of " + std::to_string(img.width()) + "x" +
                          std::to_string(img.height()) + " pixels exceeds the limit of " +
                          std::to_string(max_pixels) + " pixels");
}

// With `copy` false the blob only borrows `bytes`, so they must stay alive until the last pixel
// has been pulled from the result. Empty input matches no signature and ends as a DecodeError.
VImage load_header(std::string_view bytes, bool copy, uint64_t max_pixels) {
    ensure_started();
    auto format = sniff(bytes);
    if (!format) throw DecodeError("unsupported image format");
    BlobRef ref{copy ? vips_blob_copy(bytes.data(), bytes.size())
                     : vips_blob_new(nullptr, bytes.data(), bytes.size())};
    VImage img;
    try {
        img = load_blob(*format, ref.blob);
    } catch (const VError& e) {
        throw DecodeError(vips_text(e));
    }
    check_pixels(img, max_pixels);
    return img;
}

}  // namespace

std::optional<Format> sniff(std::string_view h) {
    // The length test has to come first, because substr throws when `at` lies past the end of a
    // short input.
    auto starts = [&](std::string_view magic, size_t at = 0) {
        return h.size() >= at + magic.size() && h.substr(at, magic.size()) == magic;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
    // Bytes 4 to 7 of a RIFF file hold its length, so they are skipped. The second test is needed
    // because other RIFF files, such as WAV, start the same way.
    if (starts("RIFF") && starts("WEBP", 8)) return Format::Webp;
    if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
    return std::nullopt;
}

Probe probe(std::string_view bytes) {
    // No limit applies here, so the size of an image that `decode` would refuse can still be
    // reported.
    VImage img = load_header(bytes, false, UINT64_MAX);
    return {*sniff(bytes),
            {static_cast<uint32_t>(img.width()), static_cast<uint32_t>(img.height())}};
}

Image decode(std::string_view bytes, uint64_t max_pixels) {
    VImage img = load_header(bytes, false, max_pixels);
    try {
        return materialise(img);
    } catch (const ImageError& e) {
        // Unsound pixel data only shows up while the rows are pulled, so that failure is turned
        // into the same type as a bad header.
        throw DecodeError(e.what());
    }
}

Image open(std::string bytes, uint64_t max_pixels) {
    // The blob is copied so that the lazy loader owns its input.
    return Image(load_header(bytes, true, max_pixels));
}

Image open_file(const std::filesystem::path& path, uint64_t max_pixels) {
    ensure_started();
    char head[16] = {};
    size_t got = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        got = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    } else {
        throw DecodeError(std::strerror(errno));
    }
    // The view ends at the bytes actually read, so the zero padding of a short file is never
    // matched.
    auto format = sniff(std::string_view(head, got));
    if (!format) throw DecodeError("unsupported image format");
    auto options = [] {
        return VImage::option()
            ->set("access", VIPS_ACCESS_SEQUENTIAL)
            ->set("fail_on", VIPS_FAIL_ON_ERROR);
    };
    const char* file = path.c_str();
    VImage img;
    try {
        switch (*format) {
            case Format::Png:
                img = VImage::pngload(file, options());
                break;
            case Format::Jpeg:
                img = VImage::jpegload(file, options());
                break;
            case Format::Webp:
                img = VImage::webpload(file, options());
                break;
            case Format::Gif:
                img = VImage::gifload(file, options());
                break;
        }
    } catch (const VError& e) {
        throw DecodeError(vips_text(e));
    }
    check_pixels(img, max_pixels);
    return Image(img);
}

void check_decodable(const Image& img) {
    try {
        // The callback does nothing because the pull alone forces the decoding.
        pull_rows(img.vips(), [](VipsRegion*, const VipsRect&) {});
    } catch (const VError& e) {
        throw DecodeError(vips_text(e));
    }
}

}  // namespace qelvo::imaging
