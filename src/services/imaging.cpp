/*
 * Decodes, converts, resizes and combines pictures with libvips and writes PNG with its own
 * multi-threaded encoder. Input is sniffed, opened lazily by its header, checked against a pixel
 * limit, and computed when materialise() or resample() pulls rows, top to bottom, on the calling
 * thread. Helpers pass lazy VImages to each other; finished pixels go into a fresh memory Image.
 * PngStream gathers rows into bands, compresses those in parallel and joins them in order.
 * ensure_started() has to run before libvips is used, and libvips errors leave here as DecodeError
 * for unreadable input or ImageError otherwise.
 */
#include "services/imaging.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <zlib.h>

namespace qelvo::imaging {
namespace {

using vips::VError;
using vips::VImage;

std::string vips_text(const VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // libvips prefixes several lines; keep them on one line for messages.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Being [[noreturn]] lets a catch block that calls this end a value-returning function without a
// return statement.
[[noreturn]] void fail(const VError& e) { throw ImageError(vips_text(e)); }

// Guards the functions that step through raw bytes: they count one byte per channel, which 16-bit
// samples would break.
void check_8bit(const Image& img, const char* what) {
    if (img.empty() || img.vips().format() != VIPS_FORMAT_UCHAR)
        throw ImageError(std::string(what) + ": expects an 8-bit image");
}

// The loader of a sniffed format, on a blob the caller keeps alive until the
// image is materialised (or that the loader references for lazy use).
VImage load_blob(Format format, VipsBlob* blob) {
    // Sequential access lets rows be decoded as they are requested, which obliges readers to go
    // top to bottom; fail_on makes a damaged file an error instead of a partly filled picture.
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

// Drops this code's own reference at scope exit, also when a loader throws.
struct BlobRef {
    VipsBlob* blob;
    ~BlobRef() { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
};

void check_pixels(const VImage& img, uint64_t max_pixels) {
    // Widened to 64 bits before multiplying: 50000x50000 is 2,500,000,000 pixels, more than an int
    // holds. A picture exactly at the limit passes.
    uint64_t pixels = static_cast<uint64_t>(img.width()) * static_cast<uint64_t>(img.height());
    if (pixels > max_pixels)
        throw DecodeError("image of " + std::to_string(img.width()) + "x" +
                          std::to_string(img.height()) + " pixels exceeds the limit of " +
                          std::to_string(max_pixels) + " pixels");
}

// With `copy` false the blob merely points at `bytes`, so those must stay alive until the pixels
// have been pulled; with `copy` true the blob owns a duplicate and the result may outlive the
// argument.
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
    // Checked before any caller pulls rows, so an oversized picture is refused before
    // materialise() allocates memory for it.
    check_pixels(img, max_pixels);
    return img;
}

// Computes a pipeline strip by strip on the calling thread. libvips' own sinks
// would start a thread pool per image; callers that decode several images at
// once bring their own threads.
template <class Rows>
void pull_rows(const VImage& x, Rows&& rows) {
    VipsRegion* region = vips_region_new(x.get_image());
    if (!region) throw VError();
    const int step = 64;
    // Strips run strictly downwards, as sequential loaders need. The last is cut to what is left:
    // 100 rows give strips of 64 and 36.
    for (int y = 0; y < x.height(); y += step) {
        VipsRect r{0, y, x.width(), std::min(step, x.height() - y)};
        // Non-zero means failure; the region is released by hand before throwing, and VError()
        // takes its text from libvips' error buffer.
        if (vips_region_prepare(region, &r)) {
            g_object_unref(region);
            throw VError();
        }
        rows(region, r);
    }
    g_object_unref(region);
}

// 8-bit sRGB with 3 colour channels, plus alpha when the source has one.
VImage srgb8(VImage x) {
    if (x.interpretation() != VIPS_INTERPRETATION_sRGB || x.format() != VIPS_FORMAT_UCHAR) {
        try {
            // `x` is assigned only if the call succeeds, so after a throw it still holds the
            // unconverted image.
            x = x.colourspace(VIPS_INTERPRETATION_sRGB);
        } catch (const VError&) {
            // An interpretation libvips cannot convert from: take the
            // channels as they are.
        }
    }
    if (x.format() != VIPS_FORMAT_UCHAR) {
        // Sixteen-bit samples are shifted down instead of clipped: an unsigned 0x8000 becomes 128,
        // where a plain cast would saturate at 255.
        bool wide = x.format() == VIPS_FORMAT_USHORT || x.format() == VIPS_FORMAT_SHORT;
        x = x.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", wide));
    }
    // One channel becomes grey, grey, grey; two become grey, grey, grey, alpha. bandjoin() puts
    // `grey` itself first, so `parts` holds just the further copies and the alpha.
    if (x.bands() < 3) {
        VImage grey = x.extract_band(0);
        std::vector<VImage> parts{grey, grey};
        if (x.bands() == 2) parts.push_back(x.extract_band(1));
        x = grey.bandjoin(parts);
    }
    return x;
}

// Alpha is cut off, not blended: a fully transparent pixel keeps whatever colour is stored under
// it.
VImage rgb8_lazy(const VImage& in) {
    VImage x = srgb8(in);
    return x.bands() == 3 ? x : x.extract_band(0, VImage::option()->set("n", 3));
}

// A source without alpha gets 255, opaque. Channels past the fourth are dropped.
VImage rgba8_lazy(const VImage& in) {
    VImage x = srgb8(in);
    if (x.bands() == 3) return x.bandjoin_const({255});
    return x.bands() == 4 ? x : x.extract_band(0, VImage::option()->set("n", 4));
}

// An uninitialised memory image.
Image blank(uint32_t width, uint32_t height, int bands, VipsBandFormat format,
            VipsInterpretation interpretation) {
    // The returned Image takes over this reference. write_prepare allocates the pixel buffer, so
    // on failure the half-built image has to be released here. Callers must then fill every row
    // themselves.
    VipsImage* out = vips_image_new_memory();
    vips_image_init_fields(out, static_cast<int>(width), static_cast<int>(height), bands, format,
                           VIPS_CODING_NONE, interpretation, 1.0, 1.0);
    if (vips_image_write_prepare(out)) {
        g_object_unref(out);
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " cannot be allocated");
    }
    return Image(VImage(out));
}

VipsInterpretation colour_of(int bands) {
    return bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
}

Image materialise(const VImage& x) {
    Image img = blank(static_cast<uint32_t>(x.width()), static_cast<uint32_t>(x.height()),
                      x.bands(), x.format(), x.interpretation());
    auto* base = reinterpret_cast<uint8_t*>(img.vips().get_image()->data);
    size_t row = VIPS_IMAGE_SIZEOF_LINE(img.vips().get_image());
    try {
        // Copied row by row because a region's rows may be spaced wider than the image's, so a
        // strip cannot go in one memcpy.
        pull_rows(x, [&](VipsRegion* region, const VipsRect& r) {
            for (int j = 0; j < r.height; ++j)
                std::memcpy(base + (r.top + j) * row, VIPS_REGION_ADDR(region, 0, r.top + j), row);
        });
    } catch (const VError& e) {
        fail(e);
    }
    return img;
}

// ---- Lanczos3 ----------------------------------------------------------------

double lanczos3(double x) {
    x = std::fabs(x);
    // At 0 the formula is 0/0, so its limit 1 is returned. Between 1 and 2 the kernel is negative,
    // about -0.135 at 1.5, which is why resampled values can leave the byte range.
    if (x < 1e-12) return 1.0;
    if (x >= 3.0) return 0.0;
    double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The weights of one axis. Output pixel centres map onto the source; when
// shrinking the kernel widens by the reduction factor, so every source pixel
// counts. Taps beyond the edges are dropped and the rest renormalised, which
// keeps a flat colour exactly flat.
struct Taps {
    std::vector<int> first;      // first source index per output index
    std::vector<int> count;      // taps per output index
    std::vector<size_t> offset;  // where its weights start in `weights`
    std::vector<float> weights;
    int widest = 0;
};

Taps make_taps(int in, int out) {
    Taps t;
    // Shrinking 100 to 50 gives scale 2 and support 6: output 10 has its centre at 21 and reads
    // sources 15 to 26, 12 taps. When enlarging, filter_scale stays at 1, so the kernel keeps its
    // natural 3 pixels on either side.
    double scale = static_cast<double>(in) / out;
    double filter_scale = std::max(scale, 1.0);
    double support = 3.0 * filter_scale;
    t.first.resize(out);
    t.count.resize(out);
    t.offset.resize(out);
    std::vector<double> w;
    for (int i = 0; i < out; ++i) {
        double centre = (i + 0.5) * scale;
        // `hi` is exclusive. Output 0 of the same example has its centre at 1 and keeps sources 0
        // to 6 out of -5 to 6.
        int lo = std::max(static_cast<int>(std::floor(centre - support)), 0);
        int hi = std::min(static_cast<int>(std::ceil(centre + support)), in);
        w.clear();
        double sum = 0;
        for (int j = lo; j < hi; ++j) {
            w.push_back(lanczos3((j + 0.5 - centre) / filter_scale));
            sum += w.back();
        }
        t.first[i] = lo;
        t.count[i] = hi - lo;
        // Tap counts shrink near the edges, so the start of each weight run has to be stored; it
        // cannot be computed from the index.
        t.offset[i] = t.weights.size();
        for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : v));
        t.widest = std::max(t.widest, hi - lo);
    }
    return t;
}

// Nearest, halves away from zero, clamped to a byte.
uint8_t to_byte(float v) {
    // Written as a negated comparison so that NaN gives 0 too. 254.4 becomes 254 and 254.5 becomes
    // 255; testing the top before the cast keeps it in range.
    if (!(v > 0)) return 0;
    return v >= 254.5f ? 255 : static_cast<uint8_t>(v + 0.5f);
}

// One row across: `in` holds the source row (in_w × B values), `out` gets
// out_w × B bytes.
template <int B>
void across_row(const float* in, const Taps& t, int out_w, uint8_t* out) {
    for (int x = 0; x < out_w; ++x) {
        // B is a compile-time channel count, so the inner loops have a fixed length. Sums stay in
        // float until to_byte() clamps the overshoot caused by negative weights.
        float acc[B] = {};
        const float* w = &t.weights[t.offset[x]];
        const float* p = in + static_cast<size_t>(t.first[x]) * B;
        for (int k = 0, n = t.count[x]; k < n; ++k)
            for (int b = 0; b < B; ++b) acc[b] += w[k] * p[k * B + b];
        for (int b = 0; b < B; ++b) out[x * B + b] = to_byte(acc[b]);
    }
}

// Separable Lanczos3 to exactly width × height. The source is read top to
// bottom a few rows at a time, and each row is added at once, with its
// weight, into every output row whose kernel covers it; an output row is
// resampled across and written as soon as its last source row is in. Only
// those open rows are held, so a lazily decoded source is never held whole.
// (Down first, then across: the down pass runs over contiguous values.)
Image resample(const VImage& src, uint32_t width, uint32_t height) {
    const int in_w = src.width(), in_h = src.height(), bands = src.bands();
    const int out_w = static_cast<int>(width), out_h = static_cast<int>(height);
    const Taps tx = make_taps(in_w, out_w), ty = make_taps(in_h, out_h);
    const size_t in_row = static_cast<size_t>(in_w) * bands;
    const size_t out_row = static_cast<size_t>(out_w) * bands;
    // resize_lazy() has already limited `bands` to 1 to 4, so the last branch means 4.
    void (*across)(const float*, const Taps&, int, uint8_t*) = bands == 1   ? across_row<1>
                                                               : bands == 2 ? across_row<2>
                                                               : bands == 3 ? across_row<3>
                                                                            : across_row<4>;

    Image out = blank(width, height, bands, VIPS_FORMAT_UCHAR, colour_of(bands));
    uint8_t* pixels = out.data();
    VipsRegion* region = vips_region_new(src.get_image());
    if (!region) throw VError();
    struct Unref {
        VipsRegion* r;
        ~Unref() { g_object_unref(r); }
    } unref{region};

    std::deque<std::vector<float>> open;  // output rows done..opened-1, being summed
    // Finished accumulators are kept for reuse, so a tall image does not allocate one per output
    // row.
    std::vector<std::vector<float>> spare;
    int done = 0, opened = 0;
    const int chunk = 16;
    VipsRect strip{0, 0, 0, 0};
    for (int r = 0; r < in_h && done < out_h; ++r) {
        // The empty initial strip makes the first pass fetch rows. Later a new strip of up to 16
        // rows is fetched once `r` runs past the current one, which keeps the reads in order.
        if (r >= strip.top + strip.height) {
            strip = {0, r, in_w, std::min(chunk, in_h - r)};
            if (vips_region_prepare(region, &strip)) throw VError();
        }
        const auto* row = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region, 0, r));
        // First source indexes never decrease, so looking at the next unopened row is enough.
        // Enlarging can open several at once: from 2 to 4 rows, all four start at source row 0.
        while (opened < out_h && ty.first[opened] <= r) {
            std::vector<float> acc;
            if (!spare.empty()) {
                acc = std::move(spare.back());
                spare.pop_back();
            }
            acc.assign(in_row, 0.0f);
            open.push_back(std::move(acc));
            ++opened;
        }
        for (int j = done; j < opened; ++j) {
            // The position of this source row in the kernel of output row `j`; not negative,
            // because a row is opened only once its first source row is reached. The sums are left
            // unrounded, so rounding happens once, in across().
            const int k = r - ty.first[j];
            if (k >= ty.count[j]) continue;
            const float w = ty.weights[ty.offset[j] + k];
            float* acc = open[j - done].data();
            for (size_t i = 0; i < in_row; ++i) acc[i] += w * row[i];
        }
        // Kernel ends never decrease either, so output rows complete in order from the front, and
        // several may finish on one source row.
        while (done < opened && ty.first[done] + ty.count[done] - 1 <= r) {
            across(open.front().data(), tx, out_w, pixels + static_cast<size_t>(done) * out_row);
            spare.push_back(std::move(open.front()));
            open.pop_front();
            ++done;
        }
    }
    // Guards against returning rows that blank() left uninitialised.
    if (done != out_h) throw ImageError("resize: source rows ran out");
    return out;
}

