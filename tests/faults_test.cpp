// Faults under races, a killed server and odd inputs: calls made at once,
// a server killed with SIGKILL in the middle of a composition and started
// again on the same folder, and odd and extreme image sizes through the
// composition and the comic strip.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "db/pool.h"
#include "fakes/fake_services.h"
#include "job_support.h"
#include "process.h"
#include "services/imaging.h"
#include "services/storage.h"
#include "support.h"
#include "util/ids.h"

extern char** environ;

namespace qelvo {
namespace {

namespace fs = std::filesystem;
using fakes::FakeServices;
using fakes::Route;

std::vector<uint8_t> png_array(uint32_t w, uint32_t h, std::vector<uint8_t> colour) {
    const std::string png = imaging::encode_png(imaging::solid(w, h, std::move(colour)));
    return {png.begin(), png.end()};
}

// ---- races ---------------------------------------------------------------------

TEST(Races, TenShotsAddedAtOnceGetTenDistinctIndexes) {
    test::Studio studio;
    const std::string p = studio.ok("create_project", {{"body", {{"name", "并发"}}}})["id"];
    studio.ok("add_shot", {{"projectId", p}, {"body", {{"content", "已有"}}}});
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            studio.ok("add_shot",
                      {{"projectId", p}, {"body", {{"content", "第" + std::to_string(i) + "镜"}}}});
        });
    for (auto& t : threads) t.join();
    std::vector<int> indexes;
    for (const auto& s : studio.ok("list_shots", {{"projectId", p}})) indexes.push_back(s["index"]);
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(Races, TwoNarrationsOfOneProjectTakeTurnsAndNeverDoubleTheTracks) {
    FakeServices fake;
    fake.use_for_studio();
    // A slow speech service keeps the first narration busy while the second
    // one starts.
    fake.respond_with(Route::Tts, [](const fakes::RecordedRequest& r) {
        auto answer = FakeServices::default_tts_reply(r.json_body()["text_prompt"]);
        answer.delay = std::chrono::milliseconds(200);
        return answer;
    });
    test::Studio studio;
    std::string script;
    for (int i = 0; i < 250; ++i) script += "甲";
    script += "。";
    for (int i = 0; i < 60; ++i) script += "乙";
    script += "。";  // two blocks
    const std::string p = test::make_project(studio, "video", script);

    const json args = {{"projectId", p}, {"body", json::object()}, {"apiKey", "speech-key"}};
    const json first = studio.ok("generate_audio", args);
    const json second = studio.ok("generate_audio", args);
    std::vector<json> jobs = {test::wait_job(studio, first["id"]),
                              test::wait_job(studio, second["id"])};
    for (const auto& job : jobs) {
        EXPECT_EQ(job["status"], "done") << job.dump();
        EXPECT_EQ(job["done"], 2);
    }
    EXPECT_EQ(fake.count(Route::Tts), 4u);

    // The project holds the two tracks of whichever narration ran last, and
    // the other's files are gone with its tracks.
    std::set<std::string> track_ids;
    std::vector<int64_t> indexes;
    std::set<std::string> keys;
    test::pool_of(studio)
        .acquire()
        .query("SELECT id, \"index\", storage_key FROM audio_tracks WHERE project_id = ? "
               "ORDER BY \"index\"",
               p)
        .each([&](const db::Row& r) {
            track_ids.insert(r.text("id"));
            indexes.push_back(r.i64("index"));
            keys.insert(r.text("storage_key"));
        });
    EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1}));
    auto ids_of = [](const json& job) {
        std::set<std::string> ids;
        for (const auto& [key, _] : job["results"].items()) ids.insert(key);
        return ids;
    };
    EXPECT_TRUE(track_ids == ids_of(jobs[0]) || track_ids == ids_of(jobs[1]));
    std::set<std::string> stored;
    for (const auto& e : fs::directory_iterator(studio.storage()))
        if (e.path().extension() == ".mp3") stored.insert(e.path().filename().string());
    EXPECT_EQ(stored, keys);
}

// ---- odd and extreme image sizes -------------------------------------------------

