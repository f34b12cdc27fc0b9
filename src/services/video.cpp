// The ffmpeg run of a video composition and the composition as a whole.
#include "services/video.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "embedded.h"
#include "error.h"
#include "process.h"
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
                                          std::string filter, const fs::path& output, double duration) {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.3f", duration);
    return {"-y",      "-f",      "concat",   "-safe",   "0",         "-i",
            path_text(video_list), "-f",     "concat",  "-safe",     "0",
            "-i",      path_text(audio_list),  "-vf",     std::move(filter), "-r",
            "24",      "-fps_mode", "cfr",    "-c:v",    "libx264",   "-pix_fmt",
            "yuv420p", "-c:a",    "aac",      "-t",      seconds,     path_text(output)};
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
            if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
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
    return args_with_filter(
        video_list, audio_list,
        graph_text("subtitles=f=" + option_value(subtitles) + ":fontsdir=" + option_value(fonts_dir)),
        output, duration);
}

std::vector<std::string> build_ffmpeg_args_no_fonts(const fs::path& video_list, const fs::path& audio_list,
                                                    const fs::path& subtitles, const fs::path& output,
                                                    double duration) {
    return args_with_filter(video_list, audio_list, graph_text("subtitles=f=" + option_value(subtitles)),
                            output, duration);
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
    const ProcessResult result = run_process(argv, options);
    if (!result.started) throw AppError::video_provider_error("启动 ffmpeg 失败: " + result.start_error);
    tail.finish();
    if (result.exit_code != 0 || result.signal != 0) {
        const int code = result.signal != 0 ? -1 : result.exit_code;
        throw AppError::video_provider_error("ffmpeg 合成失败（exit " + std::to_string(code) + "）" +
                                             tail.message_suffix());
    }
}

}  // namespace qelvo