Image resize_lazy(const VImage& x, uint32_t width, uint32_t height) {
    // Zero is refused because the scale divides by the target size; the upper bound exists because
    // libvips holds sizes as int.
    if (width == 0 || height == 0) throw ImageError("resize: target size must not be zero");
    if (width > INT32_MAX || height > INT32_MAX) throw ImageError("resize: target size too large");
    if (x.format() != VIPS_FORMAT_UCHAR || x.bands() < 1 || x.bands() > 4)
        throw ImageError("resize: expects an 8-bit image of 1 to 4 channels");
    try {
        // Equal size is a plain copy that bypasses the filter and its rounding.
        if (width == static_cast<uint32_t>(x.width()) &&
            height == static_cast<uint32_t>(x.height()))
            return materialise(x);
        return resample(x, width, height);
    } catch (const VError& e) {
        fail(e);
    }
}

}  // namespace

void ensure_started() {
    static std::once_flag once;
    // Threads arriving together wait for one setup. If start-up throws, the flag stays unset and
    // the next call tries again.
    std::call_once(once, [] {
        if (VIPS_INIT("qelvo")) throw ImageError("libvips failed to start");
        // Cached operations would keep decoded images alive between calls
        // and let two callers share (and draw into) one result.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        // Pixels are pulled on the caller's thread (pull_rows, resample);
        // libvips' own thread pools would only add threads and enlarge the
        // line caches of sequential loaders, which scale with them.
        vips_concurrency_set(1);
        // Decoders warn on stderr about damaged files; the failure itself
        // reaches the caller as an error, so the chatter is dropped.
        g_log_set_handler(
            "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

std::optional<Format> sniff(std::string_view h) {
    auto starts = [&](std::string_view magic, size_t at = 0) {
        // The length test comes first because substr() throws when `at` lies past the end; input
        // shorter than a signature just does not match.
        return h.size() >= at + magic.size() && h.substr(at, magic.size()) == magic;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
    // RIFF is shared by other file types, so the name at byte 8, behind four length bytes,
    // decides. These 12 bytes are the longest prefix needed, within the 16 that open_file() reads.
    if (starts("RIFF") && starts("WEBP", 8)) return Format::Webp;
    if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
    return std::nullopt;
}

const uint8_t* Image::data() const {
    // An empty image has no pixels to ask for. For a lazy one, asking runs its pipeline into
    // memory first.
    if (empty()) return nullptr;
    return static_cast<const uint8_t*>(vips_image_get_data(img_.get_image()));
}

uint8_t* Image::data() { return const_cast<uint8_t*>(std::as_const(*this).data()); }

Probe probe(std::string_view bytes) {
    // No rows are pulled and UINT64_MAX switches the limit off, so a file with a sound header but
    // damaged rows still passes. sniff() can be dereferenced below because load_header() has
    // already thrown for an unknown format.
    VImage img = load_header(bytes, false, UINT64_MAX);
    return {*sniff(bytes),
            {static_cast<uint32_t>(img.width()), static_cast<uint32_t>(img.height())}};
}

Image decode(std::string_view bytes, uint64_t max_pixels) {
    // `bytes` is borrowed, not copied, which works because materialise() pulls all the pixels
    // before this returns.
    VImage img = load_header(bytes, false, max_pixels);
    try {
        return materialise(img);
    } catch (const ImageError& e) {
        // Damaged rows surface during the pull as ImageError; callers get the same type as for a
        // bad header. An allocation failure is reported this way too.
        throw DecodeError(e.what());
    }
}

Image open(std::string bytes, uint64_t max_pixels) {
    // The blob is copied so that the lazy loader owns its input.
    return Image(load_header(bytes, true, max_pixels));
}

Image open_file(const std::filesystem::path& path, uint64_t max_pixels) {
    ensure_started();
    // The signature is read by hand so that the loader is picked by content, not by file name.
    // `got` limits the view, so a shorter file is not matched against padding zeros.
    char head[16] = {};
    size_t got = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        got = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    } else {
        throw DecodeError(std::strerror(errno));
    }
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
    // Still lazy: the file must remain readable until the pixels have been pulled.
    return Image(img);
}

// Pulls all rows and throws them away, so damage behind a good header shows up without a full-size
// buffer. For an image from open() or open_file() this uses up its single top-to-bottom pass; open
// it again to get the pixels.
void check_decodable(const Image& img) {
    try {
        pull_rows(img.vips(), [](VipsRegion*, const VipsRect&) {});
    } catch (const VError& e) {
        throw DecodeError(vips_text(e));
    }
}

Image to_rgb8(const Image& img) {
    try {
        return materialise(rgb8_lazy(img.vips()));
    } catch (const VError& e) {
        fail(e);
    }
}

Image to_rgba8(const Image& img) {
    try {
        return materialise(rgba8_lazy(img.vips()));
    } catch (const VError& e) {
        fail(e);
    }
}

// Keeps the channel count, so the input must already be 8-bit with 1 to 4 channels. The two
// variants below convert first and accept other pixel formats.
Image resize(const Image& img, uint32_t width, uint32_t height) {
    return resize_lazy(img.vips(), width, height);
}

Image resize_rgb8(const Image& img, uint32_t width, uint32_t height) {
    try {
        // The conversion is computed strip by strip as resample() reads, so no full-size RGB copy
        // is made. The catch here covers building it, which happens outside the try in
        // resize_lazy().
        return resize_lazy(rgb8_lazy(img.vips()), width, height);
    } catch (const VError& e) {
        fail(e);
    }
}

Image resize_rgba8(const Image& img, uint32_t width, uint32_t height) {
    try {
        return resize_lazy(rgba8_lazy(img.vips()), width, height);
    } catch (const VError& e) {
        fail(e);
    }
}

Size fit_size(Size image, Size box) {
    if (image.width == 0 || image.height == 0) return {1, 1};
    // The smaller ratio keeps both sides inside the box: 400x300 into 200x200 gives min(0.5, 0.67)
    // and so 200x150. It enlarges as well: 100x50 into 400x400 gives 400x200.
    double s = std::min(static_cast<double>(box.width) / image.width,
                        static_cast<double>(box.height) / image.height);
    auto side = [&](uint32_t v) {
        // A thin side is held at 1: 3000x2 into 300x300 scales to 300x0.2, which would round to 0.
        // The upper test keeps the cast within uint32_t.
        double r = std::round(s * v);
        if (!(r >= 1)) return uint32_t{1};
        return r >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(r);
    };
    return {side(image.width), side(image.height)};
}

Image resize_to_fit(const Image& img, Size box) {
    Size s = fit_size(img.size(), box);
    return resize(img, s.width, s.height);
}

Image solid(uint32_t width, uint32_t height, const std::vector<uint8_t>& colour) {
    ensure_started();
    if (width == 0 || height == 0) throw ImageError("canvas size must not be zero");
    if (colour.empty() || colour.size() > 4) throw ImageError("canvas needs 1 to 4 channels");
    int bands = static_cast<int>(colour.size());
    // One row is filled with the repeating channel values and then copied down: {10, 20, 30} at
    // width 2 gives 10 20 30 10 20 30.
    std::vector<uint8_t> row(static_cast<size_t>(width) * bands);
    for (size_t i = 0; i < row.size(); ++i) row[i] = colour[i % bands];
    Image img = blank(width, height, bands, VIPS_FORMAT_UCHAR, colour_of(bands));
    uint8_t* p = img.data();
    for (uint32_t y = 0; y < height; ++y) std::memcpy(p + y * row.size(), row.data(), row.size());
    return img;
}

Image from_pixels(const uint8_t* data, uint32_t width, uint32_t height, int bands) {
    ensure_started();
    if (width == 0 || height == 0) throw ImageError("image size must not be zero");
    // Expects rows packed without gaps, width × bands bytes each. The pixels are copied, so the
    // caller may free `data` on return.
    size_t size = static_cast<size_t>(width) * height * bands;
    VipsImage* out = vips_image_new_from_memory_copy(
        data, size, static_cast<int>(width), static_cast<int>(height), bands, VIPS_FORMAT_UCHAR);
    if (!out)
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " cannot be allocated");
    // Tags the copy as grey or sRGB, so srgb8() takes RGB pixels as they are.
    out->Type = colour_of(bands);
    return Image(VImage(out));
}

namespace {

// The overlapping rectangle of src placed at (x, y) on dst.
struct Overlap {
    // sx, sy is the first pixel used in src; dx, dy is where it lands in dst.
    uint32_t sx, sy, dx, dy, w, h;
};

std::optional<Overlap> overlap(const Image& dst, const Image& src, int64_t x, int64_t y) {
    // Signed 64-bit, so a placement left of or above dst stays negative until clamped. With src 30
    // wide on dst 100 wide, x = -10 gives sx 10, dx 0, w 20, and x = 90 gives sx 0, dx 90, w 10.
    int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    int64_t x1 = std::min<int64_t>(x + src.width(), dst.width());
    int64_t y1 = std::min<int64_t>(y + src.height(), dst.height());
    // No common pixel, touching edges included: the callers then draw nothing.
    if (x0 >= x1 || y0 >= y1) return std::nullopt;
    return Overlap{static_cast<uint32_t>(x0 - x),  static_cast<uint32_t>(y0 - y),
                   static_cast<uint32_t>(x0),      static_cast<uint32_t>(y0),
                   static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)};
}

}  // namespace

// Copies the channels as they are, alpha included, without blending. Whatever falls outside dst is
// cut off.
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
            // `a` weighs the source and 255 - a the canvas; adding 127 rounds to nearest. Source
            // 200 over 100 at a = 128 gives (25600 + 12700 + 127) / 255 = 150. a = 255 yields the
            // source exactly, a = 0 the canvas.
            unsigned a = sp[3];
            for (int c = 0; c < 3; ++c)
                dp[c] = static_cast<uint8_t>((sp[c] * a + dp[c] * (255 - a) + 127) / 255);
            // Cannot overflow, as the second term is at most 255 - a. 128 over 128 gives 128 + 64
            // = 192.
            if (db == 4) dp[3] = static_cast<uint8_t>(a + (dp[3] * (255 - a) + 127) / 255);
        }
    }
}