struct Expected {
    std::optional<imaging::Size> size;  // the video's or the strip's picture
    std::string error;                  // else the start of the failure message
};

TEST(OddSizes, ThroughCompositionAndTheComicStrip) {
    // One image per project, its one shot lasting 2.4 s of placeholder speech.
    struct Case {
        uint32_t w, h;
        Expected video;
        Expected strip;  // one column, 800 wide
    };
    const std::string refused = "分镜图尺寸超出视频编码上限(";
    const std::vector<Case> cases = {
        {641, 481, {imaging::Size{640, 480}, ""}, {imaging::Size{800, 600}, ""}},
        {1001, 751, {imaging::Size{1000, 750}, ""}, {imaging::Size{800, 600}, ""}},
        {1, 1, {imaging::Size{2, 2}, ""}, {imaging::Size{800, 800}, ""}},
        {1000, 1, {imaging::Size{1000, 2}, ""}, {imaging::Size{800, 1}, ""}},
        {16385, 3, {imaging::Size{16384, 2}, ""}, {imaging::Size{800, 1}, ""}},
        {100000, 1, {std::nullopt, refused}, {imaging::Size{800, 1}, ""}},
        {3, 20000, {std::nullopt, refused}, {std::nullopt, "长图过大"}},
    };
    test::Studio studio;
    test::TempDir tmp;
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    test::ScopedEnv ffmpeg("QELVO_FFMPEG", std::nullopt);
    const std::string audio = save_image(studio.storage(), FakeServices::mp3_bytes(2400), "mp3");
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.w) + " × " + std::to_string(c.h);
        const std::string p = test::make_project(studio, "video", "一句。");
        test::pool_of(studio).acquire().execute(
            "INSERT INTO audio_tracks (id, project_id, \"index\", text, storage_key, duration) "
            "VALUES (?, ?, 0, '一句。', ?, 2.4)",
            new_uuid(), p, audio);
        const std::string shot = test::add_shot(studio, p, 0, "一句。");
        test::pool_of(studio).acquire().execute("UPDATE shots SET end_ms = 2400 WHERE id = ?", shot);
        const json image = studio.ok("upload_shot_image", {{"shotId", shot},
                                                           {"bytes", png_array(c.w, c.h, {9, 99, 199})},
                                                           {"filename", "odd.png"}});

        const json job = test::wait_job(
            studio, studio.ok("compose_video", {{"projectId", p}, {"body", json::object()}})["id"]);
        if (c.video.size) {
            EXPECT_EQ(job["status"], "done") << label << " " << job.dump();
            const json clips = studio.ok("list_video_clips", {{"projectId", p}});
            ASSERT_EQ(clips.size(), 1u) << label;
            ProcessOptions options;
            options.capture_stdout = true;
            const auto probe = run_process(
                {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=width,height", "-of", "csv=p=0:s=x",
                 (studio.storage() / clips[0]["storage_key"].get<std::string>()).string()},
                options);
            EXPECT_EQ(probe.stdout_text, std::to_string(c.video.size->width) + "x" +
                                             std::to_string(c.video.size->height) + "\n")
                << label;
        } else {
            EXPECT_EQ(job["status"], "failed") << label;
            EXPECT_EQ(job["error"].get<std::string>().rfind(c.video.error + image["storage_key"].get<std::string>(), 0), 0u)
                << label << " " << job["error"];
        }

        const auto strip = studio.call("export_comic_strip", {{"projectId", p}, {"mode", "strip"}});
        if (c.strip.size) {
            ASSERT_EQ(strip.kind, qelvo::Outcome::Resolved) << label << " " << strip.body;
            const json out = json::parse(strip.body);
            const std::vector<uint8_t> bytes = out["data"];
            const auto png = imaging::decode(std::string(bytes.begin(), bytes.end()));
            EXPECT_EQ(png.size(), *c.strip.size) << label;
        } else {
            ASSERT_EQ(strip.kind, qelvo::Outcome::Failed) << label;
            EXPECT_NE(strip.body.find(c.strip.error), std::string::npos) << label << strip.body;
        }
    }
}

}  // namespace
}  // namespace qelvo
