#pragma once
// Video composition: a project's narration and timed shots become one MP4
// with burned-in subtitles, made by the ffmpeg executable in a fresh work
// folder under the system's temporary folder.
//
// The steps, in the order `compose` runs them: read the shots as timeline
// rows, close the gaps of the timeline, render one frame per segment at one
// common size, write the two concat lists and the ASS subtitles with the
// font beside them, run ffmpeg, store the clip and purge the older ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "util/keyed_lock.h"

namespace qelvo {

// One shot row as read for composition.
struct TimelineShot {
    std::optional<std::string> storage_key;  // the selected image's key
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    std::string content;
};

// One piece of the video timeline.
struct Segment {
    std::string text;                      // subtitle; empty for the leading filler
    std::optional<std::string> image_key;  // none: a black frame
    int64_t start_ms = 0;
    int64_t end_ms = 0;

    bool operator==(const Segment&) const = default;
};

struct FrameSet {
    std::vector<std::string> paths;  // one PNG per segment, in segment order
    uint32_t width = 0;
    uint32_t height = 0;
};

struct ComposeOut {
    std::string clip_id;      // the new video_clips row
    std::string storage_key;  // the stored MP4
    double duration = 0;      // seconds, the last segment's end
};

// --- timeline and frames --------------------------------------------------------

// The project's shots in index order, each with its selected image's key.
// Throws AppError "查询分镜图失败: …".
std::vector<TimelineShot> load_timeline_shots(db::Pool& pool, std::string_view project_id);

// Gaps are closed by stretching the earlier segment (starts never move,
// overlaps stay), then a black filler covers the time before the first shot.
std::vector<Segment> build_timeline(const std::vector<TimelineShot>& shots);

// Renders frame_<i>.png into `work_dir` for every segment: the shot image
// scaled to fit (Lanczos3), centred on opaque black. The frame size is that
// of the first segment's image that loads, each side rounded down to an even
// number and at least 2 (the H.264 encoder's 4:2:0 pictures have even sides
// only), else 1920 × 1080. A first image whose frame would exceed 16384 on
// either side (the encoder's limit) is refused before any frame is written.
// Throws AppError (video_provider_error) on an unreadable, undecodable or
// refused image or a failed write; frames already written stay.
FrameSet normalize_frames(const std::vector<Segment>& segments,
                          const std::filesystem::path& storage_dir,
                          const std::filesystem::path& work_dir);

// ffconcat texts: each frame for its segment's duration (the last frame
// named once more so its duration holds), and the audio files in order.
// Paths are quoted for the concat demuxer; they must hold no line break
// (see has_line_break).
std::string build_video_list(const std::vector<Segment>& segments,
                             const std::vector<std::string>& frame_paths);
std::string build_audio_list(const std::vector<std::string>& audio_paths);

// --- subtitles ----------------------------------------------------------------------

// The complete ASS file: play resolution = the frame size, one style sized
// from it, one Dialogue per segment with text, lines broken by an estimate
// of the text width.
std::string build_ass(const std::vector<Segment>& segments, uint32_t frame_width,
                      uint32_t frame_height);

// --- the ffmpeg run ------------------------------------------------------------------

// Writes the subtitle font into <work_dir>/fonts and returns that folder, or
// nothing when it cannot be written (libass then falls back to the system's
// fonts).
std::optional<std::filesystem::path> write_builtin_font(const std::filesystem::path& work_dir);

// The 28 arguments after the program name.
std::vector<std::string> build_ffmpeg_args(const std::filesystem::path& video_list,
                                           const std::filesystem::path& audio_list,
                                           const std::filesystem::path& subtitles,
                                           const std::filesystem::path& fonts_dir,
                                           const std::filesystem::path& output, double duration);
std::vector<std::string> build_ffmpeg_args_no_fonts(const std::filesystem::path& video_list,
                                                    const std::filesystem::path& audio_list,
                                                    const std::filesystem::path& subtitles,
                                                    const std::filesystem::path& output,
                                                    double duration);

// The executable: $QELVO_FFMPEG when set, else "ffmpeg" beside our own
// executable, else "ffmpeg" looked up on the PATH when it is started.
std::string ffmpeg_sidecar();

// Runs ffmpeg to its end. A non-zero exit or a signal throws AppError
// "ffmpeg 合成失败（exit N）" followed by the last lines of its standard
// error, newest first; a program that cannot be started throws
// "启动 ffmpeg 失败: …". When the job on this thread is told to stop
// (util/stop.h), ffmpeg is ended and reaped and Stopped is thrown.
void run_ffmpeg(const std::vector<std::string>& args);

// Removes the project's clips other than `keep_id`: rows first, then files.
void purge_other_clips(db::Pool& pool, const std::filesystem::path& storage_dir,
                       std::string_view project_id, std::string_view keep_id);

// Held while a composition stores its clip and purges the project's other
// clips: compositions of one project take turns there, since interleaved
// each could delete the other's new clip and leave the project with none.
class ComposeLock : public KeyedLock {
public:
    explicit ComposeLock(std::string_view project_id)
        : KeyedLock("compose/" + std::string(project_id)) {}
};

// The whole composition of one project. Throws AppError; throws Stopped when
// the job was told to stop, having removed the work folder and stored nothing.
ComposeOut compose(const AppState& state, std::string_view project_id);

// --- text helpers shared by the steps ------------------------------------------------

// A path as UTF-8 text, each invalid byte sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether the text holds a line feed or a carriage return: such a path
// cannot be written into a concat list.
bool has_line_break(std::string_view text);

}  // namespace qelvo