// ---- PNG --------------------------------------------------------------------

namespace {

// Big-endian whatever the machine's byte order, as PNG and the zlib trailer need: 258 becomes 00
// 00 01 02.
void put_u32(std::string& out, uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out.append(b, 4);
}

std::string chunk(const char* type, std::string_view body) {
    std::string c;
    // Twelve bytes surround the body: length, type and checksum, four each. The length counts the
    // body alone.
    c.reserve(body.size() + 12);
    put_u32(c, static_cast<uint32_t>(body.size()));
    c.append(type, 4);
    c.append(body);
    // The checksum covers type and body but not the length, so it starts at offset 4 and is
    // continued over the body.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(4));
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(body.data()), body.size());
    put_u32(c, static_cast<uint32_t>(crc));
    return c;
}

// Size of a filtered byte read as signed: 250 stands for -6 and weighs 6.
inline uint32_t weigh(uint8_t v) { return v < 128 ? v : 256u - v; }

// One byte under every filter: None, Sub, Up, Average, Paeth (branch-free, so
// the loop below vectorises).
struct Filtered {
    uint8_t sub, up, avg, paeth;
};
inline Filtered filter_byte(int x, int a, int b, int c) {
    // Distances of the estimate a + b - c to a, b and c. For a = 10, b = 20, c = 15 they are 5, 5
    // and 0, so c is predicted and x = 18 leaves 3.
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    // Ties go to a, then b, then c. Decoders repeat this order, so changing it would corrupt the
    // picture.
    int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    // The casts wrap modulo 256, which the decoder undoes: 3 - 5 is stored as 254.
    return {static_cast<uint8_t>(x - a), static_cast<uint8_t>(x - b),
            static_cast<uint8_t>(x - ((a + b) >> 1)), static_cast<uint8_t>(x - pred)};
}

