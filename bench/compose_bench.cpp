// Benchmark driver for video composition (run by bench/compose.sh).
//
//   qelvo_bench_compose prepare <dir>   a data folder with one video project:
//                                       12 shots of 4 s, 1920 × 1080 images,
//                                       48 s of MP3 narration; and, in
//                                       <dir>/bare, the work folder of that
//                                       composition with ffmpeg's arguments in
//                                       <dir>/bare/args.txt, one per line
//   qelvo_bench_compose compose <dir>   runs the compose_video job on it, from
//                                       the command to the job's end
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "app.h"
#include "db/pool.h"
#include "dispatcher.h"
#include "process.h"
#include "services/imaging.h"
#include "services/imaging/vips/vips_image.h"
#include "services/jobs.h"
#include "services/storage.h"
#include "services/video.h"
#include "util/ids.h"

namespace fs = std::filesystem;
using namespace qelvo;

namespace {

// Twelve shots of 4,000 ms make 48,000 ms, the same length as the 48 s narration that
// `narration_mp3` makes and the 48.0 stored in `audio_tracks`. Change these values together, or
// picture and sound no longer end at the same time.
constexpr int kShots = 12;
constexpr int64_t kShotMs = 4000;

// A picture with detail, so that decoding and encoding cost what a real one
// does: a colour gradient per shot under noise.
std::string picture(int seed) {
    using vips::VImage;
    // `xyz` gives a two-band image whose pixels hold their own coordinates: band 0 is the column,
    // band 1 the row.
    const VImage x = VImage::xyz(1920, 1080);
    // The first two bands scale the coordinates to the 8-bit range, so column 960 gives 127.5. In
    // the third band the factor 0 keeps only the image's size, and `seed * 20` fills it with one
    // value: 0 for shot 0, 220 for shot 11.
    const VImage gradient = (x[0] * (255.0 / 1920))
                                .bandjoin(x[1] * (255.0 / 1080))
                                .bandjoin((x[0] + x[1]) * 0 + seed * 20);
    const VImage noise =
        VImage::gaussnoise(1920, 1080, VImage::option()->set("sigma", 12.0)->set("mean", 0.0));
    // The one-band noise is added to all three colour bands alike. The sums can fall below 0 or
    // rise above 255, and the cast clips them to that range.
    const VImage img = (gradient + noise).cast(VIPS_FORMAT_UCHAR);
    // libvips evaluates lazily; `copy_memory` computes the pixels here, once, into a plain buffer.
    return imaging::encode_png(imaging::to_rgb8(imaging::from_vips(img.copy_memory())));
}

// Has ffmpeg write a 330 Hz mono tone into `dir`, which must exist, and returns the file's bytes.
// The file itself stays in `dir`.
std::string narration_mp3(const fs::path& dir) {
    const fs::path out = dir / "narration.mp3";
    const auto r = run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=330:sample_rate=24000:duration=48", "-ac", "1",
                                "-c:a", "libmp3lame", "-b:a", "64k", out.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg: " + r.stderr_text);
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wipes `dir` before it builds anything, so a repeated run starts from nothing and whatever else
// was in the folder is lost.
int prepare(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir / "bare");
    AppState state = start_up(dir / "data");
    auto conn = state.pool->acquire();
    const std::string project = new_uuid();
    conn.execute(
        "INSERT INTO projects (id, name, type, aspect_ratio) VALUES (?, ?, 'video', '16:9')",
        project, "基准");
    const std::string audio = save_image(state.storage_dir, narration_mp3(dir), "mp3").key();
    conn.execute(
        "INSERT INTO audio_tracks (id, project_id, \"index\", text, storage_key, duration) "
        "VALUES (?, ?, 0, ?, ?, 48.0)",
        new_uuid(), project, "旁白", audio);
    for (int i = 0; i < kShots; ++i) {
        const std::string shot = new_uuid(), image = new_uuid();
        const std::string key = save_image(state.storage_dir, picture(i), "png").key();
        const std::string text =
            "第" + std::to_string(i + 1) +
            "个分镜的字幕，讲述故事里发生的事情，长度接近一行半的样子，好让折行也出现。";
        // A shot ends on the millisecond where the next begins, so the timeline has no gap: shot 2
        // runs from 8,000 to 12,000 ms.
        conn.execute(
            "INSERT INTO shots (id, project_id, \"index\", content, start_ms, end_ms) VALUES (?, "
            "?, ?, ?, ?, ?)",
            shot, project, i, text, i * kShotMs, (i + 1) * kShotMs);
        conn.execute(
            "INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES (?, ?, ?, 1)",
            image, shot, key);
        // The shot and its image refer to each other, so the shot goes in without a selected image
        // and gets it once the image row exists.
        conn.execute("UPDATE shots SET selected_image_id = ? WHERE id = ?", image, shot);
    }
    // `compose_job` reads the id from this file. The temporary stream closes at the end of the
    // statement, which flushes it.
    std::ofstream(dir / "project") << project;

    // The same work folder the composition makes, kept for the bare run.
    const fs::path bare = dir / "bare";
    // Reads the shots back from the database, so it has to follow the inserts.
    const auto segments = build_timeline(load_timeline_shots(*state.pool, project));
    const FrameSet frames = normalize_frames(segments, state.storage_dir, bare);
    std::ofstream(bare / "video.txt") << build_video_list(segments, frames.paths);
    std::ofstream(bare / "audio.txt") << build_audio_list({path_text(state.storage_dir / audio)});
    std::ofstream(bare / "sub.ass") << build_ass(segments, frames.width, frames.height);
    const auto fonts = write_builtin_font(bare);
    // The last argument is the film's length in seconds: the last segment's end of 48,000 ms gives
    // 48.0.
    const auto args =
        build_ffmpeg_args(bare / "video.txt", bare / "audio.txt", bare / "sub.ass", *fonts,
                          bare / "out.mp4", static_cast<double>(segments.back().end_ms) / 1000.0);
    std::ofstream list(bare / "args.txt");
    for (const auto& a : args) list << a << "\n";
    return 0;
}

// Needs the folder that `prepare` left. The command only starts the job and answers with its id,
// so the end is found by polling, and the exit code tells whether the job succeeded.
int compose_job(const fs::path& dir) {
    AppState state = start_up(dir / "data");
    std::string project;
    std::ifstream(dir / "project") >> project;
    Dispatcher dispatcher(&state);
    const Outcome started = dispatcher.call(
        "compose_video", json{{"projectId", project}, {"body", json::object()}}.dump());
    if (started.kind != Outcome::Resolved) {
        std::cerr << started.body << "\n";
        return 1;
    }
    const std::string id = json::parse(started.body).at("id");
    for (;;) {
        const auto job = jobs::get_job(id);
        if (job && job->status == "done") return 0;
        if (job && job->status == "failed") {
            std::cerr << job->error.value_or("failed") << "\n";
            return 1;
        }
        // The pause keeps the polling cheap, but the end may be noticed about 5 ms late, which
        // counts in the measured time.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 3) {
        std::cerr << "usage: qelvo_bench_compose prepare|compose <dir>\n";
        return 2;
    }
    const std::string mode = argv[1];
    // The paths in the list files and in args.txt are built from `dir`; being absolute, they still
    // hold when ffmpeg is run from another working folder.
    const fs::path dir = fs::absolute(argv[2]);
    if (mode == "prepare") return prepare(dir);
    if (mode == "compose") return compose_job(dir);
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
} catch (const AppError& e) {
    std::cerr << e.message << "\n";
    return 1;
} catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
}
