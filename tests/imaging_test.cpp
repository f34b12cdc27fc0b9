// The image module: sniffed decoding, conversions, Lanczos3 resizing,
// compositing and the PNG encoder, checked against libvips' own codecs.
#include "services/imaging.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/imaging/vips/vips_image.h"

namespace qelvo::imaging {
namespace {

using vips::VImage;

// An image of w × h with the given channels, each pixel computed by `px`.
template <class F>
Image make(uint32_t w, uint32_t h, int bands, F px) {
    // The width is widened to size_t before multiplying, so the buffer size is not computed in 32
    // bits. Samples are interleaved with no row padding: in a 3-channel image 40 wide, pixel (10,
    // 2) starts at (2 * 40 + 10) * 3 = 270.
    std::vector<uint8_t> data(static_cast<size_t>(w) * h * bands);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int b = 0; b < bands; ++b)
                data[(static_cast<size_t>(y) * w + x) * bands + b] = px(x, y, b);
    return from_pixels(data.data(), w, h, bands);
}

// Encodes with libvips' own savers (not ours), for decoder tests.
std::string vips_encode(const Image& img, const char* suffix) {
    // libvips allocates the output buffer and hands it over, so it has to be released with g_free,
    // after the bytes are copied out. The copy goes by size because encoded images contain zero
    // bytes.
    void* buf = nullptr;
    size_t size = 0;
    to_vips(img).write_to_buffer(suffix, &buf, &size);
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
}

// Steps down by row_bytes() rather than width times bands, so it follows the image's own row
// stride. The result has one entry per channel, so comparing it with a literal also checks the
// channel count. Coordinates are not checked; callers must stay inside the image.
std::vector<uint8_t> pixel(const Image& img, uint32_t x, uint32_t y) {
    const uint8_t* p = img.data() + y * img.row_bytes() + static_cast<size_t>(x) * img.bands();
    return {p, p + img.bands()};
}

// Heads with embedded zero bytes are built with an explicit length, since a plain literal would
// end at the first zero. The two RIFF cases differ only after the size field, so RIFF alone must
// not count as WebP, and a PNG signature cut to three bytes must not match.
TEST(Imaging, SniffsOnlyTheFourRasterFormats) {
    struct Case {
        std::string head;
        std::optional<Format> format;
    } cases[] = {
        {std::string("\x89PNG\r\n\x1a\n\0\0", 10), Format::Png},
        {"\xFF\xD8\xFF\xE0", Format::Jpeg},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), Format::Webp},
        {"GIF89a..", Format::Gif},
        {"GIF87a..", Format::Gif},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
        {"<?xml version=\"1.0\"?><svg/>", std::nullopt},
        {"%PDF-1.4", std::nullopt},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
        {"\x89PN", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff(c.head), c.format) << c.head;
}

TEST(Imaging, DecodesEachFormatByContent) {
    Image src = make(40, 30, 3, [](uint32_t x, uint32_t y, int b) {
        return uint8_t((x * 5 + y * 3 + b * 60) & 0xff);
    });
    // JPEG and others may alter pixel values, so this loop checks only sizes and the channel count
    // after conversion; exact pixels are compared for PNG alone.
    for (const char* suffix : {".png", ".jpg", ".webp", ".gif"}) {
        std::string bytes = vips_encode(src, suffix);
        Image img = decode(bytes);
        EXPECT_EQ(img.size(), (Size{40, 30})) << suffix;
        Image rgb = to_rgb8(img);
        EXPECT_EQ(rgb.bands(), 3) << suffix;
        EXPECT_EQ(probe(bytes).size, (Size{40, 30})) << suffix;
    }
    // Lossless round trip keeps every pixel.
    Image back = to_rgb8(decode(vips_encode(src, ".png")));
    EXPECT_EQ(std::memcmp(back.data(), src.data(), src.row_bytes() * src.height()), 0);
}

TEST(Imaging, RefusesSvgBrokenDataAndHugeImages) {
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" "
        "height=\"10\"/></svg>";
    EXPECT_THROW(decode(svg), DecodeError);
    EXPECT_THROW(decode(""), DecodeError);

    // Multiplication binds tighter than ^, so this is (x * 7) ^ (y * 13), cut to 8 bits.
    Image src =
        make(200, 200, 3, [](uint32_t x, uint32_t y, int) { return uint8_t(x * 7 ^ y * 13); });
    std::string png = vips_encode(src, ".png");
    // The header survives, the pixel data does not.
    EXPECT_THROW(decode(png.substr(0, png.size() / 2)), DecodeError);

    // A try block is used instead of EXPECT_THROW because the message must name the refused
    // dimensions. The cap counts pixels: 199 * 200 = 39800 is below the image's 40000.
    try {
        decode(png, 199 * 200);
        FAIL() << "expected the pixel cap to refuse the image";
    } catch (const DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("200x200"), std::string::npos) << e.what();
    }
    // The cap is inclusive: exactly 40000 pixels still decode.
    EXPECT_NO_THROW(decode(png, 200 * 200));
}

