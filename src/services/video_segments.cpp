// The segments of a video composition: the timeline, one frame per segment
// and the concat lists.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "db/pool.h"
#include "error.h"
#include "services/imaging.h"
#include "services/video.h"
#include "util/executor.h"

namespace qelvo {

namespace {

namespace fs = std::filesystem;

constexpr imaging::Size kDefaultFrame{1920, 1080};
// The H.264 encoder's largest picture side.
constexpr uint32_t kMaxFrameSide = 16384;
// Frames rendered at once: each holds a decoded image and a canvas.
constexpr size_t kFramesAtOnce = 4;

// Reads and decodes a shot image by its content, whatever its name says.
imaging::Image load_image_sniff(const fs::path& path) {
    const std::string name = path_text(path.filename());
    std::string bytes;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (in) {
        bytes.resize(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
        in.seekg(0);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (!in)
        throw AppError::video_provider_error("读取分镜图失败(" + name +
                                             "): " + std::strerror(errno ? errno : EIO));
    try {
        return imaging::decode(bytes);
    } catch (const imaging::ImageError& e) {
        throw AppError::video_provider_error("解码分镜图失败(" + name + "): " + e.what());
    }
}

void write_frame(const fs::path& path, const imaging::Image& canvas) {
    std::string png;
    try {
        png = imaging::encode_png(canvas, imaging::PngEffort::Fast);
    } catch (const imaging::ImageError& e) {
        throw video_step_error("写统一尺寸帧", e.what());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) throw video_step_error("写统一尺寸帧", std::strerror(errno ? errno : EIO));
}

// A path between single quotes as the concat demuxer reads it: everything is
// literal up to the next quote, so a quote closes, is written escaped, and
// reopens. A path without quotes is written unchanged.
std::string concat_quoted(std::string_view path) {
    std::string out = "'";
    for (char c : path) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Each side rounded down to an even number, at least 2.
imaging::Size frame_size_of(imaging::Size image) {
    auto even = [](uint32_t side) { return std::max<uint32_t>(2, side & ~1u); };
    return {even(image.width), even(image.height)};
}

void check_frame_size(imaging::Size image, std::string_view image_key) {
    const imaging::Size frame = frame_size_of(image);
    if (frame.width <= kMaxFrameSide && frame.height <= kMaxFrameSide) return;
    throw AppError::video_provider_error("分镜图尺寸超出视频编码上限(" + std::string(image_key) +
                                         "): " + std::to_string(image.width) + " × " +
                                         std::to_string(image.height) + "，宽和高都不能超过 " +
                                         std::to_string(kMaxFrameSide) + " 像素");
}

}  // namespace

std::vector<TimelineShot> load_timeline_shots(db::Pool& pool, std::string_view project_id) {
    return db::step("查询分镜图", [&] {
        std::vector<TimelineShot> shots;
        auto conn = pool.acquire();
        conn.query(
                "SELECT si.storage_key, s.start_ms, s.end_ms, s.content FROM shots s "
                "LEFT JOIN shot_images si ON si.id = s.selected_image_id "
                "WHERE s.project_id = ? ORDER BY s.\"index\"",
                project_id)
            .each([&](const db::Row& row) {
                shots.push_back({row.opt_text("storage_key"), row.i64("start_ms"),
                                 row.i64("end_ms"), row.text("content")});
            });
        return shots;
    });
}

std::vector<Segment> build_timeline(const std::vector<TimelineShot>& shots) {
    std::vector<Segment> segments;
    segments.reserve(shots.size() + 1);
    for (const auto& shot : shots)
        segments.push_back({shot.content, shot.storage_key, shot.start_ms, shot.end_ms});
    for (size_t i = 0; i + 1 < segments.size(); ++i)
        if (segments[i].end_ms < segments[i + 1].start_ms)
            segments[i].end_ms = segments[i + 1].start_ms;
    if (!segments.empty() && segments.front().start_ms > 0)
        segments.insert(segments.begin(), Segment{"", std::nullopt, 0, segments.front().start_ms});
    return segments;
}

FrameSet normalize_frames(const std::vector<Segment>& segments, const fs::path& storage_dir,
                          const fs::path& work_dir) {
    // The first image sets the frame size; it is kept for its own frame
    // rather than decoded twice. One that fails here fails again below.
    // The H.264 encoder takes only even sides up to its limit, so odd sides
    // are rounded down, and a size beyond the limit is refused here rather
    // than by ffmpeg after every frame has been rendered.
    imaging::Size frame = kDefaultFrame;
    std::optional<imaging::Image> first;
    size_t first_index = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (!segments[i].image_key) continue;
        try {
            first = load_image_sniff(storage_dir / *segments[i].image_key);
            frame = frame_size_of(first->size());
            first_index = i;
        } catch (const AppError&) {
        }
        if (first) check_frame_size(first->size(), *segments[i].image_key);
        break;
    }

    FrameSet set{{}, frame.width, frame.height};
    for (size_t i = 0; i < segments.size(); ++i)
        set.paths.push_back(path_text(work_dir / ("frame_" + std::to_string(i) + ".png")));

    auto render = [&](size_t i) {
        const fs::path path = work_dir / ("frame_" + std::to_string(i) + ".png");
        const auto& key = segments[i].image_key;
        if (!key)
            return write_frame(path, imaging::solid(frame.width, frame.height, {0, 0, 0, 255}));
        const imaging::Image image =
            first && i == first_index ? *first : load_image_sniff(storage_dir / *key);
        const imaging::Size fit = imaging::fit_size(image.size(), frame);
        const imaging::Image scaled = imaging::resize_rgba8(image, fit.width, fit.height);
        // An opaque image that fills the frame covers the black canvas whole.
        const bool opaque = image.bands() == 1 || image.bands() == 3;
        if (fit == frame && opaque) return write_frame(path, scaled);
        imaging::Image canvas = imaging::solid(frame.width, frame.height, {0, 0, 0, 255});
        imaging::composite_over(canvas, scaled, (int64_t{frame.width} - fit.width) / 2,
                                (int64_t{frame.height} - fit.height) / 2);
        write_frame(path, canvas);
    };

    // Frames are independent, so a few are rendered at once. The error
    // reported is the first failing segment's in timeline order, as one
    // after another would report it; no segment after it is started.
    const size_t count = segments.size();
    std::vector<std::optional<AppError>> errors(count);
    std::atomic<size_t> first_failure{count};
    parallel_for(count, kFramesAtOnce, [&](size_t i) {
        if (i >= first_failure) return;
        try {
            try {
                render(i);
            } catch (const imaging::ImageError& e) {
                throw video_step_error("写统一尺寸帧", e.what());
            } catch (const std::exception& e) {
                throw video_step_error("写统一尺寸帧", e.what());
            }
        } catch (const AppError& e) {
            errors[i] = e;
            for (size_t seen = first_failure;
                 i < seen && !first_failure.compare_exchange_weak(seen, i);) {
            }
        }
    });
    for (auto& error : errors)
        if (error) throw *error;
    return set;
}

std::string build_video_list(const std::vector<Segment>& segments,
                             const std::vector<std::string>& frame_paths) {
    std::string out = "ffconcat version 1.0\n";
    for (size_t i = 0; i < segments.size() && i < frame_paths.size(); ++i) {
        double seconds = static_cast<double>(segments[i].end_ms - segments[i].start_ms) / 1000.0;
        if (seconds < 0) seconds = 0;
        char duration[64];
        std::snprintf(duration, sizeof duration, "duration %.3f\n", seconds);
        out += "file " + concat_quoted(frame_paths[i]) + "\n" + duration;
    }
    if (!frame_paths.empty()) out += "file " + concat_quoted(frame_paths.back()) + "\n";
    return out;
}

std::string build_audio_list(const std::vector<std::string>& audio_paths) {
    std::string out = "ffconcat version 1.0\n";
    for (const auto& path : audio_paths) out += "file " + concat_quoted(path) + "\n";
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    // Invalid sequences are replaced by their maximal valid prefix (one
    // U+FFFD each), the practice the Unicode standard recommends.
    const std::string& s = path.native();
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b < 0x80) {
            out += s[i++];
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        size_t len = 1;
        while (len <= need && i + len < s.size()) {
            const auto c = static_cast<unsigned char>(s[i + len]);
            const bool ok = len == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
            ++len;
        }
        if (len == need + 1)
            out.append(s, i, len);
        else
            out += "\xEF\xBF\xBD";
        i += len;
    }
    return out;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace qelvo
