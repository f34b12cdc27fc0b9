// Resampling: a separable Lanczos3 that streams its source top to bottom.
#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "services/imaging/vips/vips_support.h"

namespace qelvo::imaging::detail {

using vips::VError;
using vips::VImage;

namespace {

double lanczos3(double x) {
    x = std::fabs(x);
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
    double scale = static_cast<double>(in) / out;
    double filter_scale = std::max(scale, 1.0);
    double support = 3.0 * filter_scale;
    t.first.resize(out);
    t.count.resize(out);
    t.offset.resize(out);
    std::vector<double> w;
    for (int i = 0; i < out; ++i) {
        double centre = (i + 0.5) * scale;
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
        t.offset[i] = t.weights.size();
        for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : v));
        t.widest = std::max(t.widest, hi - lo);
    }
    return t;
}

// Nearest, halves away from zero, clamped to a byte.
uint8_t to_byte(float v) {
    if (!(v > 0)) return 0;
    return v >= 254.5f ? 255 : static_cast<uint8_t>(v + 0.5f);
}

// One row across: `in` holds the source row (in_w × B values), `out` gets
// out_w × B bytes.
template <int B>
void across_row(const float* in, const Taps& t, int out_w, uint8_t* out) {
    for (int x = 0; x < out_w; ++x) {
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
VImage resample(const VImage& src, uint32_t width, uint32_t height) {
    const int in_w = src.width(), in_h = src.height(), bands = src.bands();
    const int out_w = static_cast<int>(width), out_h = static_cast<int>(height);
    const Taps tx = make_taps(in_w, out_w), ty = make_taps(in_h, out_h);
    const size_t in_row = static_cast<size_t>(in_w) * bands;
    const size_t out_row = static_cast<size_t>(out_w) * bands;
    void (*across)(const float*, const Taps&, int, uint8_t*) = bands == 1   ? across_row<1>
                                                               : bands == 2 ? across_row<2>
                                                               : bands == 3 ? across_row<3>
                                                                            : across_row<4>;

    VImage out = blank(width, height, bands, VIPS_FORMAT_UCHAR, colour_of(bands));
    auto* pixels = reinterpret_cast<uint8_t*>(out.get_image()->data);
    VipsRegion* region = vips_region_new(src.get_image());
    if (!region) throw VError();
    struct Unref {
        VipsRegion* r;
        ~Unref() { g_object_unref(r); }
    } unref{region};

    std::deque<std::vector<float>> open;  // output rows done..opened-1, being summed
    std::vector<std::vector<float>> spare;
    int done = 0, opened = 0;
    const int chunk = 16;
    VipsRect strip{0, 0, 0, 0};
    for (int r = 0; r < in_h && done < out_h; ++r) {
        if (r >= strip.top + strip.height) {
            strip = {0, r, in_w, std::min(chunk, in_h - r)};
            if (vips_region_prepare(region, &strip)) throw VError();
        }
        const auto* row = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region, 0, r));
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
            const int k = r - ty.first[j];
            if (k >= ty.count[j]) continue;
            const float w = ty.weights[ty.offset[j] + k];
            float* acc = open[j - done].data();
            for (size_t i = 0; i < in_row; ++i) acc[i] += w * row[i];
        }
        while (done < opened && ty.first[done] + ty.count[done] - 1 <= r) {
            across(open.front().data(), tx, out_w, pixels + static_cast<size_t>(done) * out_row);
            spare.push_back(std::move(open.front()));
            open.pop_front();
            ++done;
        }
    }
    if (done != out_h) throw ImageError("resize: source rows ran out");
    return out;
}

}  // namespace

VImage resize(const VImage& x, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) throw ImageError("resize: target size must not be zero");
    if (width > INT32_MAX || height > INT32_MAX) throw ImageError("resize: target size too large");
    if (x.format() != VIPS_FORMAT_UCHAR || x.bands() < 1 || x.bands() > 4)
        throw ImageError("resize: expects an 8-bit image of 1 to 4 channels");
    if (width == static_cast<uint32_t>(x.width()) && height == static_cast<uint32_t>(x.height()))
        return materialise(x);
    return resample(x, width, height);
}

}  // namespace qelvo::imaging::detail
