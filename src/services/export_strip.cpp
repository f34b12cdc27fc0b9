// The comic-strip renderer. The canvas is never held whole: panels are decoded
// and scaled on worker threads a few ahead of need, and canvas rows go to the
// PNG encoder top to bottom as soon as the panels crossing them are ready.
//
// Box heights come from each image's header. The one case where the header
// reads but the pixels do not (a damaged file, or one deleted meanwhile) turns
// the panel into a square placeholder, which moves everything below it: the
// render then starts over with that panel marked, so the result is the same as
// if every image had been decoded before the layout.
#include <ft2build.h>

#include "services/export.h"
#include FT_FREETYPE_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "embedded.h"
#include "error.h"
#include "services/imaging.h"
#include "util/executor.h"

namespace qelvo {
namespace strip {

uint32_t box_height(uint32_t box_width, double aspect) {
    double h = box_width / aspect;
    if (std::isnan(h) || h <= 0) return 0;
    if (h >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(h);
}

namespace {

uint32_t nearest_at_least_1(double v) {
    double r = std::round(v);  // halves away from zero
    if (!(r >= 1)) return 1;
    return r >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(r);
}

}  // namespace

Extent shrink_to_box(Extent image, Extent box) {
    if (image.width <= box.width && image.height <= box.height) return image;
    Extent e = image;
    if (e.width > box.width) {
        e = {box.width,
             nearest_at_least_1(static_cast<double>(box.width) * image.height / image.width)};
    }
    if (e.height > box.height) {
        e = {nearest_at_least_1(static_cast<double>(e.width) * box.height / e.height), box.height};
    }
    return e;
}

Layout layout(const std::vector<uint32_t>& heights, bool staircase) {
    Layout out;
    const size_t n = heights.size();
    out.boxes.resize(n);
    if (!staircase) {
        out.width = kColumnWidth;
        if (n == 0) {
            out.height = kEmptyHeight;
            return out;
        }
        uint64_t y = 0;
        for (size_t i = 0; i < n; ++i) {
            out.boxes[i] = {0, y, kColumnWidth, heights[i]};
            y += heights[i];
            if (i + 1 < n) y += kColumnGap;
        }
        out.height = y;
        return out;
    }
    out.width = kStairCanvas;
    if (n == 0) {
        out.height = kEmptyHeight;
        return out;
    }
    const uint64_t right_start = heights[0] / 2 + kStairMargin;
    uint64_t left = kStairMargin, right = right_start;
    for (size_t i = 0; i < n; ++i) {
        uint64_t& y = i % 2 == 0 ? left : right;
        out.boxes[i] = {i % 2 == 0 ? kStairMargin : kStairRightX, y, kStairBox, heights[i]};
        y += heights[i];
    }
    // left = 12 + ΣhL, right = R + ΣhR.
    out.height = std::max(left, right) + kStairMargin;
    return out;
}

}  // namespace strip

namespace {

using strip::Extent;
using strip::Placement;

// ---- the label font ----------------------------------------------------------

constexpr uint8_t kOutline[3] = {210, 210, 215};
constexpr uint8_t kLabel[3] = {134, 134, 139};

// A rendered label: glyph coverage over its measured box.
struct Label {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> coverage;
};

class LabelFont {
public:
    // The shared face, parsed on first use; "嵌入字体损坏" when it cannot be.
    static LabelFont& get() {
        static LabelFont* font = nullptr;
        static std::once_flag once;
        std::call_once(once, [] { font = new LabelFont(); });  // never destroyed
        if (!font->face_) throw AppError::make("嵌入字体损坏", "error");
        return *font;
    }