// One row with the filter that minimises the sum of absolute signed byte
// values (the usual adaptive heuristic), written as its filter byte + data.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, int bpp, uint8_t* out,
                std::vector<uint8_t>& scratch) {
    // Four candidate rows back to back; None needs no copy because it is the row itself.
    scratch.resize(4 * n);
    uint8_t* sub = scratch.data();
    uint8_t* up = sub + n;
    uint8_t* avg = up + n;
    uint8_t* pae = avg + n;
    uint64_t none_cost = 0, sub_cost = 0, up_cost = 0, avg_cost = 0, pae_cost = 0;
    auto put = [&](size_t i, int x, int a, int b, int c) {
        Filtered f = filter_byte(x, a, b, c);
        sub[i] = f.sub;
        up[i] = f.up;
        avg[i] = f.avg;
        pae[i] = f.paeth;
        none_cost += weigh(static_cast<uint8_t>(x));
        sub_cost += weigh(f.sub);
        up_cost += weigh(f.up);
        avg_cost += weigh(f.avg);
        pae_cost += weigh(f.paeth);
    };
    // The first pixel has no left neighbour, so its `a` and `c` count as 0. Handling it apart
    // spares the main loop a test per byte.
    const size_t head = std::min(static_cast<size_t>(bpp), n);
    for (size_t i = 0; i < head; ++i) put(i, row[i], 0, prev[i], 0);
    for (size_t i = head; i < n; ++i) put(i, row[i], row[i - bpp], prev[i], prev[i - bpp]);

    const uint64_t cost[5] = {none_cost, sub_cost, up_cost, avg_cost, pae_cost};
    const uint8_t* data[5] = {row, sub, up, avg, pae};
    // The strict comparison below keeps the lower filter number on a tie, so an all-zero row uses
    // None.
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (cost[f] < cost[best]) best = f;
    out[0] = static_cast<uint8_t>(best);
    std::memcpy(out + 1, data[best], n);
}

