// The ffmpeg run of a video composition and the composition as a whole.
#include "services/video.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "db/models.h"
#include "db/pool.h"
#include "embedded.h"
#include "error.h"
#include "process.h"
#include "services/audio.h"
#include "services/storage.h"
#include "util/ids.h"
#include "util/stop.h"
#include "util/text.h"

namespace qelvo {

namespace {

namespace fs = std::filesystem;

constexpr size_t kTailBytes = 4096;
constexpr size_t kTailLines = 8;

// The subtitles filter's option text passes two parsers, each honouring
// backslash escapes and single quotes: the option list (values end at ':')
// and the filter graph (descriptions end at '[', ']', ',' or ';'). Only
// those characters are escaped, so a plain path stays as it is.
std::string escape_chars(std::string_view text, std::string_view specials) {
    std::string out;
    for (char c : text) {
        if (specials.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}
std::string option_value(const fs::path& path) { return escape_chars(path_text(path), "\\':"); }
std::string graph_text(std::string_view filter) { return escape_chars(filter, "\\'[],;"); }

std::vector<std::string> args_with_filter(const fs::path& video_list, const fs::path& audio_list,
                                          std::string filter, const fs::path& output,
                                          double duration) {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.3f", duration);
    // clang-format off
    return {"-y", "-f", "concat", "-safe", "0", "-i", path_text(video_list),
            "-f", "concat", "-safe", "0", "-i", path_text(audio_list),
            "-vf", std::move(filter),
            "-r", "24", "-fps_mode", "cfr",
            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-t", seconds, path_text(output)};
    // clang-format on
}

// A U+FFFD decoded from a single byte marks an invalid sequence.
bool is_valid_utf8(std::string_view s) {
    for (const text::CodePoint c : text::code_points(s))
        if (c.cp == 0xFFFD && c.bytes.size() == 1) return false;
    return true;
}

// The end of what ffmpeg writes to standard error, line by line: a line ends
// at a line feed, or at a carriage return that no line feed follows in what
// has arrived so far (ffmpeg redraws its progress line with bare CRs). Lines
// that are not UTF-8 are dropped whole.
class StderrTail {
public:
    void feed(std::string_view data) {
        pending_ += data;
        size_t start = 0;
        for (size_t i = scanned_; i < pending_.size(); ++i) {
            const char c = pending_[i];
            const bool crlf = c == '\r' && i + 1 < pending_.size() && pending_[i + 1] == '\n';
            if (c == '\n' || (c == '\r' && !crlf)) {
                add_line(std::string_view(pending_).substr(start, i + 1 - start));
                start = i + 1;
            }
        }
        pending_.erase(0, start);
        scanned_ = pending_.size();
    }

    // The last line, when the stream ended without a terminator.
    void finish() {
        if (!pending_.empty()) add_line(pending_);
        pending_.clear();
        scanned_ = 0;
    }

    // ":\n" and the last lines newest first, or nothing when they are empty.
    std::string message_suffix() const {
        std::vector<std::string_view> lines;
        std::string_view rest = tail_;
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines.push_back(line);
            rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        }
        std::string text;
        for (size_t n = 0; n < kTailLines && n < lines.size(); ++n) {
            if (n > 0) text += '\n';
            text += lines[lines.size() - 1 - n];
        }
        return text.empty() ? std::string() : ":\n" + text;
    }

private:
    void add_line(std::string_view line) {
        if (!is_valid_utf8(line)) return;
        tail_ += line;
        if (tail_.size() <= kTailBytes) return;
        size_t cut = tail_.size() - kTailBytes;
        while (cut < tail_.size() && (static_cast<unsigned char>(tail_[cut]) & 0xC0) == 0x80) ++cut;
        tail_.erase(0, cut);
    }

    std::string pending_;  // an unfinished line
    size_t scanned_ = 0;   // how much of it holds no terminator
    std::string tail_;
};

// The system's temporary folder, made absolute: ffmpeg would resolve the
// relative paths of a concat list against the list's own folder.
fs::path temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path root = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
    std::error_code ec;
    const fs::path absolute = fs::absolute(root, ec);
    return ec ? root : absolute;
}

void write_text(const fs::path& path, const std::string& text, std::string_view step) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw video_step_error(step, std::strerror(errno ? errno : EIO));
}

// A concat list is line-based: no quoting can carry a line break.
const char* const kLineBreakInPath = "路径含有换行符";

}  // namespace

std::optional<fs::path> write_builtin_font(const fs::path& work_dir) {
    const auto fonts = embedded::subtitle_font();
    if (fonts.empty() || fonts.front().begin == nullptr) return std::nullopt;
    const fs::path dir = work_dir / "fonts";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    std::ofstream out(dir / "SourceHanSansCN-Regular.otf", std::ios::binary | std::ios::trunc);
    const auto bytes = fonts.front().bytes();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::nullopt;
    return dir;
}

std::vector<std::string> build_ffmpeg_args(const fs::path& video_list, const fs::path& audio_list,
                                           const fs::path& subtitles, const fs::path& fonts_dir,
                                           const fs::path& output, double duration) {
    return args_with_filter(video_list, audio_list,
                            graph_text("subtitles=f=" + option_value(subtitles) +
                                       ":fontsdir=" + option_value(fonts_dir)),
                            output, duration);
}

std::vector<std::string> build_ffmpeg_args_no_fonts(const fs::path& video_list,
                                                    const fs::path& audio_list,
                                                    const fs::path& subtitles,
                                                    const fs::path& output, double duration) {
    return args_with_filter(video_list, audio_list,
                            graph_text("subtitles=f=" + option_value(subtitles)), output, duration);
}

std::string ffmpeg_sidecar() {
    if (const char* env = std::getenv("QELVO_FFMPEG"); env && *env) return env;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path() / "ffmpeg";
        if (access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return "ffmpeg";
}

void run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ffmpeg_sidecar()};
    argv.insert(argv.end(), args.begin(), args.end());
    StderrTail tail;
    ProcessOptions options;
    options.on_stderr = [&tail](std::string_view chunk) { tail.feed(chunk); };
    options.return_on_failure = true;
    // A job told to stop ends its ffmpeg (SIGTERM, then SIGKILL) and waits
    // for it; whatever it wrote by then is no result.
    options.stop = current_stop();
    const ProcessResult result = run_process(argv, options);
    if (result.stopped) throw Stopped{};
    if (!result.started)
        throw AppError::video_provider_error("启动 ffmpeg 失败: " + result.start_error);
    tail.finish();
    if (result.exit_code != 0 || result.signal != 0) {
        const int code = result.signal != 0 ? -1 : result.exit_code;
        throw AppError::video_provider_error("ffmpeg 合成失败（exit " + std::to_string(code) +
                                             "）" + tail.message_suffix());
    }
}