    // The text at 48 pixels from ascender to descender. Its box is the pen
    // advance wide and the line (ascender − descender) high; the baseline
    // sits at the ascender.
    Label render(std::string_view text) {
        std::lock_guard lock(mutex_);  // an FT_Face is not for two threads at once
        const FT_Size_Metrics& m = face_->size->metrics;
        const long ascender = m.ascender >> 6;
        Label label;
        label.height = static_cast<uint32_t>((m.ascender - m.descender) >> 6);
        long pen = 0;
        struct Placed {
            long x, y;
            uint32_t w, h;
            int pitch;
            std::vector<uint8_t> pixels;
        };
        std::vector<Placed> glyphs;
        for (char c : text) {
            if (FT_Load_Char(face_, static_cast<unsigned char>(c), FT_LOAD_RENDER)) continue;
            FT_GlyphSlot g = face_->glyph;
            Placed p{(pen >> 6) + g->bitmap_left,
                     ascender - g->bitmap_top,
                     g->bitmap.width,
                     g->bitmap.rows,
                     g->bitmap.pitch,
                     {}};
            size_t bytes = static_cast<size_t>(std::abs(g->bitmap.pitch)) * g->bitmap.rows;
            if (g->bitmap.buffer) p.pixels.assign(g->bitmap.buffer, g->bitmap.buffer + bytes);
            glyphs.push_back(std::move(p));
            pen += g->advance.x;
        }
        label.width = static_cast<uint32_t>((pen + 63) >> 6);
        label.coverage.assign(static_cast<size_t>(label.width) * label.height, 0);
        for (const Placed& g : glyphs) {
            for (uint32_t r = 0; r < g.h; ++r) {
                long y = g.y + r;
                if (y < 0 || y >= static_cast<long>(label.height)) continue;
                const uint8_t* src = g.pixels.data() + static_cast<size_t>(std::abs(g.pitch)) * r;
                for (uint32_t c = 0; c < g.w; ++c) {
                    long x = g.x + c;
                    if (x < 0 || x >= static_cast<long>(label.width)) continue;
                    uint8_t& dst = label.coverage[static_cast<size_t>(y) * label.width + x];
                    dst = std::max(dst, src[c]);
                }
            }
        }
        return label;
    }

private:
    LabelFont() {
        const embedded::File* file = nullptr;
        for (const auto& f : embedded::label_fonts())
            if (f.path == "/FiraSans-Regular.ttf") file = &f;
        if (!file || FT_Init_FreeType(&library_)) return;
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(library_, file->begin, static_cast<FT_Long>(file->end - file->begin),
                               0, &face))
            return;
        FT_Size_RequestRec request{FT_SIZE_REQUEST_TYPE_REAL_DIM, 48 << 6, 48 << 6, 0, 0};
        if (FT_Request_Size(face, &request)) {
            FT_Done_Face(face);
            return;
        }
        face_ = face;
    }

    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    std::mutex mutex_;
};

// ---- panel boxes --------------------------------------------------------------

void put(imaging::Image& box, int64_t x, int64_t y, const uint8_t colour[3]) {
    if (x < 0 || y < 0 || x >= box.width() || y >= box.height()) return;
    std::memcpy(box.data() + y * box.row_bytes() + x * 3, colour, 3);
}

void outline(imaging::Image& box, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    for (int64_t x = x0; x <= x1; ++x) {
        put(box, x, y0, kOutline);
        put(box, x, y1, kOutline);
    }
    for (int64_t y = y0; y <= y1; ++y) {
        put(box, x0, y, kOutline);
        put(box, x1, y, kOutline);
    }
}

// The grey placeholder of an unreadable panel: a 2 px border and "#<seq+1>".
imaging::Image placeholder(uint32_t w, uint32_t h, uint64_t seq) {
    imaging::Image box = imaging::solid(w, h, {255, 255, 255});
    int64_t W = w, H = h;
    outline(box, 0, 0, W - 1, H - 1);
    if (h >= 2) outline(box, 1, 1, W - 2, H - 2);
    Label label = LabelFont::get().render("#" + std::to_string(seq + 1));
    int64_t lx = label.width > w ? 0 : (w - label.width) / 2;
    int64_t ly = label.height > h ? 0 : (h - label.height) / 2;
    for (uint32_t r = 0; r < label.height; ++r) {
        if (ly + r >= H) break;
        uint8_t* row = box.data() + (ly + r) * box.row_bytes();
        for (uint32_t c = 0; c < label.width; ++c) {
            if (lx + c >= W) break;
            unsigned a = label.coverage[static_cast<size_t>(r) * label.width + c];
            if (a == 0) continue;
            uint8_t* px = row + (lx + c) * 3;
            for (int k = 0; k < 3; ++k)
                px[k] = static_cast<uint8_t>((kLabel[k] * a + px[k] * (255 - a) + 127) / 255);
        }
    }
    return box;
}

// What the header of a panel's file says, before any pixel is decoded.
struct Probe {
    bool readable = false;  // false: placeholder in a square box
    Extent size{0, 0};
};

Probe probe_panel(const std::filesystem::path& path) {
    try {
        imaging::Image img = imaging::open_file(path);
        return {true, {img.width(), img.height()}};
    } catch (const imaging::ImageError&) {
        return {};
    }
}

uint32_t panel_height(const Probe& p, uint32_t box_width) {
    if (!p.readable || p.size.height == 0) return box_width;  // aspect 1.0
    double aspect = static_cast<double>(p.size.width) / static_cast<double>(p.size.height);
    return strip::box_height(box_width, aspect);
}

// A panel ready to be drawn: the scaled image (or the whole placeholder box)
// and its offset in the box; empty when nothing shows (a box of no rows).
struct Drawn {
    imaging::Image image;
    uint32_t x = 0, y = 0;
};

struct LateFailure {
    size_t panel;
};

Drawn draw_panel(const std::filesystem::path& path, const Probe& probe, const Placement& box,
                 uint64_t seq, size_t index) {
    if (!probe.readable) return {placeholder(box.width, box.height, seq), 0, 0};
    try {
        imaging::Image src = imaging::open_file(path);
        if (src.width() != probe.size.width || src.height() != probe.size.height)
            throw imaging::DecodeError("the file changed");
        Extent e = strip::shrink_to_box(probe.size, {box.width, box.height});
        if (e.width == 0 || e.height == 0 || box.height == 0) {
            imaging::check_decodable(src);  // an undecodable one would be square
            return {};
        }
        imaging::Image img = imaging::resize_rgb8(src, e.width, e.height);
        return {img, (box.width - e.width) / 2, (box.height - e.height) / 2};
    } catch (const imaging::ImageError&) {
        if (box.height == box.width) return {placeholder(box.width, box.height, seq), 0, 0};
        throw LateFailure{index};
    }
}

// ---- streaming ------------------------------------------------------------------

// Panels decoded at once: a few, each holding a scaled panel.
size_t decode_width() { return std::min(Executor::cpu().size(), 4u); }

// Panels drawn on the CPU executor, taken in the order in which the canvas
// first needs each one. At most `window` panels are drawn and not yet
// finished with, so memory stays at a few scaled panels whatever the panel
// count. Waiting for a panel, the caller draws panels no worker has taken.
class PanelQueue {
public:
    PanelQueue(std::vector<size_t> order, std::function<Drawn(size_t)> work)
        : order_(std::move(order)),
          work_(std::move(work)),
          slots_(order_.size()),
          window_(decode_width() + 2) {
        top_up();
    }
    ~PanelQueue() {
        stop_ = true;
        try {
            group_.wait();
        } catch (...) {
        }
    }