struct Band {
    std::string deflated;
    uLong adler = 1;
    // Filtered bytes before compression, which append() needs to combine the checksums.
    size_t length = 0;
};

// The Up filter alone: one subtraction per byte, still a fair prediction
// for photographs.
void filter_row_up(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
    // 2 is PNG's number for the Up filter.
    out[0] = 2;
    for (size_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(row[i] - prev[i]);
}

// A compressor thread's own state, reused from band to band.
struct Compressor {
    z_stream z{};
    std::vector<uint8_t> filtered, scratch, deflated;
    PngEffort effort;

    explicit Compressor(PngEffort e) : effort(e) {
        // The negative window bits below produce raw deflate without header or trailer. A band
        // must not bring its own, since append() and finish() write one of each for the whole
        // stream.
        const int level = effort == PngEffort::Fast ? 1 : 6;
        if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw ImageError("zlib: deflateInit2 failed");
    }
    ~Compressor() { deflateEnd(&z); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Filters and compresses one band of rows as a byte-aligned run of deflate
    // blocks (ended by a sync flush, never final), so that bands compressed
    // independently concatenate into one zlib stream.
    Band compress(const std::vector<uint8_t>& rows, const std::vector<uint8_t>& prev,
                  size_t row_bytes, int bpp) {
        size_t count = rows.size() / row_bytes;
        filtered.resize(count * (row_bytes + 1));
        for (size_t r = 0; r < count; ++r) {
            // Prediction uses raw rows, not filtered ones. The first row of a band looks at the
            // last raw row of the band before, handed over in `prev`, so bands can be filtered
            // independently.
            const uint8_t* above = r == 0 ? prev.data() : rows.data() + (r - 1) * row_bytes;
            if (effort == PngEffort::Fast)
                filter_row_up(rows.data() + r * row_bytes, above, row_bytes,
                              filtered.data() + r * (row_bytes + 1));
            else
                filter_row(rows.data() + r * row_bytes, above, row_bytes, bpp,
                           filtered.data() + r * (row_bytes + 1), scratch);
        }
        Band band;
        band.length = filtered.size();
        band.adler = adler32_z(1, filtered.data(), filtered.size());
        // Drops the history of the thread's previous job; otherwise this band could refer back to
        // data that does not directly precede it in the file.
        if (deflateReset(&z) != Z_OK) throw ImageError("zlib: deflateReset failed");
        deflated.resize(deflateBound(&z, filtered.size()) + 64);
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        size_t produced = 0;
        int rc;
        do {
            // Grown before next_out is set, because resize() may move the buffer.
            if (produced == deflated.size()) deflated.resize(deflated.size() * 2);
            z.next_out = deflated.data() + produced;
            z.avail_out = static_cast<uInt>(deflated.size() - produced);
            // The flush is complete only when output space is left over; a full buffer means
            // calling again with the same flush mode.
            rc = deflate(&z, Z_SYNC_FLUSH);
            produced = deflated.size() - z.avail_out;
        } while (rc == Z_OK && z.avail_out == 0);
        if (rc != Z_OK || z.avail_in != 0) throw ImageError("zlib: deflate failed");
        band.deflated.assign(reinterpret_cast<const char*>(deflated.data()), produced);
        return band;
    }
};

unsigned compressor_count() {
    // May be 0 when the count is unknown, which the clamp turns into 2.
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 2u, 8u);
}

// IHDR takes 13 bytes of content plus 12 of chunk framing.
constexpr size_t kHeaderBytes = 8 + 25;  // signature and IHDR chunk

}  // namespace

