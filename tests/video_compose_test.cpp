// The whole composition with the real ffmpeg: a project's narration and
// shot images become a stored MP4 clip; the compose_video job around it.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/pool.h"
#include "error.h"
#include "fakes/fake_services.h"
#include "job_support.h"
#include "process.h"
#include "processes.h"
#include "services/imaging.h"
#include "services/jobs.h"
#include "services/storage.h"
#include "services/video.h"
#include "support.h"
#include "util/ids.h"
#include "util/stop.h"

namespace qelvo {
namespace {

namespace fs = std::filesystem;

// What the tests compare from ffprobe's JSON. Streams are keyed by type, so a second stream of the
// same type would replace the first; the duration is the container's, in seconds.
struct Probe {
    json streams;  // by codec_type: {"video": {...}, "audio": {...}}
    double duration = 0;
};

// Runs the system's ffprobe on a finished file and regroups its stream list by codec_type. A
// failing exit code is recorded with ffprobe's own error text but does not return early, so
// unusable output then surfaces as an exception from the JSON calls below.
Probe ffprobe(const fs::path& file) {
    ProcessOptions options;
    options.capture_stdout = true;
    const auto r = run_process(
        {"ffprobe", "-v", "error", "-show_entries",
         "stream=codec_type,codec_name,pix_fmt,width,height,r_frame_rate:format=duration", "-of",
         "json", file.string()},
        options);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    const json j = json::parse(r.stdout_text);
    Probe p;
    p.streams = json::object();
    for (const auto& s : j.at("streams")) p.streams[s.at("codec_type").get<std::string>()] = s;
    // ffprobe prints the duration as a JSON string such as "3.000000", so it is taken as text and
    // then converted; asking the JSON value for a double would throw.
    p.duration = std::stod(j.at("format").at("duration").get<std::string>());
    return p;
}

// One decoded RGB frame of a video at `seconds`.
std::string frame_at(const fs::path& file, double seconds) {
    ProcessOptions options;
    options.capture_stdout = true;
    // With -ss before -i ffmpeg seeks in the input before decoding. The raw rgb24 output has no
    // header or row padding, so the byte for a pixel is (row * width + column) * 3 plus the
    // channel, which the subtitle test relies on.
    const auto r =
        run_process({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", file.string(),
                     "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                    options);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.stdout_text;
}

// Fixture that prepares projects by writing rows and stored files directly, so a test can set up
// states the commands would not produce, such as shots without times. compose() is then called on
// the same studio state, or started through the compose_video command.
class ComposeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Work folders go to a temporary folder of the test's own, whose
        // name holds every character that ffmpeg's parsers treat specially.
        tmp_ = dir_.path() / "it's: a,b;c[d]\\e";
        fs::create_directories(tmp_);
        // The folder has to exist before compositions are pointed at it. The overrides are
        // optionals because their values are known only here, after the members have been
        // constructed.
        tmpdir_env_.emplace("TMPDIR", tmp_.string());
        ffmpeg_env_.emplace("QELVO_FFMPEG", std::nullopt);
    }

    db::Pool& pool() const { return *studio_.state().pool; }
    const fs::path& storage() const { return studio_.storage(); }

    std::string project() {
        const std::string id = new_uuid();
        pool().acquire().execute("INSERT INTO projects (id, name, type) VALUES (?, ?, 'video')", id,
                                 "视频");
        return id;
    }
    // Adds one narration track. The MP3 and the row are made from the same length: 1500 gives a
    // 1500 ms MP3 and a duration of 1.5, as the column is in seconds. save_image stores the bytes
    // here too, under an mp3 extension.
    void track(const std::string& project_id, int index, int64_t millis) {
        const std::string key =
            save_image(storage(), fakes::FakeServices::mp3_bytes(millis), "mp3").key();
        pool().acquire().execute(
            "INSERT INTO audio_tracks (id, project_id, \"index\", text, storage_key, duration) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            new_uuid(), project_id, index, "旁白", key, static_cast<double>(millis) / 1000.0);
    }
    std::string png(uint32_t w, uint32_t h, std::vector<uint8_t> colour) {
        return save_image(storage(), imaging::encode_png(imaging::solid(w, h, colour)), "png")
            .key();
    }
    // A shot, with its selected image when a key is given.
    std::string shot(const std::string& project_id, int index, int64_t start, int64_t end,
                     const std::string& content,
                     const std::optional<std::string>& image_key = std::nullopt) {
        const std::string id = new_uuid();
        auto conn = pool().acquire();
        conn.execute(
            "INSERT INTO shots (id, project_id, \"index\", content, start_ms, end_ms) VALUES (?, "
            "?, ?, ?, ?, ?)",
            id, project_id, index, content, start, end);
        // The choice is recorded twice, as is_selected on the image and as selected_image_id on
        // the shot. The two rows name each other, so the shot goes in first, then the image, and
        // the shot is updated last.
        if (image_key) {
            const std::string image_id = new_uuid();
            conn.execute(
                "INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES (?, ?, ?, "
                "1)",
                image_id, id, *image_key);
            conn.execute("UPDATE shots SET selected_image_id = ? WHERE id = ?", image_id, id);
        }
        return id;
    }

    // Returns (id, storage_key) pairs. The query sets no order, which is enough while callers
    // expect at most one clip in a project.
    std::vector<std::pair<std::string, std::string>> clips(const std::string& project_id) {
        std::vector<std::pair<std::string, std::string>> out;
        pool()
            .acquire()
            .query("SELECT id, storage_key FROM video_clips WHERE project_id = ?", project_id)
            .each([&](const db::Row& r) { out.emplace_back(r.text("id"), r.text("storage_key")); });
        return out;
    }
    // Counts whatever lies directly in tmp_, which is where TMPDIR sends the work folders. Nothing
    // else may be put there by a test, or the counts would be off.
    size_t work_folders() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
    }
    // Runs a composition that is expected to fail and hands back its error. An unexpected success
    // is recorded as a failure and yields an empty AppError, so the caller's comparisons still
    // run; other exception types pass through to the test.
    AppError compose_error(const std::string& project_id) {
        try {
            compose(studio_.state(), project_id);
        } catch (const AppError& e) {
            return e;
        }
        ADD_FAILURE() << "composition succeeded";
        return {};
    }
    // Polls the registry until the job has ended.
    Job wait_for(const std::string& job_id) {
        // The limit only keeps a stuck job from hanging the run; a normal job returns at the first
        // poll that sees it ended. Problems are thrown because gtest's ASSERT macros cannot be
        // used in a function that returns a value.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        for (;;) {
            auto job = jobs::get_job(job_id);
            if (!job) throw std::runtime_error("job vanished");
            if (job->status == "done" || job->status == "failed") return *job;
            if (std::chrono::steady_clock::now() > give_up)
                throw std::runtime_error("job never ended");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Members are destroyed from the bottom up, so both environment overrides end before dir_ and
    // studio_ do.
    test::Studio studio_;
    test::TempDir dir_;
    fs::path tmp_;
    std::optional<test::ScopedEnv> tmpdir_env_, ffmpeg_env_;
};

// The road a user takes: narration from the speech service (the fake's real
// MP3), shots derived from its sentences, uploaded PNGs, then the job.
TEST_F(ComposeTest, JobComposesNarrationAndUploadedImagesIntoOneStoredClip) {
    // The fake has to be in place before the first command that needs the speech service, and it
    // lives until the end of the test, past the last job.
    fakes::FakeServices fake;
    fake.use_for_studio();
    const std::string p = studio_.ok(
        "create_project",
        {{"body",
          {{"name", "视频"}, {"type", "video"}, {"script", "第一句。第二句！第三句？"}}}})["id"];
    // Starts a command for this project and waits for its job to end. The waiting matters: shots
    // are derived from the narration, so generate_audio must be finished before
    // regenerate_shots_from_audio starts.
    auto run = [&](const char* command, json args) {
        args["projectId"] = p;
        const json job = test::wait_job(studio_, studio_.ok(command, args)["id"]);
        EXPECT_EQ(job["status"], "done") << command << " " << job.dump();
        return job;
    };
    run("generate_audio", {{"body", json::object()}, {"apiKey", "k"}});
    run("regenerate_shots_from_audio", json::object());
    const json shots = studio_.ok("list_shots", {{"projectId", p}});
    // The script's three sentences, ended by 。, ！ and ？, give one shot each. This is an ASSERT
    // because shots[0] and shots[2] are indexed below.
    ASSERT_EQ(shots.size(), 3u) << shots.dump();
    auto upload = [&](const json& shot, const std::string& png_bytes) {
        studio_.ok("upload_shot_image",
                   {{"shotId", shot["id"]},
                    {"bytes", std::vector<uint8_t>(png_bytes.begin(), png_bytes.end())},
                    {"filename", "picture.png"}});
    };
    // The two pictures differ in size and shape, 64x48 and 100x100, so the width and height
    // checked below show which of them sets the frame size.
    upload(shots[0], imaging::encode_png(imaging::solid(64, 48, {200, 30, 30})));
    upload(shots[2],
           imaging::encode_png(imaging::solid(100, 100, {30, 30, 200})));  // shot 1 stays black

    const json started = studio_.ok("compose_video", {{"projectId", p}, {"body", json::object()}});
    // The id is new on each run, so it is compared with itself; the remaining fields, and the
    // absence of others, are checked exactly.
    EXPECT_EQ(started, json({{"id", started["id"]},
                             {"type", "compose_video"},
                             {"status", "pending"},
                             {"total", 1},
                             {"project_id", p}}));
    const json job = test::wait_job(studio_, started["id"]);
    ASSERT_EQ(job["status"], "done") << job.dump();
    // The job counts compositions, not shots: three shots still give a total of 1.
    EXPECT_EQ(job["total"], 1);
    EXPECT_EQ(job["done"], 1);
    EXPECT_EQ(job["failed"], 0);
    EXPECT_EQ(job["error"], nullptr);

    const json clips = studio_.ok("list_video_clips", {{"projectId", p}});
    ASSERT_EQ(clips.size(), 1u);
    // The single result sits under the fixed key "clip", and its image_url field carries the
    // clip's id, not an address.
    EXPECT_EQ(job["results"], json({{"clip", {{"status", "ok"}, {"image_url", clips[0]["id"]}}}}));
    EXPECT_DOUBLE_EQ(clips[0]["duration"].get<double>(), 3.0);
    EXPECT_EQ(clips[0]["format"], "mp4");
    // The shot without a picture still counts as a segment, hence 3 with only two uploads.
    EXPECT_EQ(clips[0]["params"], json({{"fps", 24}, {"segments", 3}}));

    const Probe probe = ffprobe(storage() / clips[0]["storage_key"].get<std::string>());
    const json& video = probe.streams["video"];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["r_frame_rate"], "24/1");
    EXPECT_EQ(video["width"], 64);  // the first image's size
    EXPECT_EQ(video["height"], 48);
    EXPECT_EQ(probe.streams["audio"]["codec_name"], "aac");
    // The stored duration above is compared as an exact value, but the file's own length depends
    // on whole video and audio frames, so it gets a tolerance.
    EXPECT_NEAR(probe.duration, 3.0, 0.1);  // the narration: three sentences of 1 s
    EXPECT_EQ(work_folders(), 0u) << "the work folder is removed after success";
}

TEST_F(ComposeTest, SubtitlesAreBurnedIntoTheFrames) {
    const auto p = project();
    track(p, 0, 1500);
    // Both shots use the same green picture and only this one has text, so any large difference
    // between the two compositions comes from the subtitle.
    const auto s = shot(p, 0, 0, 1000, "字幕出现在这里", png(320, 180, {40, 120, 40}));
    // ffmpeg 5.1 ends the video stream where the last segment starts (its
    // -t trims the repeated last frame), so the frame looked at is not in it.
    shot(p, 1, 1000, 1500, "", png(320, 180, {40, 120, 40}));

    const ComposeOut with = compose(studio_.state(), p);
    // The frame must be decoded before the second composition, because that one replaces the
    // project's clip and deletes the first file.
    const std::string with_text = frame_at(storage() / with.storage_key, 0.5);
    pool().acquire().execute("UPDATE shots SET content = '' WHERE id = ?", s);
    const ComposeOut without = compose(studio_.state(), p);
    const std::string plain = frame_at(storage() / without.storage_key, 0.5);

    // One 320x180 frame at three bytes a pixel is 172800 bytes. Both sizes are asserted because
    // the comparison below indexes the two buffers with the same offsets.
    ASSERT_EQ(with_text.size(), 320u * 180 * 3);
    ASSERT_EQ(plain.size(), with_text.size());
    // The subtitle sits at the bottom (white text, black outline, on green);
    // the top stays the same picture.
    auto changed = [&](size_t row_from, size_t row_to) {
        size_t n = 0;
        // Counts colour channel values, not pixels: rows 150 to 180 cover bytes 144000 to 172800.
        // The bytes go through uint8_t first, since a signed char would read 200 as -56.
        // Differences up to 60 are ignored, which leaves room for encoding noise.
        for (size_t i = row_from * 320 * 3; i < row_to * 320 * 3; ++i)
            n += std::abs(static_cast<int>(static_cast<uint8_t>(with_text[i])) -
                          static_cast<uint8_t>(plain[i])) > 60;
        return n;
    };
    EXPECT_GT(changed(150, 180), 100u);
    EXPECT_EQ(changed(0, 120), 0u);
}

TEST_F(ComposeTest, ASecondCompositionReplacesTheFirstClip) {
    const auto p = project();
    track(p, 0, 1000);
    shot(p, 0, 300, 1000, "一", png(32, 32, {1, 2, 3}));  // after a black filler
    const ComposeOut first = compose(studio_.state(), p);
    EXPECT_DOUBLE_EQ(first.duration, 1.0);
    pool()
        .acquire()
        .query("SELECT duration, params FROM video_clips WHERE id = ?", first.clip_id)
        .each([](const db::Row& r) {
            EXPECT_DOUBLE_EQ(r.f64("duration"), 1.0);
            EXPECT_EQ(r.text("params"), R"({"fps":24,"segments":2})");  // the filler counts
        });
    const ComposeOut second = compose(studio_.state(), p);
    // Comparing the whole list shows both that the new row is there and that the old one is gone;
    // the file checks that follow show the same for storage.
    EXPECT_EQ(
        clips(p),
        (std::vector<std::pair<std::string, std::string>>{{second.clip_id, second.storage_key}}));
    EXPECT_FALSE(fs::exists(storage() / first.storage_key));
    EXPECT_TRUE(fs::exists(storage() / second.storage_key));
}

TEST_F(ComposeTest, ConcurrentCompositionsOfOneProjectTakeTurnsToStore) {
    const auto p = project();
    track(p, 0, 800);
    shot(p, 0, 0, 800, "并发", png(32, 32, {9, 9, 9}));
    // Stored clips by their keys: the hidden note beside each new file also
    // ends in its key, so a suffix alone would count it too.
    auto mp4_files = [&] {
        size_t n = 0;
        for (const auto& f : fs::directory_iterator(storage())) {
            const std::string name = f.path().filename().string();
            n += is_valid_filename(name) && name.ends_with(".mp4");
        }
        return n;
    };

    // Sized before the threads start and never resized, so the references they write through stay
    // valid. Each thread writes its own element, and the results are read only after the joins.
    std::vector<ComposeOut> outs(2);
    std::vector<std::thread> threads;
    {
        // While the lock is held here, both compositions get as far as
        // storing their MP4 and then wait: neither inserts nor purges.
        ComposeLock held{p};
        // The capture refers to the vector element, not to the loop variable, so it remains good
        // after the iteration ends.
        for (auto& out : outs) threads.emplace_back([&] { out = compose(studio_.state(), p); });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (mp4_files() < 2 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Must stay an EXPECT: an ASSERT would return from the test with two threads still
        // joinable, and destroying those ends the whole program.
        EXPECT_EQ(mp4_files(), 2u);
        // Two MP4 files but no rows: a composition stores its file first and needs the project's
        // lock before it inserts the clip.
        EXPECT_TRUE(clips(p).empty());
        // Other projects never wait for this one.
        ComposeLock other{"another project"};
    }
    // Joined only after the block above has released the lock. Joining inside it would wait
    // forever, as both compositions are waiting for that lock.
    for (auto& t : threads) t.join();

    const auto rows = clips(p);
    ASSERT_EQ(rows.size(), 1u);
    // Which thread stores last is not fixed, so either key may win; the other composition's row
    // and file must both be gone.
    EXPECT_TRUE(rows[0].second == outs[0].storage_key || rows[0].second == outs[1].storage_key);
    EXPECT_EQ(mp4_files(), 1u);
    EXPECT_TRUE(fs::exists(storage() / rows[0].second));
}

TEST_F(ComposeTest, ChecksFailBeforeAnyWorkFolderExists) {
    // Each project gets one step further than the one before: no narration, then no shots, then
    // shots without times, then timed shots without a picture. The errors therefore also pin the
    // order of the checks.
    const auto silent = project();
    const auto no_shots = project();
    track(no_shots, 0, 500);
    const auto untimed = project();
    track(untimed, 0, 500);
    // A shot that starts and ends at 0 counts as untimed. This one has a picture and the next has
    // none, yet the complaint is about the times.
    shot(untimed, 0, 0, 0, "a", png(8, 8, {0, 0, 0}));
    shot(untimed, 1, 0, 0, "b");
    const auto imageless = project();
    track(imageless, 0, 500);
    // The only shot has no picture, so there is nothing to show. A missing picture is accepted
    // when another shot has one, as in the first test.
    shot(imageless, 0, 0, 500, "a");

    struct Case {
        std::string project, code, message;
    };
    const std::vector<Case> cases = {
        {silent, "error", "请先在「脚本分镜」页生成语音"},
        {no_shots, "video_provider_error", "请先生成语音并派生分镜后再合成视频"},
        {untimed, "video_provider_error",
         "分镜缺少时间戳,请在「脚本分镜」页重新生成语音并点「智能分镜」以派生"},
        {imageless, "video_provider_error", "分镜还没有画面图,请先在分镜 Tab 生成图片后再合成视频"},
    };
    for (const auto& c : cases) {
        const AppError e = compose_error(c.project);
        EXPECT_EQ(e.code, c.code) << c.message;
        EXPECT_EQ(e.message, c.message);
    }
    EXPECT_EQ(work_folders(), 0u);
}

TEST_F(ComposeTest, PathsWithLineBreaksAreRefused) {
    // A concat list is read line by line: no quoting carries a line break.
    const auto p = project();
    track(p, 0, 500);
    shot(p, 0, 0, 500, "a", png(8, 8, {0, 0, 0}));
    {
        const fs::path broken = dir_.path() / "tmp\nfolder";
        fs::create_directories(broken);
        // Replaces the fixture's TMPDIR for this block only, so the second half of the test works
        // in tmp_ again.
        test::ScopedEnv env("TMPDIR", broken.string());
        const AppError e = compose_error(p);
        EXPECT_EQ(e.code, "video_provider_error");
        EXPECT_EQ(e.message, "创建临时目录失败: 路径含有换行符");
        EXPECT_TRUE(fs::is_empty(broken));
    }
    // The C++ escape puts a real carriage return into the SQL text, and || joins it to the front
    // of the key. It is refused just like the line feed above, this time while the audio list is
    // written.
    pool().acquire().execute(
        "UPDATE audio_tracks SET storage_key = 'a\r' || storage_key WHERE project_id = ?", p);
    const AppError e = compose_error(p);
    EXPECT_EQ(e.code, "video_provider_error");
    EXPECT_EQ(e.message, "写音频清单失败: 路径含有换行符");
}

TEST_F(ComposeTest, LaterFailuresLeaveTheWorkFolder) {
    // An SVG placeholder as the only image: decoding fails naming its key.
    const auto p = project();
    track(p, 0, 500);
    const std::string svg =
        save_image(storage(), std::string(R"(<svg xmlns="http://www.w3.org/2000/svg"/>)"), "svg")
            .key();
    shot(p, 0, 0, 500, "a", svg);
    const AppError e = compose_error(p);
    EXPECT_EQ(e.code, "video_provider_error");
    // Only the beginning is compared, through rfind at position 0: the part after the colon is the
    // decoder's own wording.
    EXPECT_EQ(e.message.rfind("解码分镜图失败(" + svg + "): ", 0), 0u) << e.message;
    EXPECT_EQ(work_folders(), 1u);
}

TEST_F(ComposeTest, FfmpegFailureReportsItsLastLinesNewestFirst) {
    const auto p = project();
    track(p, 0, 500);
    shot(p, 0, 0, 500, "a", png(8, 8, {0, 0, 0}));
    const fs::path script = dir_.path() / "fake-ffmpeg";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement.
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\nprintf 'first\\nsecond\\nlast\\n' >&2\nexit 1\n";
    chmod(script.c_str(), 0755);
    {
        test::ScopedEnv env("QELVO_FFMPEG", script.string());
        const AppError e = compose_error(p);
        EXPECT_EQ(e.code, "video_provider_error");
        // The script's three stderr lines come back in reverse order, below a heading that carries
        // its exit code.
        EXPECT_EQ(e.message, "ffmpeg 合成失败（exit 1）:\nlast\nsecond\nfirst");
    }
    {
        // A program that cannot be started has its own message with the system's reason, separate
        // from one that ran and returned an error code.
        test::ScopedEnv env("QELVO_FFMPEG", (dir_.path() / "no-such-ffmpeg").string());
        EXPECT_EQ(compose_error(p).message, "启动 ffmpeg 失败: No such file or directory");
    }
    // Both failed runs left their work folder with the font and the lists.
    ASSERT_EQ(work_folders(), 2u);
    for (const auto& dir : fs::directory_iterator(tmp_)) {
        EXPECT_EQ(dir.path().filename().string().rfind("qelvo_compose_", 0), 0u);
        // The second run never started ffmpeg, so finding these files in its folder too shows that
        // they are all written before the launch.
        for (const char* name : {"frame_0.png", "video.txt", "audio.txt", "sub.ass",
                                 "fonts/SourceHanSansCN-Regular.otf"})
            EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    }
    EXPECT_TRUE(clips(p).empty());
}

TEST_F(ComposeTest, CommandChecksTheProjectAndItsNarration) {
    const auto p = project();
    EXPECT_EQ(studio_.error("compose_video", {{"projectId", p}, {"body", json::object()}}),
              json({{"message", "请先在「脚本分镜」页生成语音后再合成视频"}, {"code", "error"}}));
    EXPECT_EQ(studio_.error("compose_video", {{"projectId", "missing"}, {"body", json::object()}}),
              json({{"message", "项目不存在"}, {"code", "not_found"}}));
    // Refusals come straight from the command, before a job is registered.
    EXPECT_TRUE(jobs::list_active(p).empty());

    // Malformed arguments are rejected with a plain text, unlike the message and code object of
    // the errors above.
    EXPECT_EQ(studio_.rejection("compose_video", {{"projectId", p}}),
              "invalid args `body` for command `compose_video`: command compose_video missing "
              "required key body");
    // The body has no fields, so as an array it may only be empty; one element is already too
    // many. The next test starts jobs with an empty array.
    EXPECT_EQ(studio_.rejection("compose_video", {{"projectId", p}, {"body", json::array({1})}}),
              "invalid args `body` for command `compose_video`: invalid length 1, expected struct "
              "ComposeVideoIn "
              "with 0 elements");
    for (const json& body : {json(5), json("x")})
        EXPECT_NE(studio_.rejection("compose_video", {{"projectId", p}, {"body", body}})
                      .find("struct ComposeVideoIn"),
                  std::string::npos);
}

TEST_F(ComposeTest, JobRecordsTheCompositionFailure) {
    const auto p = project();
    track(p, 0, 500);
    // Narration exists, so the command accepts the project; the zero times make the composition
    // itself fail inside the job.
    shot(p, 0, 0, 0, "a", png(8, 8, {0, 0, 0}));
    // Any body object, or an empty array, starts the job.
    for (const json& body : {json::object(), json({{"anything", 1}}), json::array()}) {
        const json started = studio_.ok("compose_video", {{"projectId", p}, {"body", body}});
        // Each job is waited for before the next starts, and the registry's own Job is checked,
        // not the JSON that a command returns.
        const Job job = wait_for(started["id"]);
        const std::string message =
            "分镜缺少时间戳,请在「脚本分镜」页重新生成语音并点「智能分镜」以派生";
        EXPECT_EQ(job.status, "failed");
        EXPECT_EQ(job.failed, 1u);
        EXPECT_EQ(job.done, 0u);
        EXPECT_EQ(job.error, message);
        EXPECT_EQ(dump(job.results.at("clip").to_json()),
                  dump(ojson({{"status", "error"}, {"error", message}})));
    }
}

TEST_F(ComposeTest, AStoppedCompositionEndsItsFfmpegAndLeavesNothingBehind) {
    // A minute of narration, and the real ffmpeg told to read its frames no
    // faster than they play: still encoding when the stop comes, however
    // fast this machine is.
    const fs::path paced = dir_.path() / "paced-ffmpeg";
    // exec makes the shell become ffmpeg under the same process id, so it is a direct child that
    // can be found by name. -re precedes the composition's arguments and so applies to its first
    // input, and "$@" keeps each argument whole. ffmpeg_sidecar() is asked before QELVO_FFMPEG
    // names this script.
    std::ofstream(paced) << "#!/bin/sh\nexec '" << ffmpeg_sidecar() << "' -re \"$@\"\n";
    fs::permissions(paced, fs::perms::owner_all);
    const std::string p = project();
    track(p, 0, 60000);
    shot(p, 0, 0, 60000, "长镜头", png(640, 360, {20, 120, 220}));
    // Emplacing ends the fixture's override first and then sets the new one, which lasts for the
    // rest of the test.
    ffmpeg_env_.emplace("QELVO_FFMPEG", paced.string());

    std::stop_source stop;
    std::atomic<bool> stopped{false};
    std::thread composer([&] {
        // The scope is opened on the thread that composes. A stop is expected to leave compose()
        // as Stopped; an AppError would mean it was reported as an ordinary failure.
        StopScope scope(stop.get_token());
        try {
            compose(studio_.state(), p);
        } catch (const Stopped&) {
            stopped = true;
        } catch (const AppError& e) {
            ADD_FAILURE() << e.message;
        }
    });
    std::vector<pid_t> ffmpeg;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The stop should hit a running encoder, so the test waits for the child to appear, for at
    // most a minute.
    while ((ffmpeg = test::children_named(getpid(), "ffmpeg")).empty() &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
    composer.join();
    // Checked only after the stop and the join, even when no child was found: returning earlier
    // would destroy a joinable thread and end the program.
    ASSERT_EQ(ffmpeg.size(), 1u) << "ffmpeg never ran";

    EXPECT_TRUE(stopped);
    EXPECT_TRUE(test::process_gone(ffmpeg[0]));
    // A stop removes the work folder, unlike the failures above that leave theirs.
    EXPECT_EQ(work_folders(), 0u) << "the partial out.mp4 went with its folder";
    EXPECT_TRUE(clips(p).empty());
    // Storage still holds the narration and the picture, so only files with the MP4 extension are
    // ruled out.
    for (const auto& e : fs::directory_iterator(storage()))
        EXPECT_NE(e.path().extension(), ".mp4") << e.path();
}

}  // namespace
}  // namespace qelvo