TEST(Imaging, RgbDropsAlphaKeepsStoredColourAndScalesDeepData) {
    // Fully transparent pixels whose stored colour is black or red.
    Image rgba = make(4, 1, 4, [](uint32_t x, uint32_t, int b) {
        const uint8_t px[4][4] = {{0, 0, 0, 0}, {200, 0, 0, 0}, {10, 20, 30, 255}, {1, 2, 3, 128}};
        return px[x][b];
    });
    Image rgb = to_rgb8(decode(vips_encode(rgba, ".png")));
    ASSERT_EQ(rgb.bands(), 3);
    EXPECT_EQ(pixel(rgb, 0, 0), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(pixel(rgb, 1, 0), (std::vector<uint8_t>{200, 0, 0}));
    EXPECT_EQ(pixel(rgb, 2, 0), (std::vector<uint8_t>{10, 20, 30}));
    // The half-transparent pixel shows that alpha is dropped, not blended: over black, {1, 2, 3}
    // at alpha 128 would come out darker.
    EXPECT_EQ(pixel(rgb, 3, 0), (std::vector<uint8_t>{1, 2, 3}));

    // Band 0 is grey, 90 + x, and band 1 is an alpha of 0, so pixel 1 holds grey 91 and is fully
    // transparent. RGB conversion repeats the grey three times; RGBA conversion also keeps the
    // zero alpha.
    Image grey_alpha =
        make(2, 1, 2, [](uint32_t x, uint32_t, int b) { return uint8_t(b ? 0 : 90 + x); });
    Image g = to_rgb8(decode(vips_encode(grey_alpha, ".png")));
    EXPECT_EQ(pixel(g, 1, 0), (std::vector<uint8_t>{91, 91, 91}));
    Image ga = to_rgba8(decode(vips_encode(grey_alpha, ".png")));
    EXPECT_EQ(pixel(ga, 1, 0), (std::vector<uint8_t>{91, 91, 91, 0}));
    // An image without alpha gains an opaque one.
    EXPECT_EQ(pixel(to_rgba8(rgb), 2, 0), (std::vector<uint8_t>{10, 20, 30, 255}));

    // A 16-bit PNG of 0x8080 is 128, not clipped to 255.
    VImage deep = (VImage::black(3, 2, VImage::option()->set("bands", 3)) + 32896)
                      .cast(VIPS_FORMAT_USHORT)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    // This is a VImage rather than an Image, so vips_encode cannot take it and the save and g_free
    // steps are repeated here.
    void* buf = nullptr;
    size_t size = 0;
    deep.write_to_buffer(".png", &buf, &size);
    std::string deep_png(static_cast<const char*>(buf), size);
    g_free(buf);
    EXPECT_EQ(pixel(to_rgb8(decode(deep_png)), 1, 1), (std::vector<uint8_t>{128, 128, 128}));
}

TEST(Imaging, ResizesToExactSizesBothWays) {
    Image flat = make(300, 200, 3, [](uint32_t, uint32_t, int b) { return uint8_t(40 + b * 50); });
    struct Case {
        // The sizes cover shrinking, enlarging, no change, and one axis growing while the other
        // shrinks, as in 601x7 and 299x201.
        uint32_t w, h;
    } sizes[] = {{100, 50}, {559, 746}, {300, 200}, {601, 7}, {1, 1}, {299, 201}, {1000, 1000}};
    for (auto s : sizes) {
        Image out = resize(flat, s.w, s.h);
        // Must be an ASSERT: the pixel reads below rely on these dimensions. Corners are sampled
        // because there the filter reaches past the image border.
        ASSERT_EQ(out.size(), (Size{s.w, s.h})) << s.w << "x" << s.h;
        // Normalised weights keep a flat colour flat, whichever path ran.
        for (uint32_t y : {0u, s.h / 2, s.h - 1})
            for (uint32_t x : {0u, s.w / 2, s.w - 1})
                EXPECT_EQ(pixel(out, x, y), (std::vector<uint8_t>{40, 90, 140}))
                    << s.w << "x" << s.h;
    }
    EXPECT_THROW(resize(flat, 0, 10), ImageError);

    // Black left half, white right half: the halves survive a shrink and an
    // enlargement; only the seam is mixed.
    Image halves =
        make(200, 4, 1, [](uint32_t x, uint32_t, int) { return uint8_t(x < 100 ? 0 : 255); });
    // The sampled quarter points lie outside the filter's reach of the seam. At width 20 the seam
    // is at 10 and pixel 5 is centred 4.5 output pixels away, beyond the Lanczos3 radius of 3; at
    // width 800 the quarter points are about 50 source pixels away.
    for (uint32_t w : {20u, 800u}) {
        Image out = resize(halves, w, 4);
        EXPECT_EQ(pixel(out, 0, 2)[0], 0);
        EXPECT_EQ(pixel(out, w / 4, 2)[0], 0);
        EXPECT_EQ(pixel(out, 3 * w / 4, 2)[0], 255);
        EXPECT_EQ(pixel(out, w - 1, 2)[0], 255);
    }
}

TEST(Imaging, FitSizeKeepsAspectRoundingHalvesAway) {
    struct Case {
        Size image, box, fit;
    } cases[] = {
        {{1080, 1920}, {1080, 1920}, {1080, 1920}},
        {{1920, 1080}, {1080, 1920}, {1080, 608}},  // 607.5 rounds up
        {{1, 3000}, {1000, 1000}, {1, 1000}},       // 0.33 raised to 1
        {{400, 300}, {1600, 1600}, {1600, 1200}},   // enlarges
        {{0, 10}, {100, 100}, {1, 1}},
    };
    // The smaller of the two axis ratios sets the scale: 400x300 in 1600x1600 gives min(4, 5.33) =
    // 4, hence 1600x1200. An empty side yields 1x1 instead of a division by zero.
    for (const auto& c : cases) EXPECT_EQ(fit_size(c.image, c.box), c.fit);
}

TEST(Imaging, CompositesAlphaOverAndPastesClipped) {
    Image canvas = solid(4, 2, {0, 0, 0, 255});
    Image src = make(3, 1, 4, [](uint32_t x, uint32_t, int b) {
        const uint8_t a[3] = {0, 255, 128};
        return b == 3 ? a[x] : uint8_t(200);
    });
    // The source covers x 1 to 3 of row 1. Alpha 0 leaves the black canvas despite the stored 200,
    // 255 replaces it, and 128 gives 200 * 128 / 255, about 100. The canvas stays opaque.
    composite_over(canvas, src, 1, 1);
    EXPECT_EQ(pixel(canvas, 1, 1), (std::vector<uint8_t>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(canvas, 2, 1), (std::vector<uint8_t>{200, 200, 200, 255}));
    EXPECT_EQ(pixel(canvas, 3, 1), (std::vector<uint8_t>{100, 100, 100, 255}));
    EXPECT_EQ(pixel(canvas, 0, 0), (std::vector<uint8_t>{0, 0, 0, 255}));

    Image white = solid(3, 3, {255, 255, 255});
    Image dot = solid(2, 2, {1, 2, 3});
    paste(white, dot, 2, -1);  // only its bottom-left pixel lands
    EXPECT_EQ(pixel(white, 2, 0), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(pixel(white, 1, 0), (std::vector<uint8_t>{255, 255, 255}));
    EXPECT_EQ(pixel(white, 2, 1), (std::vector<uint8_t>{255, 255, 255}));
}

TEST(Imaging, PngEncoderRoundTripsEveryChannelCount) {
    // Tall enough for several bands compressed in parallel; both efforts are
    // lossless.
    for (PngEffort effort : {PngEffort::Best, PngEffort::Fast}) {
        for (int bands = 1; bands <= 4; ++bands) {
            Image src = make(301, 1500, bands, [](uint32_t x, uint32_t y, int b) {
                return uint8_t((x * x + y * 3 + b * 40 + (x * y) % 7) & 0xff);
            });
            std::string png = encode_png(src, effort);
            ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
            // Indexed by channel count, so entry 0 is only a filler. Byte 25 is the colour type in
            // the PNG header: 8 signature bytes, 8 for chunk length and type, 8 for width and
            // height, then 1 for bit depth.
            const int colour_type[] = {0, 0, 4, 2, 6};
            EXPECT_EQ(static_cast<uint8_t>(png[25]), colour_type[bands]);
            Image back = decode(png);  // libpng, through libvips
            ASSERT_EQ(back.size(), src.size());
            ASSERT_EQ(back.bands(), bands);
            EXPECT_EQ(std::memcmp(back.data(), src.data(), src.row_bytes() * src.height()), 0)
                << bands << (effort == PngEffort::Fast ? " fast" : " best");
        }
    }
    // Finishing a stream that was given no rows is an error, not an empty PNG.
    PngStream empty(10, 3);
    EXPECT_THROW(empty.finish(), ImageError);
}

TEST(Imaging, OpenedImagesDecodeLazilyAndOwnTheirBytes) {
    Image src = make(64, 48, 4,
                     [](uint32_t x, uint32_t y, int b) { return uint8_t(b == 3 ? 255 : x + y); });
    std::string png = vips_encode(src, ".png");
    Image opened = open(std::string(png));
    // Overwriting the bytes makes any leftover dependence on this buffer show up as a failed
    // decode in the resize below, which is where pixels are first needed.
    png.assign(png.size(), '\0');  // the caller's copy is gone
    Image small = resize_rgb8(opened, 32, 24);
    EXPECT_EQ(small.size(), (Size{32, 24}));
    EXPECT_EQ(small.bands(), 3);

    std::string broken = vips_encode(
        make(300, 300, 3, [](uint32_t x, uint32_t y, int) { return uint8_t(x ^ y); }), ".png");
    Image lazy = open(broken.substr(0, broken.size() / 2));  // the header is fine
    EXPECT_EQ(lazy.size(), (Size{300, 300}));
    // The truncation surfaces only when pixels are requested, whereas decode() rejects such data
    // straight away.
    EXPECT_THROW(resize_rgb8(lazy, 100, 100), ImageError);
}

}  // namespace
}  // namespace qelvo::imaging
