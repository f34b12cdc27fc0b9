// Frames of the video composition: one PNG per segment at the first image's
// size, each shot image fitted and centred on opaque black.
#include <fstream>

#include <gtest/gtest.h>

#include "error.h"
#include "services/imaging.h"
#include "services/imaging/vips/vips_image.h"
#include "services/video.h"
#include "support.h"

namespace qelvo {
namespace {

namespace fs = std::filesystem;

// The defaulted comparison covers all four channels, so one EXPECT_EQ on a pixel checks colour and
// opacity together.
struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

// GoogleTest builds a new fixture for each test, so stored images and written frames never carry
// over between tests. Source images go under storage(); normalize_frames writes its results under
// work().
class FramesTest : public ::testing::Test {
protected:
    fs::path storage() const { return dir_.path() / "storage"; }
    fs::path work() const { return dir_.path() / "work"; }

    void SetUp() override {
        fs::create_directories(storage());
        fs::create_directories(work());
    }

    // Stores a solid image under `key` (RGBA when alpha is given).
    std::string store(const std::string& key, uint32_t w, uint32_t h, std::vector<uint8_t> colour) {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the key is returned and can be read at once.
        std::ofstream(storage() / key, std::ios::binary)
            << imaging::encode_png(imaging::solid(w, h, colour));
        return key;
    }

