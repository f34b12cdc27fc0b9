// Timeline, frames and concat lists of a video composition.
#include "services/video.h"

#include <cstdio>

namespace qelvo {

namespace {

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

}  // namespace

std::vector<Segment> build_timeline(const std::vector<TimelineShot>& shots) {
    std::vector<Segment> segments;
    segments.reserve(shots.size() + 1);
    for (const auto& shot : shots)
        segments.push_back({shot.content, shot.storage_key, shot.start_ms, shot.end_ms});
    for (size_t i = 0; i + 1 < segments.size(); ++i)
        if (segments[i].end_ms < segments[i + 1].start_ms) segments[i].end_ms = segments[i + 1].start_ms;
    if (!segments.empty() && segments.front().start_ms > 0)
        segments.insert(segments.begin(), Segment{"", std::nullopt, 0, segments.front().start_ms});
    return segments;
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

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace qelvo