// Bands of rows go to a few compressor threads; finished bands are appended
// to the file in order. At most two more bands than threads are in flight.
struct PngStream::Impl {
    PngEffort effort = PngEffort::Best;
    uint32_t width = 0;
    int bands = 0;
    size_t row_bytes = 0;
    size_t band_rows = 0;
    uint32_t rows = 0;
    std::vector<uint8_t> pending;   // raw rows of the band being filled
    std::vector<uint8_t> previous;  // the raw row before that band (zeros at the top)
    std::string out;                // the file so far; IHDR is completed at the end
    uLong adler = 1;

    struct Job {
        size_t id;
        std::vector<uint8_t> rows, prev;
    };
    // Guards queue, finished, error and closing, which the workers share with the calling thread.
    // The pending rows, the output and its checksum belong to the calling thread alone.
    std::mutex mutex;
    // `work` wakes compressor threads, `done` wakes a caller waiting in drain().
    std::condition_variable work, done;
    std::deque<Job> queue;
    // Keyed by job id, because workers may finish out of order.
    std::map<size_t, Band> finished;
    std::exception_ptr error;
    // Ids of the next band to queue and the next to write; their difference is the number still in
    // flight.
    size_t next_id = 0, next_append = 0;
    bool closing = false;
    std::vector<std::thread> threads;

