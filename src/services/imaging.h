#pragma once
// The image module: decoding, pixel conversion, Lanczos3 resampling,
// compositing and PNG encoding, shared by the comic strip and the video
// frames. Decoding, conversion and resampling run on libvips inside the
// imaging module (services/imaging/vips/, built as qelvo-imaging.so beside
// the program and opened on the first call that needs it, see
// services/imaging/module.h); libvips starts once (thread-safe), with its
// operation cache off so decoded images never outlive their use. When the
// module cannot be opened, those calls throw ImageError. Compositing and the
// PNG encoder (services/imaging/pixels.cpp, png_stream.cpp) run here.
//
// Decoding
//   - `decode(bytes)` looks at the leading bytes only: PNG, JPEG, WebP and GIF
//     (first frame) are accepted, each through its own loader. Anything else
//     (SVG, PDF, text, an empty file) is a DecodeError, never handed to a
//     catch-all loader. Images over `kMaxPixels` (width × height) are refused
//     as a DecodeError after reading only the header. The pixels are decoded
//     in full before `decode` returns, so broken data fails here, not later.
//   - `probe(bytes)` reads only the header: the format and the size.
//   - `open(bytes)` is `decode` without the full decode: the pixels are decoded
//     on demand, top to bottom, by the operations that follow; a data error
//     then surfaces from the step that materialises (to_rgb8, resize, ...).
//     For streaming pipelines that must not hold a whole decoded image;
//     `open_file` does the same on a file without reading it whole.
//
// Pixels
//   - An `Image` is a handle: copies share pixels, a move hands them over. The operations below
//   return
//     new images with 8-bit channels (one byte per channel), materialised in
//     memory, so `data()` is valid; `decode` returns the file's own channel
//     format and colour space until converted.
//   - `to_rgb8`: 8-bit sRGB, 3 channels. An alpha channel is DROPPED, not
//     blended: a transparent pixel shows the colour stored under it (often
//     black). Grey becomes R = G = B; 16-bit data is scaled, not clipped.
//   - `to_rgba8`: 8-bit sRGB, 4 channels; an image without alpha gets 255.
//
// Resampling (Lanczos3, channels resampled independently, no premultiplying)
//   - `resize(img, w, h)`: exactly w × h, shrinking or enlarging each axis;
//     `resize_rgb8` / `resize_rgba8` convert first, in the same pass.
//   - `fit_size(img, box)`: the aspect-keeping size inside a box, scale
//     s = min(box_w ÷ w, box_h ÷ h), each side rounded half away from zero and
//     at least 1 (may enlarge). `resize_to_fit` = resize to that size.
//
// Canvas and compositing (8-bit images only)
//   - `solid(w, h, colour)`: a new canvas; colour has 1 to 4 channel values.
//   - `paste(dst, src, x, y)`: replaces dst's pixels with src's, in place;
//     both must have the same channel count; parts outside dst are clipped.
//   - `composite_over(dst, src, x, y)`: alpha-composites a 4-channel src over
//     dst (3 or 4 channels) in place: out = (src·a + dst·(255 − a)) ÷ 255,
//     rounded; parts outside dst are clipped.
//
// Encoding
//   - `encode_png(img)`: 8-bit PNG with img's channel count (1 grey, 2 grey +
//     alpha, 3 RGB, 4 RGBA), not interlaced, no metadata, zlib level 6 with
//     adaptive row filters; bands of rows are compressed in parallel.
//     `PngEffort::Fast` trades size for speed (level 1, Up filter).
//   - `PngStream`: the same encoder fed row by row, for images too tall to
//     hold whole; the height is given at the end.
//
// Errors: DecodeError (unsupported, refused or broken input) and ImageError
// (anything else: a failed operation, bad arguments) carry the library's text;
// callers turn them into their own AppError messages.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/imaging/module.h"