    // The drawn panel at position `k` of the order; rethrows its failure.
    Drawn take(size_t k) {
        while (submitted_ <= k) submit();
        std::unique_lock lock(mutex_);
        while (!slots_[k].done) {
            lock.unlock();
            const bool ran = group_.run_one();
            lock.lock();
            if (!ran) ready_.wait(lock, [&] { return slots_[k].done; });
        }
        if (slots_[k].error) std::rethrow_exception(slots_[k].error);
        return std::move(slots_[k].drawn);
    }
    // The canvas is done with one taken panel.
    void release() {
        ++released_;
        top_up();
    }

private:
    struct Slot {
        bool done = false;
        Drawn drawn;
        std::exception_ptr error;
    };

    void top_up() {
        while (submitted_ < order_.size() && submitted_ < released_ + window_) submit();
    }
    void submit() {
        group_.run([this, k = submitted_++] { produce(k); });
    }
    void produce(size_t k) {
        if (stop_) return;
        Slot result;
        try {
            result.drawn = work_(order_[k]);
        } catch (...) {
            result.error = std::current_exception();
        }
        result.done = true;
        {
            std::lock_guard lock(mutex_);
            slots_[k] = std::move(result);
        }
        ready_.notify_all();
    }

    std::vector<size_t> order_;
    std::function<Drawn(size_t)> work_;
    std::vector<Slot> slots_;
    const size_t window_;
    size_t submitted_ = 0, released_ = 0;  // the caller's thread only
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    TaskGroup group_;  // last: waited for before the members its tasks use go
};

std::string encode(imaging::PngStream& png) {
    try {
        return png.finish();
    } catch (const imaging::ImageError& e) {
        throw step_error("PNG 编码", e.what());
    }
}

std::string white_png(uint32_t width, uint32_t height) {
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3, 255);
    imaging::PngStream png(width, 3, height);
    for (uint32_t y = 0; y < height; ++y) png.add_row(row.data());
    return encode(png);
}

// One attempt at the whole strip with the given probes.
std::string render(const std::vector<Panel>& panels, bool staircase,
                   const std::filesystem::path& storage_dir, const std::vector<Probe>& probes) {
    const uint32_t box_w = strip::box_width(staircase);
    std::vector<uint32_t> heights;
    for (const Probe& p : probes) heights.push_back(panel_height(p, box_w));
    strip::Layout lay = strip::layout(heights, staircase);
    if (lay.width * lay.height > strip::kMaxCanvasPixels)
        throw AppError::make("长图过大（" + std::to_string(lay.width) + " × " +
                                 std::to_string(lay.height) + " 像素），超过 " +
                                 std::to_string(strip::kMaxCanvasPixels) +
                                 " 像素的上限，请减少分镜或更换比例极端的图片",
                             "error");
    const auto width = static_cast<uint32_t>(lay.width);
    // Panels of no rows (images more than 800 times as wide as high) are
    // drawn as nothing; when they are all the canvas holds, it keeps one
    // white row, since a PNG cannot be empty. Every box keeps its place.
    const auto height = std::max<uint32_t>(1, static_cast<uint32_t>(lay.height));

    // Panels in the order their boxes begin on the canvas.
    std::vector<size_t> order(panels.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return lay.boxes[a].y < lay.boxes[b].y; });