    void run() {
        std::unique_ptr<Compressor> compressor;
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return closing || !queue.empty(); });
                // Without a job the wait ends only on closing.
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            Band band;
            std::exception_ptr failure;
            try {
                // Created on first use inside the try, so a zlib setup failure reaches the caller
                // too; an exception escaping the thread would end the process.
                if (!compressor) compressor = std::make_unique<Compressor>(effort);
                band = compressor->compress(job.rows, job.prev, row_bytes, bands);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                if (failure && !error) error = failure;
                // After a failure an empty band is stored, but drain() looks at `error` first and
                // never writes it.
                finished.emplace(job.id, std::move(band));
            }
            done.notify_all();
        }
    }

    void submit() {
        // finish() gets here with nothing pending when the rows ended exactly on a band boundary.
        if (pending.empty()) return;
        // Copied before `pending` is moved away; it becomes the row above the next band.
        std::vector<uint8_t> next_prev(pending.end() - static_cast<std::ptrdiff_t>(row_bytes),
                                       pending.end());
        {
            std::lock_guard lock(mutex);
            queue.push_back({next_id++, std::move(pending), std::move(previous)});
        }
        work.notify_one();
        previous = std::move(next_prev);
        pending.clear();
        pending.reserve(band_rows * row_bytes);
        // Holds the caller back while too many bands are unfinished, which bounds memory: with 8
        // threads, up to 10 may stay in flight.
        drain(threads.size() + 2);
    }

    // Appends finished bands in order until at most `inflight` remain.
    void drain(size_t inflight) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (error) std::rethrow_exception(error);
            auto it = finished.find(next_append);
            if (it != finished.end()) {
                Band band = std::move(it->second);
                finished.erase(it);
                ++next_append;
                // Appending can copy a lot of data, so it runs unlocked and workers can deliver
                // meanwhile.
                lock.unlock();
                append(band);
                lock.lock();
                continue;
            }
            // Ready bands are written even below the limit; waiting happens only above it.
            // drain(0) therefore returns once all bands are in the file.
            if (next_id - next_append <= inflight) return;
            // Needs no predicate: the loop checks everything again after a wake-up, spurious or
            // not.
            done.wait(lock);
        }
    }

    void append(const Band& band) {
        // Joins the checksums without rereading the bytes. The order matters, so bands have to be
        // appended in sequence.
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
        // drain() has already advanced next_append, so 1 marks the first band, the one that opens
        // the zlib stream.
        std::string_view zlib_header = next_append == 1 ? std::string_view("\x78\x9c", 2) : "";
        put_u32(out, static_cast<uint32_t>(zlib_header.size() + band.deflated.size()));
        size_t type_at = out.size();
        out += "IDAT";
        out += zlib_header;
        out += band.deflated;
        uLong crc =
            crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + type_at), out.size() - type_at);
        put_u32(out, static_cast<uint32_t>(crc));
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            // Queued jobs are dropped because workers leave only on an empty queue. They must be
            // joined before the members they use are destroyed, also when the stream is abandoned
            // or has failed.
            closing = true;
            queue.clear();
        }
        work.notify_all();
        for (auto& t : threads) t.join();
    }
};