namespace qelvo::imaging {

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct DecodeError : ImageError {
    using ImageError::ImageError;
};

// 100 megapixels: 400 MB as RGBA, far above any generated or uploaded image.
inline constexpr uint64_t kMaxPixels = 100'000'000;

// The format named by the leading bytes, or none.
std::optional<Format> sniff(std::string_view head);

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

class Image {
public:
    Image() = default;
    // Takes over one reference to an image of the module.
    explicit Image(module::Handle* handle);
    Image(const Image& other);
    Image& operator=(const Image& other);
    // A moved-from Image lets go of its pixels.
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image();

    uint32_t width() const { return info_.width; }
    uint32_t height() const { return info_.height; }
    Size size() const { return {width(), height()}; }
    int bands() const { return info_.bands; }
    bool empty() const { return handle_ == nullptr; }
    // One byte per channel.
    bool eight_bit() const { return info_.eight_bit; }

    // Rows of width × bands bytes, top to bottom, for materialised 8-bit
    // images; the pointer lives as long as any handle to the pixels.
    const uint8_t* data() const;
    uint8_t* data();
    size_t row_bytes() const { return static_cast<size_t>(width()) * bands(); }

    module::Handle* handle() const { return handle_; }

private:
    module::Handle* handle_ = nullptr;
    module::Info info_;
};

struct Probe {
    Format format;
    Size size;
};

Probe probe(std::string_view bytes);
Image decode(std::string_view bytes, uint64_t max_pixels = kMaxPixels);
Image open(std::string bytes, uint64_t max_pixels = kMaxPixels);
// `open` on a file, sniffed from its first bytes and read by the format's file
// loader as the pixels are needed. Every failure, reading included, is a
// DecodeError.
Image open_file(const std::filesystem::path& path, uint64_t max_pixels = kMaxPixels);
// Decodes every pixel and keeps none: whether an opened image's data is sound.
void check_decodable(const Image& img);

Image to_rgb8(const Image& img);
Image to_rgba8(const Image& img);

Image resize(const Image& img, uint32_t width, uint32_t height);
// Conversion and resize in one pass: with an `open`ed image only the result
// is ever held whole.
Image resize_rgb8(const Image& img, uint32_t width, uint32_t height);
Image resize_rgba8(const Image& img, uint32_t width, uint32_t height);
Size fit_size(Size image, Size box);
Image resize_to_fit(const Image& img, Size box);

Image solid(uint32_t width, uint32_t height, const std::vector<uint8_t>& colour);
Image from_pixels(const uint8_t* data, uint32_t width, uint32_t height, int bands);
void paste(Image& dst, const Image& src, int64_t x, int64_t y);
void composite_over(Image& dst, const Image& src, int64_t x, int64_t y);

// How hard the PNG encoder works. Best: zlib level 6 with adaptive row
// filters, for files that are kept. Fast: level 1 with the Up filter on every
// row, several times quicker and a little larger, for files read once and
// thrown away (the video frames).
enum class PngEffort { Best, Fast };

std::string encode_png(const Image& img, PngEffort effort = PngEffort::Best);

// Row-by-row PNG encoding into memory. Every row has width × bands bytes.
class PngStream {
public:
    // `expected_rows`, when known, lets the file's buffer be set aside once.
    PngStream(uint32_t width, int bands, uint64_t expected_rows = 0,
              PngEffort effort = PngEffort::Best);
    ~PngStream();
    PngStream(const PngStream&) = delete;
    PngStream& operator=(const PngStream&) = delete;

    void add_row(const uint8_t* row);
    void add_rows(const uint8_t* rows, uint32_t count);
    uint32_t rows() const;
    // Completes the file; the height is the number of rows added (at least
    // one, else ImageError).
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Opens the imaging module and starts libvips if that is not yet done; every
// operation above that needs them calls it. Throws ImageError when the module
// cannot be opened.
const module::Api& ensure_started();

}  // namespace qelvo::imaging