    PanelQueue queue(order, [&](size_t i) {
        return draw_panel(storage_dir / panels[i].storage_key, probes[i], lay.boxes[i],
                          panels[i].seq, i);
    });

    struct Active {
        Placement box;
        Drawn drawn;
    };
    std::vector<Active> active;
    size_t next = 0;
    imaging::PngStream png(width, 3, height);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    auto retire_before = [&](uint64_t y) {
        for (size_t i = 0; i < active.size();) {
            if (active[i].box.y + active[i].box.height <= y) {
                active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
                queue.release();
            } else {
                ++i;
            }
        }
    };
    for (uint32_t y = 0; y <= height; ++y) {
        retire_before(y);
        while (next < order.size() && lay.boxes[order[next]].y <= y) {
            active.push_back({lay.boxes[order[next]], queue.take(next)});
            ++next;
            retire_before(y);  // boxes without rows
        }
        if (y == height) break;
        std::memset(row.data(), 255, row.size());
        for (const Active& a : active) {
            const imaging::Image& img = a.drawn.image;
            if (img.empty()) continue;
            uint64_t in_box = y - a.box.y;
            if (in_box < a.drawn.y || in_box >= a.drawn.y + img.height()) continue;
            std::memcpy(row.data() + (static_cast<size_t>(a.box.x) + a.drawn.x) * 3,
                        img.data() + (in_box - a.drawn.y) * img.row_bytes(), img.row_bytes());
        }
        png.add_row(row.data());
    }
    // Boxes that begin below the last row hold no rows; their files are
    // still checked, as any of them may turn into a placeholder.
    for (; next < order.size(); ++next) {
        queue.take(next);
        queue.release();
    }
    return encode(png);
}

}  // namespace

std::string build_comic_strip(const std::vector<Panel>& panels, std::string_view mode,
                              const std::filesystem::path& storage_dir) {
    const bool staircase = mode == "staircase";
    if (panels.empty())
        return white_png(staircase ? strip::kStairCanvas : strip::kColumnWidth,
                         strip::kEmptyHeight);

    std::vector<Probe> probes(panels.size());
    parallel_for(panels.size(), decode_width(),
                 [&](size_t i) { probes[i] = probe_panel(storage_dir / panels[i].storage_key); });
    for (;;) {
        try {
            return render(panels, staircase, storage_dir, probes);
        } catch (const LateFailure& f) {
            probes[f.panel] = Probe{};  // a placeholder from now on
        }
    }
}

}  // namespace qelvo