PngStream::PngStream(uint32_t width, int bands, uint64_t expected_rows, PngEffort effort)
    : impl_(std::make_unique<Impl>()) {
    if (width == 0) throw ImageError("PNG: width must not be zero");
    if (bands < 1 || bands > 4) throw ImageError("PNG: 1 to 4 channels");
    Impl& s = *impl_;
    s.effort = effort;
    s.width = width;
    s.bands = bands;
    s.row_bytes = static_cast<size_t>(width) * bands;
    // 1000 RGB pixels are 3000 bytes, giving 87 rows. A row longer than 256 KiB becomes a band by
    // itself.
    s.band_rows = std::max<size_t>(1, (256u << 10) / s.row_bytes);
    // PNG defines the row above the first as zeros.
    s.previous.assign(s.row_bytes, 0);
    s.pending.reserve(s.band_rows * s.row_bytes);
    // Room for the worst case up front: pages are only touched as the file
    // grows, and the file is never copied to a larger buffer.
    if (expected_rows > 0) {
        // 1000 rows of 3000 bytes in bands of 87 reserve 3,001,000 raw bytes, 30,010 for one per
        // cent of growth, 12 × 64 for the bands and 4096 spare.
        uint64_t raw = expected_rows * (s.row_bytes + 1);
        uint64_t bands_count = expected_rows / s.band_rows + 1;
        s.out.reserve(static_cast<size_t>(raw + raw / 100 + bands_count * 64 + 4096));
    }
    // The height is not known yet, so zeros hold the space until finish() overwrites them.
    s.out.append(kHeaderBytes, '\0');
    unsigned n = compressor_count();
    // Started last, because workers read effort, row_bytes and bands without a lock. They refer to
    // the heap-allocated Impl, not to the PngStream itself.
    for (unsigned i = 0; i < n; ++i) s.threads.emplace_back([&s] { s.run(); });
}

// Defaulted here, where Impl is a complete type, as unique_ptr needs in order to delete it.
PngStream::~PngStream() = default;

void PngStream::add_row(const uint8_t* row) { add_rows(row, 1); }

// Copies the rows, packed without gaps, so the caller may reuse the buffer. It may block while
// compressors catch up, and can throw the error of an earlier band.
void PngStream::add_rows(const uint8_t* rows, uint32_t count) {
    Impl& s = *impl_;
    for (uint32_t i = 0; i < count; ++i) {
        if (s.rows == UINT32_MAX) throw ImageError("PNG: too many rows");
        s.pending.insert(s.pending.end(), rows + i * s.row_bytes, rows + (i + 1) * s.row_bytes);
        ++s.rows;
        if (s.pending.size() >= s.band_rows * s.row_bytes) s.submit();
    }
}

uint32_t PngStream::rows() const { return impl_->rows; }

std::string PngStream::finish() {
    Impl& s = *impl_;
    if (s.rows == 0) throw ImageError("image has no rows");
    // Queues the last, possibly short band and waits for all of them; only then is `adler`
    // complete.
    s.submit();
    s.drain(0);
    // An empty final block, then the checksum of all filtered bytes.
    std::string tail("\x03\x00", 2);
    put_u32(tail, static_cast<uint32_t>(s.adler));
    s.out += chunk("IDAT", tail);
    s.out += chunk("IEND", "");

    std::string ihdr;
    put_u32(ihdr, s.width);
    put_u32(ihdr, s.rows);
    // Indexed by channel count; slot 0 is filler, as the constructor demands at least one channel.
    static const char colour_type[] = {0, 0, 4, 2, 6};
    ihdr += '\x08';
    ihdr += colour_type[s.bands];
    ihdr.append("\x00\x00\x00", 3);  // deflate, adaptive filtering, no interlace
    std::string head = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
    // Same length as the reserved zeros, so nothing behind it moves.
    s.out.replace(0, kHeaderBytes, head);
    // Moves the buffer out, so a stream can be finished only once.
    return std::move(s.out);
}

std::string encode_png(const Image& img, PngEffort effort) {
    check_8bit(img, "PNG");
    // The row count is known here, so the output is reserved in full at the start.
    PngStream png(img.width(), img.bands(), img.height(), effort);
    png.add_rows(img.data(), img.height());
    return png.finish();
}

}  // namespace qelvo::imaging
