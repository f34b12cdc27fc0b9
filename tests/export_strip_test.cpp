// The comic-strip renderer: its arithmetic, the drawn PNG, placeholders, and
// the streaming compositor checked against a plain whole-canvas composition.
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "error.h"
#include "services/export.h"
#include "services/imaging.h"
#include "services/imaging/vips/vips_image.h"
#include "support.h"

namespace qelvo {
namespace {

using strip::Extent;
using strip::Placement;
namespace img = imaging;

using Rgb = std::vector<uint8_t>;
const Rgb kWhite{255, 255, 255};
// The frame colour is what tells a placeholder from a drawn panel or bare canvas in the checks
// below.
const Rgb kBorder{210, 210, 215};

// Fills an interleaved buffer by calling px once per sample. With w = 400 and 4 bands, band 3 of
// pixel (1, 1) lands at (400 + 1) * 4 + 3 = 1607. The casts to size_t keep the products out of
// 32-bit arithmetic.
template <class F>
img::Image make(uint32_t w, uint32_t h, int bands, F px) {
    std::vector<uint8_t> data(static_cast<size_t>(w) * h * bands);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int b = 0; b < bands; ++b)
                data[(static_cast<size_t>(y) * w + x) * bands + b] = px(x, y, b);
    return img::from_pixels(data.data(), w, h, bands);
}

img::Image flat(uint32_t w, uint32_t h, Rgb c) { return img::solid(w, h, c); }

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Returns every band of the pixel, so comparing the result with an Rgb also fails when the image
// does not have exactly three bands.
Rgb at(const img::Image& im, uint32_t x, uint32_t y) {
    const uint8_t* p = im.data() + y * im.row_bytes() + static_cast<size_t>(x) * im.bands();
    return {p, p + im.bands()};
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// with seq_ at 0. Files and sequence numbers do not carry over between tests.
class Strip : public ::testing::Test {
protected:
    // Stores an image under a key of its own and returns the panel.
    Panel add(const std::string& key, const img::Image& im) {
        write_file(dir_.path() / key, img::encode_png(im));
        return panel(key);
    }
    // Writes nothing to disk. A key without a file therefore gives a missing panel, and tests that
    // write unusual bytes themselves call this afterwards with the same key.
    Panel panel(const std::string& key) { return {key, "png", static_cast<uint64_t>(seq_++)}; }
    img::Image render(const std::vector<Panel>& panels, std::string_view mode) {
        std::string png = build_comic_strip(panels, mode, dir_.path());
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        // IHDR: 8-bit, colour type 2 (RGB), not interlaced.
        EXPECT_EQ(png[24], 8);
        // The offsets follow from the PNG layout: 8 signature bytes, 8 for the chunk's length and
        // type, then 4 each for width and height put the bit depth at 24 and the colour type at
        // 25. Compression and filter come next, which leaves interlacing at 28.
        EXPECT_EQ(png[25], 2);
        EXPECT_EQ(png[28], 0);
        return img::decode(png);
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    test::TempDir dir_;
    int seq_ = 0;
};

TEST(StripGeometry, BoxHeightsTruncate) {
    struct Case {
        uint32_t w;
        double aspect;
        uint32_t h;
    } cases[] = {
        {560, 1000.0 / 1333, 746}, {560, 1728.0 / 2304, 746},
        {560, 2848.0 / 1600, 314}, {800, 1600.0 / 900, 450},
        {560, 400.0 / 300, 420},   {560, 1.0, 560},
        {800, 1000.0, 0},          {800, std::nan(""), 0},
        {800, 0.0, UINT32_MAX},    {560, 1.0 / 10000, 5'600'000},
    };
    for (const auto& c : cases) EXPECT_EQ(strip::box_height(c.w, c.aspect), c.h) << c.aspect;
}

// Shrinking first fits the width, then the height, rounding to the nearest pixel each time. The
// second step works on the rounded result of the first: 2848 × 1600 becomes 560 × 315, then 560 *
// 314 / 315 = 558.2 gives 558. Scaling from the original size would give 559. The width stays at
// least 1 even when the box has no rows.
TEST(StripGeometry, ShrinkNeverEnlargesAndNarrowsOnTheHalfPixel) {
    struct Case {
        Extent image, box, out;
    } cases[] = {
        {{1728, 2304}, {560, 746}, {559, 746}},  // first step 560 × 747
        {{2848, 1600}, {560, 314}, {558, 314}},
        {{1000, 1333}, {560, 746}, {560, 746}},
        {{400, 300}, {560, 420}, {400, 300}},  // fits: kept
        {{1600, 900}, {800, 450}, {800, 450}},
        {{300, 900}, {560, 560}, {187, 560}},  // only the second step
        {{1000, 1}, {800, 0}, {1, 0}},         // a box without rows
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip::shrink_to_box(c.image, c.box), c.out)
            << c.image.width << "x" << c.image.height;
}

TEST(StripGeometry, LayoutsOfTheWorkedExamples) {
    // Boxes in a column are 12 apart with no outer margin: 3 * 800 + 2 * 12 = 2424.
    auto column = strip::layout({800, 800, 800}, false);
    EXPECT_EQ(column.width, 800u);
    EXPECT_EQ(column.height, 2424u);
    EXPECT_EQ(column.boxes,
              (std::vector<Placement>{{0, 0, 800, 800}, {0, 812, 800, 800}, {0, 1624, 800, 800}}));

    // The staircase has a margin of 12 on all sides and 12 between its columns, but no gap between
    // boxes of one column. The right column starts half the first box's height lower, at 12 + 560
    // / 2 = 292. The height is the lower column end plus 12, here 572 + 560 + 12 = 1144.
    auto stairs = strip::layout({560, 560, 560}, true);
    EXPECT_EQ(stairs.width, 1156u);
    EXPECT_EQ(stairs.height, 1144u);
    EXPECT_EQ(stairs.boxes, (std::vector<Placement>{
                                {12, 12, 560, 560}, {584, 292, 560, 560}, {12, 572, 560, 560}}));

    auto mixed = strip::layout({315, 420}, true);  // 1600 × 900 and 400 × 300
    // The right column sets the height here. Integer division gives 315 / 2 = 157, so it starts at
    // 169 and ends at 589, and the margin makes 601.
    EXPECT_EQ(mixed.height, 601u);
    EXPECT_EQ(mixed.boxes[1], (Placement{584, 169, 560, 420}));

    EXPECT_EQ(strip::layout({560, 560}, true).height, 864u);
    EXPECT_EQ(strip::layout({746}, true).height, 746u + 24);
    EXPECT_EQ(strip::layout({800, 800}, false).height, 1612u);
    // Without panels the canvas keeps the width of its mode and gets a fixed height of 200.
    EXPECT_EQ(strip::layout({}, false).height, 200u);
    EXPECT_EQ(strip::layout({}, true).width, 1156u);
    // The 5th panel is the 3rd of the left column.
    EXPECT_EQ(strip::layout({10, 20, 30, 40, 50}, true).boxes[4], (Placement{12, 52, 560, 50}));
}

TEST_F(Strip, PlaceholdersOfMissingFilesInBothLayouts) {
    std::vector<Panel> panels{panel("gone1.png"), panel("gone2.png"), panel("gone3.png")};
    img::Image column = render(panels, "strip");
    ASSERT_EQ(column.size(), (img::Size{800, 2424}));
    // The tops are those of square 800 boxes with gaps of 12. The probes at offsets 0, 1 and 2 pin
    // the frame to a thickness of exactly two pixels.
    for (uint32_t top : {0u, 812u, 1624u}) {
        EXPECT_EQ(at(column, 0, top), kBorder);
        EXPECT_EQ(at(column, 1, top + 1), kBorder);
        EXPECT_EQ(at(column, 799, top + 799), kBorder);
        EXPECT_EQ(at(column, 798, top + 400), kBorder);
        EXPECT_EQ(at(column, 2, top + 2), kWhite);
        EXPECT_EQ(at(column, 400, top + 100), kWhite);
    }
    EXPECT_EQ(at(column, 400, 805), kWhite);  // the gap

    // The label: grey ink near the centre of each box, and "#1" ≠ "#3".
    auto label_ink = [&](const img::Image& im, uint32_t x0, uint32_t y0, uint32_t size) {
        // Collects the first band of a 120 × 60 window around the box centre. The window has the
        // same size for every box, so two labels can be compared as strings.
        std::string ink;
        for (uint32_t y = y0 + size / 2 - 30; y < y0 + size / 2 + 30; ++y)
            for (uint32_t x = x0 + size / 2 - 60; x < x0 + size / 2 + 60; ++x)
                ink += char(at(im, x, y)[0]);
        return ink;
    };
    std::string first = label_ink(column, 0, 0, 800), third = label_ink(column, 0, 1624, 800);
    EXPECT_NE(first.find(char(134)), std::string::npos);  // full coverage somewhere
    EXPECT_NE(first, third);
    EXPECT_EQ(label_ink(column, 0, 812, 800).size(), first.size());

    img::Image stairs = render(panels, "staircase");
    ASSERT_EQ(stairs.size(), (img::Size{1156, 1144}));
    EXPECT_EQ(at(stairs, 12, 12), kBorder);
    EXPECT_EQ(at(stairs, 584, 292), kBorder);
    EXPECT_EQ(at(stairs, 12, 572), kBorder);
    EXPECT_EQ(at(stairs, 11, 12), kWhite);
    EXPECT_EQ(at(stairs, 584, 291), kWhite);
    // The last pixel of the right box is at 584 + 560 - 1 = 1143 and 292 + 560 - 1 = 851. One
    // column further is margin.
    EXPECT_EQ(at(stairs, 1143, 851), kBorder);
    EXPECT_EQ(at(stairs, 1144, 851), kWhite);
    EXPECT_NE(label_ink(stairs, 12, 572, 560).find(char(134)), std::string::npos);
}

TEST_F(Strip, WorkedExampleImagesKeepTheirPixels) {
    Panel wide = add("wide.png", flat(1600, 900, {30, 60, 90}));
    Panel small = add("small.png", flat(400, 300, {200, 10, 10}));
    img::Image out = render({wide, small}, "staircase");
    ASSERT_EQ(out.size(), (img::Size{1156, 601}));
    EXPECT_EQ(at(out, 12, 12), (Rgb{30, 60, 90}));
    EXPECT_EQ(at(out, 571, 326), (Rgb{30, 60, 90}));  // 560 × 315 from (12, 12)
    EXPECT_EQ(at(out, 571, 327), kWhite);
    // The small one is not enlarged: 400 × 300 at (80, 60) in its box at (584, 169).
    EXPECT_EQ(at(out, 664, 229), (Rgb{200, 10, 10}));
    // The far corner follows from the near one: 664 + 400 - 1 = 1063 and 229 + 300 - 1 = 528. The
    // four white probes around it catch an image that is enlarged or off by a pixel.
    EXPECT_EQ(at(out, 1063, 528), (Rgb{200, 10, 10}));
    EXPECT_EQ(at(out, 663, 229), kWhite);
    EXPECT_EQ(at(out, 664, 228), kWhite);
    EXPECT_EQ(at(out, 1064, 528), kWhite);
    EXPECT_EQ(at(out, 664, 529), kWhite);
}

TEST_F(Strip, TransparentPixelsShowTheirStoredColour) {
    // Left half transparent black, right half transparent red, one opaque row.
    img::Image rgba = make(400, 300, 4, [](uint32_t x, uint32_t y, int b) -> uint8_t {
        // Band 3 is alpha. The first row is opaque grey, and all rows below have alpha 0 but keep
        // a stored colour.
        if (y == 0) return b == 3 ? 255 : 77;
        if (b == 3) return 0;
        return x >= 200 && b == 0 ? 255 : 0;
    });
    img::Image out = render({add("alpha.png", rgba)}, "staircase");
    ASSERT_EQ(out.size(), (img::Size{1156, 444}));  // 560 × 420 box
    // The image sits at (12 + 80, 12 + 60).
    EXPECT_EQ(at(out, 92, 72), (Rgb{77, 77, 77}));
    // Alpha is dropped and not blended. Blending over the white canvas would turn both of these
    // pixels white. They map back to image columns 100 - 92 = 8 and 400 - 92 = 308, on either side
    // of the split at 200.
    EXPECT_EQ(at(out, 100, 200), (Rgb{0, 0, 0}));
    EXPECT_EQ(at(out, 400, 200), (Rgb{255, 0, 0}));
}

// The canvas width shows which layout was used: 800 for the column, 1156 for the staircase. A
// different case, a trailing space or an empty mode all fall back to the column.
TEST_F(Strip, ModeIsStaircaseOnlyWhenExact) {
    std::vector<Panel> panels{panel("none.png")};
    for (std::string_view mode : {"Staircase", "strip", "", "staircase "})
        EXPECT_EQ(render(panels, mode).width(), 800u) << mode;
    EXPECT_EQ(render(panels, "staircase").width(), 1156u);
    EXPECT_EQ(render({}, "strip").size(), (img::Size{800, 200}));
    img::Image empty = render({}, "staircase");
    EXPECT_EQ(empty.size(), (img::Size{1156, 200}));
    EXPECT_EQ(at(empty, 600, 100), kWhite);
}

TEST_F(Strip, UndecodableFilesBecomeSquarePlaceholders) {
    write_file(dir() / "p.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1600\" height=\"900\"/>");
    // A PNG whose header says 1600 × 900 but whose data is cut off: its box
    // must be square like any unreadable panel, moving the next panel down.
    img::Image noisy = make(
        1600, 900, 3, [](uint32_t x, uint32_t y, int b) { return uint8_t(x * 31 + y * 17 + b); });
    std::string png = img::encode_png(noisy);
    write_file(dir() / "cut.png", png.substr(0, png.size() / 3));
    Panel svg = panel("p.svg"), cut = panel("cut.png");
    Panel ok = add("ok.png", flat(100, 100, {5, 5, 5}));

    img::Image out = render({svg, cut, ok}, "strip");
    // If the box of the cut file came from its header, it would be 450 rows high instead of 800,
    // and this height would be 350 less.
    ASSERT_EQ(out.size(), (img::Size{800, 800 + 12 + 800 + 12 + 800}));
    EXPECT_EQ(at(out, 0, 812), kBorder);
    EXPECT_EQ(at(out, 799, 1611), kBorder);
    EXPECT_EQ(at(out, 400, 1624 + 400), (Rgb{5, 5, 5}));  // 100 × 100 centred

    // In the staircase the first panel also sets the right column's start.
    img::Image stairs = render({cut, ok}, "staircase");
    // The unreadable first panel counts as 560 high, so the right column starts at 292 and ends at
    // 852. Its header would have given 315 rows and a start at 169.
    EXPECT_EQ(stairs.size(), (img::Size{1156, 852 + 12}));
    // White at the box corner, where a placeholder would have its frame, shows that the second
    // panel was really drawn. Its 100 × 100 pixels start (560 - 100) / 2 = 230 into the box.
    EXPECT_EQ(at(stairs, 584, 292), (Rgb{255, 255, 255}));
    EXPECT_EQ(at(stairs, 584 + 230, 292 + 230), (Rgb{5, 5, 5}));
}

TEST_F(Strip, OverLargeCanvasIsRefusedAndRowlessPanelsAreDrawnAsNothing) {
    // At an aspect of 1 / 10000 the box is 5,600,000 rows high in the staircase and 8,000,000 in
    // the column, so both modes must hit the cap.
    Panel thin = add("thin.png", flat(1, 10000, {0, 0, 0}));
    for (std::string_view mode : {"staircase", "strip"}) {
        try {
            build_comic_strip({thin}, mode, dir());
            // FAIL returns from the whole test, so a missing exception in the first mode also
            // skips the second mode and the checks below.
            FAIL() << "expected the canvas cap";
        } catch (const AppError& e) {
            EXPECT_EQ(e.code, "error");
            EXPECT_NE(e.message.find("长图过大"), std::string::npos) << e.message;
        }
    }
    // 1000 × 1 gives a box of 0 rows: alone it leaves a canvas of no rows,
    // which is exported as one white row rather than failing.
    Panel flat_line = add("line.png", flat(1000, 1, {0, 0, 0}));
    img::Image alone = render({flat_line}, "strip");
    EXPECT_EQ(alone.size(), (img::Size{800, 1}));
    for (uint32_t x : {0u, 400u, 799u}) EXPECT_EQ(at(alone, x, 0), (Rgb{255, 255, 255}));
    // With another panel it is just a gap; in the staircase it has no rows
    // but still sets where the right column starts (0 ÷ 2 + 12).
    img::Image two = render({flat_line, add("sq.png", flat(10, 10, {1, 2, 3}))}, "strip");
    // The rowless box still takes its place in the column: 0 rows, a gap of 12, then 800.
    EXPECT_EQ(two.size(), (img::Size{800, 812}));
    img::Image stairs = render({flat_line, add("sq2.png", flat(560, 560, {1, 2, 3}))}, "staircase");
    EXPECT_EQ(stairs.size(), (img::Size{1156, 12 + 560 + 12}));
    EXPECT_EQ(at(stairs, 584, 12), (Rgb{1, 2, 3}));
    EXPECT_EQ(at(stairs, 12, 12), (Rgb{255, 255, 255}));
}

// The whole canvas composed the plain way, for comparison.
img::Image compose_whole(const std::vector<Panel>& panels, bool staircase,
                         const std::filesystem::path& dir) {
    // Geometry comes from the same strip functions that the tests above check on their own, so a
    // mistake there would not show up as a difference here. What this composition checks is how
    // the panels are decoded, scaled and put together.
    uint32_t bw = strip::box_width(staircase);
    std::vector<uint32_t> heights;
    std::vector<std::optional<img::Image>> images;
    for (const Panel& p : panels) {
        std::ifstream in(dir / p.storage_key, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        try {
            // Nothing has been pushed yet if decoding throws, so the handler can add exactly one
            // entry to each vector. Images and heights must stay aligned with the panels, because
            // the loop below uses one index for all three.
            images.push_back(img::to_rgb8(img::decode(bytes)));
            heights.push_back(
                strip::box_height(bw, double(images.back()->width()) / images.back()->height()));
        } catch (const img::ImageError&) {
            images.push_back(std::nullopt);
            // An unreadable panel gets a square box, so the panels after it land where the
            // renderer puts them.
            heights.push_back(bw);
        }
    }
    auto lay = strip::layout(heights, staircase);
    img::Image canvas = img::solid(uint32_t(lay.width), uint32_t(lay.height), {255, 255, 255});
    for (size_t i = 0; i < panels.size(); ++i) {
        const Placement& b = lay.boxes[i];
        if (!images[i]) continue;  // placeholders are checked elsewhere
        Extent e =
            strip::shrink_to_box({images[i]->width(), images[i]->height()}, {b.width, b.height});
        // A box without rows shrinks to a height of 0, which leaves nothing to scale or paste.
        if (e.height == 0) continue;
        img::Image scaled = img::resize(*images[i], e.width, e.height);
        // The scaled image never exceeds its box, so these unsigned differences cannot wrap. An
        // odd remainder rounds towards the top left: 559 in a width of 560 gives an offset of 0.
        img::paste(canvas, scaled, b.x + (b.width - e.width) / 2,
                   int64_t(b.y) + (b.height - e.height) / 2);
    }
    return canvas;
}

TEST_F(Strip, StreamedStripEqualsTheWholeCanvasComposition) {
    // Many panels of assorted shapes and formats, so that several are decoded
    // at once and the two columns drift apart.
    std::vector<Panel> panels;
    const img::Size shapes[] = {{900, 600},  {300, 1000}, {1000, 1000}, {640, 480},
                                {1600, 400}, {400, 1600}, {801, 799},   {100, 60}};
    for (int i = 0; i < 16; ++i) {
        img::Size s = shapes[i % 8];
        img::Image im = make(s.width, s.height, 3, [i](uint32_t x, uint32_t y, int b) {
            // The pattern depends on the panel index, so panels that are swapped or drawn in the
            // wrong box change the bytes even when their shapes are the same.
            return uint8_t((x * (i + 3) + y * (b + 1) * 7 + i * 40) & 0xff);
        });
        std::string key = "p" + std::to_string(i) + (i % 3 == 0 ? ".jpg" : ".png");
        // Panels 0, 3, 6, 9, 12 and 15 are stored as JPEG, which add cannot do because it encodes
        // PNG. The lossy format does not disturb the exact comparison, since both compositions
        // decode the same file.
        if (i % 3 == 0) {
            void* buf = nullptr;
            size_t size = 0;
            img::to_vips(im).write_to_buffer(".jpg", &buf, &size);
            write_file(dir() / key, std::string(static_cast<char*>(buf), size));
            // The buffer comes from GLib's allocator and belongs to the caller. The string above
            // holds its own copy, so it can be freed here.
            g_free(buf);
            panels.push_back(panel(key));
        } else {
            panels.push_back(add(key, im));
        }
    }
    for (bool staircase : {false, true}) {
        img::Image streamed = render(panels, staircase ? "staircase" : "strip");
        img::Image whole = compose_whole(panels, staircase, dir());
        // This must be a fatal check: memcmp below reads as many bytes from the streamed image as
        // the whole one has, and would run past the end of a smaller one.
        ASSERT_EQ(streamed.size(), whole.size());
        EXPECT_EQ(std::memcmp(streamed.data(), whole.data(), whole.row_bytes() * whole.height()), 0)
            << (staircase ? "staircase" : "strip");
    }
}

}  // namespace
}  // namespace qelvo
