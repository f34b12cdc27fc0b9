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

}  // namespace
}  // namespace qelvo