    // The band count is checked on the image as decoded, before to_rgba8, because afterwards a
    // frame saved without alpha could no longer be told apart. EXPECT is used since ASSERT macros
    // need a function returning void.
    static imaging::Image read_frame(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        const auto img = imaging::decode(bytes);
        EXPECT_EQ(img.bands(), 4) << path << " is RGBA";
        return imaging::to_rgba8(img);
    }
    // Works only on four-byte pixels, such as the result of read_frame. Rows are stepped by
    // row_bytes(), and x and y are not range-checked.
    static Rgba pixel(const imaging::Image& img, uint32_t x, uint32_t y) {
        const uint8_t* p = img.data() + y * img.row_bytes() + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    FrameSet frames(const std::vector<Segment>& segments) {
        return normalize_frames(segments, storage(), work());
    }

    // One second of text with the given key; passing std::nullopt gives a segment without a
    // picture.
    static Segment seg(std::optional<std::string> key) { return {"字", std::move(key), 0, 1000}; }

    test::TempDir dir_;
};

constexpr Rgba kBlack{0, 0, 0, 255};

TEST_F(FramesTest, FirstImageSetsTheSizeAndLaterOnesAreFittedAndCentred) {
    const auto first = store("a.png", 1080, 1920, {200, 10, 10});
    const auto wide = store("b.png", 1920, 1080, {10, 200, 10});
    // The first segment has no image, so the expected 1080 × 1920 has to come from the first
    // segment that has one, not simply from segment 0.
    const auto set = frames({{"", std::nullopt, 0, 500}, seg(first), seg(wide)});
    EXPECT_EQ(set.width, 1080u);
    EXPECT_EQ(set.height, 1920u);
    // ASSERT stops the test here on a wrong count, since the lines below index the paths.
    ASSERT_EQ(set.paths.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(set.paths[i], (work() / ("frame_" + std::to_string(i) + ".png")).string());

    const auto filler = read_frame(set.paths[0]);
    EXPECT_EQ(filler.size(), (imaging::Size{1080, 1920}));
    EXPECT_EQ(pixel(filler, 540, 960), kBlack);

    // An image that already has the frame's size fills it to the corner, without any border.
    EXPECT_EQ(pixel(read_frame(set.paths[1]), 0, 0), (Rgba{200, 10, 10, 255}));

    // 1920 × 1080 scaled by 1080/1920: 1080 × 607.5, rounded to 608, at (0, 656).
    const auto scaled = read_frame(set.paths[2]);
    // The image covers rows 656 to 1263, as (1920 − 608) / 2 = 656 and 656 + 608 = 1264. Checking
    // the row on either side of both edges catches a shift or a wrong height of a single pixel.
    EXPECT_EQ(pixel(scaled, 540, 655), kBlack);
    EXPECT_EQ(pixel(scaled, 540, 656), (Rgba{10, 200, 10, 255}));
    EXPECT_EQ(pixel(scaled, 540, 1263), (Rgba{10, 200, 10, 255}));
    EXPECT_EQ(pixel(scaled, 540, 1264), kBlack);
}

TEST_F(FramesTest, AThinImageKeepsOnePixelOfWidth) {
    const auto square = store("sq.png", 1000, 1000, {0, 0, 255});
    const auto thin = store("thin.png", 1, 3000, {255, 255, 255});
    const auto set = frames({seg(square), seg(thin)});
    const auto frame = read_frame(set.paths[1]);
    // 1 × 3000 → 0.33 × 1000: the width is raised to 1, placed at x = 499.
    EXPECT_EQ(pixel(frame, 498, 500), kBlack);
    // Column (1000 − 1) / 2 = 499 in whole numbers. Rows 0 and 999 show that the full height is
    // used, while columns 498 and 500 show that the width is exactly one.
    EXPECT_EQ(pixel(frame, 499, 0), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(pixel(frame, 499, 999), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(pixel(frame, 500, 500), kBlack);
}

TEST_F(FramesTest, TransparencyShowsBlackAndFramesAreOpaque) {
    // Fully transparent red: only black must remain.
    const auto set = frames({seg(store("t.png", 40, 30, {255, 0, 0, 0})),
                             seg(store("h.png", 40, 30, {255, 0, 0, 128}))});
    EXPECT_EQ(pixel(read_frame(set.paths[0]), 20, 15), kBlack);
    const Rgba half = pixel(read_frame(set.paths[1]), 20, 15);
    EXPECT_EQ(half.a, 255);
    // Red 255 at alpha 128 over black gives 255 × 128 / 255 = 128; the tolerance of 1 leaves room
    // for rounding in the blend.
    EXPECT_NEAR(half.r, 128, 1);
    EXPECT_EQ(half.g, 0);
}

TEST_F(FramesTest, SidesRoundDownToEvenAndWithoutImagesFramesAreFullHdBlack) {
    // The H.264 encoder takes even sides up to 16384 only.
    struct Case {
        uint32_t w, h;
        std::optional<imaging::Size> frame;  // none: refused
    };
    // Odd sides lose one pixel, but a side of 1 becomes 2 rather than 0. The limit applies after
    // rounding: 16385 becomes 16384 and passes, while 16386 is already even and is refused. Either
    // side alone is enough to refuse, as 100000 × 1 shows.
    const std::vector<Case> cases = {
        {1001, 751, imaging::Size{1000, 750}},
        {641, 481, imaging::Size{640, 480}},
        {1, 1, imaging::Size{2, 2}},
        {1, 3000, imaging::Size{2, 3000}},
        {16385, 3, imaging::Size{16384, 2}},
        {100000, 1, std::nullopt},
        {2, 16386, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts with an empty directory; otherwise frames of an earlier case would
        // break the emptiness check below.
        fs::remove_all(work());
        fs::create_directories(work());
        const std::string key = std::to_string(c.w) + "x" + std::to_string(c.h) + ".png";
        store(key, c.w, c.h, {1, 2, 3});
        if (c.frame) {
            const auto set = frames({seg(key)});
            EXPECT_EQ((imaging::Size{set.width, set.height}), *c.frame) << key;
            const auto frame = read_frame(set.paths[0]);
            EXPECT_EQ(frame.size(), *c.frame) << key;
            // The column just left of the centre is chosen for narrow images: 1 × 3000 in a frame
            // 2 wide covers only column 0, and 2 / 2 − 1 = 0.
            EXPECT_EQ(pixel(frame, c.frame->width / 2 - 1, c.frame->height / 2),
                      (Rgba{1, 2, 3, 255}));
            continue;
        }
        try {
            // The segment without a picture comes first, so a frame for it would already be on
            // disk if sizes were checked only when each image's turn came.
            frames({seg(std::nullopt), seg(key)});
            // ADD_FAILURE records the failure without throwing, so the handler below does not run
            // for it.
            ADD_FAILURE() << key << " was not refused";
        } catch (const AppError& e) {
            EXPECT_EQ(e.code, "video_provider_error");
            EXPECT_EQ(e.message, "分镜图尺寸超出视频编码上限(" + key + "): " + std::to_string(c.w) +
                                     " × " + std::to_string(c.h) + "，宽和高都不能超过 16384 像素");
        }
        EXPECT_TRUE(fs::is_empty(work())) << key << ": refused before any frame";
    }

    // With no key in any segment there is no image to take a size from, and the default of 1920 ×
    // 1080 applies.
    const auto set = frames({seg(std::nullopt), {"", std::nullopt, 1000, 2000}});
    EXPECT_EQ(set.width, 1920u);
    EXPECT_EQ(set.height, 1080u);
    EXPECT_EQ(pixel(read_frame(set.paths[1]), 960, 540), kBlack);
    EXPECT_TRUE(frames({}).paths.empty());
}

TEST_F(FramesTest, UnreadableImagesFailNamingTheirKey) {
    std::ofstream(storage() / "0123.svg")
        << R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)";
    const auto good = store("good.png", 16, 9, {9, 9, 9});
    struct Case {
        std::vector<Segment> segments;
        std::string prefix;
        // Files expected in work() after the error. Frames are written in segment order and those
        // before the failing segment stay: a failure at index 2 leaves two.
        size_t frames_left;
    };
    const std::vector<Case> cases = {
        // The SVG is the first image: the size falls back to 1920 × 1080
        // silently, then its own frame fails.
        {{seg("0123.svg")}, "解码分镜图失败(0123.svg): ", 0},
        {{seg(good), seg(std::nullopt), seg("0123.svg")}, "解码分镜图失败(0123.svg): ", 2},
        {{seg(good), seg("missing.png")},
         "读取分镜图失败(missing.png): No such file or directory",
         1},
    };
    for (const auto& c : cases) {
        fs::remove_all(work());
        fs::create_directories(work());
        try {
            frames(c.segments);
            ADD_FAILURE() << c.prefix;
        } catch (const AppError& e) {
            EXPECT_EQ(e.code, "video_provider_error");
            // Only the beginning is compared, because the decoder's own text follows the SVG
            // prefix. A message shorter than the prefix makes substr return less and the check
            // fail, without an exception.
            EXPECT_EQ(e.message.substr(0, c.prefix.size()), c.prefix) << e.message;
        }
        EXPECT_EQ(static_cast<size_t>(
                      std::distance(fs::directory_iterator(work()), fs::directory_iterator())),
                  c.frames_left)
            << c.prefix;
    }
}

TEST_F(FramesTest, ImagesAreRecognisedByContentNotName) {
    // A JPEG stored under a .png key still decodes.
    std::ofstream(storage() / "j.png", std::ios::binary) << [] {
        std::string out;
        const auto img = imaging::solid(8, 6, {50, 60, 70});
        void* buf = nullptr;
        size_t size = 0;
        // libvips allocates the buffer and the caller owns it, so the bytes are copied into the
        // string before g_free releases them.
        to_vips(img).write_to_buffer(".jpg", &buf, &size);
        out.assign(static_cast<char*>(buf), size);
        g_free(buf);
        return out;
    }();
    const auto set = frames({seg("j.png")});
    // Both sides are even, so the size is kept as stored. Had the size not been readable, the
    // fallback of 1920 × 1080 would appear here.
    EXPECT_EQ(set.width, 8u);
    EXPECT_EQ(set.height, 6u);
}

}  // namespace
}  // namespace qelvo