void purge_other_clips(db::Pool& pool, const fs::path& storage_dir, std::string_view project_id,
                       std::string_view keep_id) {
    // Two statements, no transaction: when the delete fails, the files stay.
    const auto keys = db::step("查询旧视频记录", [&] {
        auto conn = pool.acquire();
        return conn
            .query("SELECT storage_key FROM video_clips WHERE project_id = ? AND id != ?",
                   project_id, keep_id)
            .all<std::string>();
    });
    db::step("删除旧视频记录", [&] {
        auto conn = pool.acquire();
        conn.execute("DELETE FROM video_clips WHERE project_id = ? AND id != ?", project_id,
                     keep_id);
    });
    for (const auto& key : keys) delete_image(storage_dir, key);
}

namespace {

// The steps of a composition that work in its folder, from the frames on.
// `narration` is let go once FFmpeg has read the tracks' files.
ComposeOut compose_in(const AppState& state, std::string_view project_id,
                      const std::vector<db::AudioTrack>& tracks,
                      const std::vector<Segment>& segments, const fs::path& work,
                      std::optional<NarrationLock>& narration) {
    db::Pool& pool = *state.pool;
    const fs::path& storage_dir = state.storage_dir;
    const FrameSet frames = normalize_frames(segments, storage_dir, work);
    throw_if_stopped();

    std::vector<std::string> audio_paths;
    for (const auto& track : tracks)
        audio_paths.push_back(path_text(storage_dir / track.storage_key));

    const fs::path video_list = work / "video.txt", audio_list = work / "audio.txt",
                   subtitles = work / "sub.ass", output = work / "out.mp4";
    write_text(video_list, build_video_list(segments, frames.paths), "写视频清单");
    for (const auto& path : audio_paths)
        if (has_line_break(path)) throw video_step_error("写音频清单", kLineBreakInPath);
    write_text(audio_list, build_audio_list(audio_paths), "写音频清单");
    write_text(subtitles, build_ass(segments, frames.width, frames.height), "写字幕");
    const auto fonts = write_builtin_font(work);

    const double duration = static_cast<double>(segments.back().end_ms) / 1000.0;
    run_ffmpeg(
        fonts ? build_ffmpeg_args(video_list, audio_list, subtitles, *fonts, output, duration)
              : build_ffmpeg_args_no_fonts(video_list, audio_list, subtitles, output, duration));
    narration.reset();
    // Past this point the clip is stored and recorded as a whole.
    throw_if_stopped();

    std::string bytes;
    {
        std::ifstream in(output, std::ios::binary);
        std::ostringstream buffer;
        if (in) buffer << in.rdbuf();
        if (!in || in.bad())
            throw video_step_error("读取合成产物", std::strerror(errno ? errno : EIO));
        bytes = std::move(buffer).str();
    }
    const StoredFile file = save_image(storage_dir, bytes, "mp4");
    const std::string& storage_key = file.key();
    const std::string clip_id = new_uuid();
    const std::string params = "{\"fps\":24,\"segments\":" + std::to_string(segments.size()) + "}";
    {
        ComposeLock lock{project_id};
        db::step("写入视频记录", [&] {
            auto conn = pool.acquire();
            conn.execute(
                "INSERT INTO video_clips (id, project_id, storage_key, duration, format, params) "
                "VALUES (?, ?, ?, ?, 'mp4', ?)",
                clip_id, project_id, storage_key, duration, params);
        });
        try {
            purge_other_clips(pool, storage_dir, project_id, clip_id);
        } catch (const AppError&) {
            // The older clips stay until a later composition succeeds.
        }
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return {clip_id, storage_key, duration};
}

}  // namespace

ComposeOut compose(const AppState& state, std::string_view project_id) {
    db::Pool& pool = *state.pool;

    // From the tracks' reading until FFmpeg has read their files: a narration
    // of the project waits for it, and it waits for a running narration.
    std::optional<NarrationLock> narration{std::in_place, project_id, NarrationLock::Mode::Shared};
    const auto tracks = db::step("查询语音记录", [&] {
        auto conn = pool.acquire();
        return conn
            .query("SELECT * FROM audio_tracks WHERE project_id = ? ORDER BY \"index\"", project_id)
            .all<db::AudioTrack>();
    });
    if (tracks.empty()) throw AppError::make("请先在「脚本分镜」页生成语音", "error");

    const auto shots = load_timeline_shots(pool, project_id);
    if (shots.empty()) throw AppError::video_provider_error("请先生成语音并派生分镜后再合成视频");
    if (std::all_of(shots.begin(), shots.end(),
                    [](const auto& s) { return s.start_ms == 0 && s.end_ms == 0; }))
        throw AppError::video_provider_error(
            "分镜缺少时间戳,请在「脚本分镜」页重新生成语音并点「智能分镜」以派生");
    if (std::none_of(shots.begin(), shots.end(),
                     [](const auto& s) { return s.storage_key.has_value(); }))
        throw AppError::video_provider_error(
            "分镜还没有画面图,请先在分镜 Tab 生成图片后再合成视频");
    const auto segments = build_timeline(shots);
    if (segments.empty()) throw AppError::video_provider_error("时间轴为空,无法合成");

    const fs::path work = temp_root() / ("qelvo_compose_" + new_hex_id());
    if (has_line_break(path_text(work))) throw video_step_error("创建临时目录", kLineBreakInPath);
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) throw video_step_error("创建临时目录", ec.message());
    try {
        return compose_in(state, project_id, tracks, segments, work, narration);
    } catch (const Stopped&) {
        // A stopped composition leaves nothing half-made behind: a partial
        // out.mp4 is never stored, and the folder goes with it.
        fs::remove_all(work, ec);
        throw;
    }
}

}  // namespace qelvo
