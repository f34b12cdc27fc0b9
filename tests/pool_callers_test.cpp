// The database pool as the commands and jobs use it: every command and job on
// a pool of a single connection (a caller that took a second connection while
// holding one would wait for itself until its time ran out), and many callers
// of the shot list at once beside a batch job on the usual pool.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "dispatcher.h"
#include "job_support.h"
#include "services/imaging.h"
#include "support.h"

namespace qelvo {
namespace {

using namespace std::chrono_literals;

// A dispatcher over the studio's files whose pool has a single connection.
// A caller waiting for itself fails at the time-out; one waiting for another
// caller, however busy the machine, never comes near it.
class OneConnection : public ::testing::Test {
protected:
    test::Studio studio;
    db::Pool pool{studio.data_dir() / "qelvo.db", {.max_connections = 1, .acquire_timeout = 30s}};
    AppState state{studio.storage(), &pool};
    Dispatcher dispatcher{&state};

    json ok(std::string_view name, const json& args = json::object()) {
        auto out = dispatcher.call(name, args.dump());
        EXPECT_EQ(out.kind, Outcome::Resolved) << name << " " << args.dump() << " -> " << out.body;
        return json::parse(out.body, nullptr, false);
    }
    // Starts a job and polls it to its end on the same dispatcher.
    json run_job(std::string_view name, const json& args) {
        const std::string id = ok(name, args).value("id", "");
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            json job = ok("get_job", {{"jobId", id}});
            const auto status = job.value("status", "");
            if (status == "done" || status == "failed" ||
                std::chrono::steady_clock::now() > give_up)
                return job;
            std::this_thread::sleep_for(20ms);
        }
    }
};

TEST_F(OneConnection, EveryCommandAndJobGetsThroughOnASingleConnection) {
    const std::string style = ok("list_styles")[0]["id"];
    const std::string pid =
        ok("create_project", {{"body", {{"name", "一"}, {"script", "第一句。第二句。"}}}})["id"];
    ok("update_project", {{"projectId", pid}, {"body", {{"style_id", style}}}});
    const std::string video = ok(
        "create_project",
        {{"body", {{"name", "片"}, {"script", "清晨出门。傍晚回家。"}, {"type", "video"}}}})["id"];

    // Characters with a portrait.
    const std::string c1 =
        ok("create_character",
           {{"body", {{"name", "甲"}, {"appearance", "短发"}, {"style_id", style}}}})["id"];
    const std::string c2 =
        ok("create_character", {{"body", {{"name", "乙"}, {"appearance", "长发"}}}})["id"];
    const std::string portrait =
        ok("generate_character_image", {{"characterId", c1}, {"body", json::object()}})["id"];
    ok("set_primary_character_image", {{"characterId", c1}, {"imageId", portrait}});
    ok("update_character", {{"characterId", c2}, {"body", {{"age", "9"}}}});
    EXPECT_EQ(ok("get_character", {{"characterId", c1}})["image_count"], 1);
    EXPECT_EQ(ok("list_characters").size(), 2u);
    EXPECT_EQ(ok("list_character_images", {{"characterId", c1}}).size(), 1u);

    // Shots with bindings, pictures and a new order.
    std::vector<std::string> shots;
    for (const char* text : {"山", "水", "云"})
        shots.push_back(ok("add_shot", {{"projectId", pid}, {"body", {{"content", text}}}})["id"]);
    ok("update_shot",
       {{"shotId", shots[0]}, {"body", {{"character_ids", {c1, c2}}, {"style_id", style}}}});
    const std::string drawn =
        ok("generate_shot", {{"shotId", shots[0]}, {"body", json::object()}})["id"];
    ok("regenerate_shot", {{"shotId", shots[0]}, {"body", json::object()}});
    ok("upload_shot_image", {{"shotId", shots[1]}, {"bytes", {1, 2, 3}}, {"filename", "b.png"}});
    EXPECT_EQ(ok("list_shot_images", {{"shotId", shots[0]}}).size(), 2u);
    ok("select_shot_image", {{"shotId", shots[0]}, {"imageId", drawn}});
    auto reordered =
        ok("reorder_shots",
           {{"projectId", pid}, {"body", {{"shot_ids", {shots[2], shots[1], shots[0]}}}}});
    EXPECT_EQ(reordered[2]["characters"].size(), 2u);
    auto listed = ok("list_shots", {{"projectId", pid}});
    EXPECT_EQ(listed, reordered);
    EXPECT_EQ(listed[2]["characters"][1]["primary_image_storage_key"],  // 甲 after 乙
              ok("get_character", {{"characterId", c1}})["primary_image"]["storage_key"]);
    EXPECT_EQ(ok("get_project", {{"projectId", pid}})["shot_count"], 3);
    EXPECT_EQ(ok("list_projects").size(), 2u);
    EXPECT_EQ(run_job("generate_batch", {{"projectId", pid}, {"body", json::object()}})["done"], 1);
    ok("export_zip", {{"projectId", pid}});
    EXPECT_EQ(ok("list_active_jobs", {{"projectId", pid}}), json::array());

    // The narrated video's road: narration, shots from it, pictures, the clip.
    EXPECT_EQ(run_job("generate_audio", {{"projectId", video}, {"body", json::object()}})["status"],
              "done");
    EXPECT_EQ(ok("list_audio_tracks", {{"projectId", video}}).size(), 1u);
    EXPECT_EQ(run_job("regenerate_shots_from_audio", {{"projectId", video}})["status"], "done");
    EXPECT_EQ(run_job("generate_batch", {{"projectId", video}, {"body", json::object()}})["status"],
              "done");
    // FFmpeg takes raster pictures: an uploaded PNG for every shot.
    const std::string png = imaging::encode_png(imaging::solid(64, 48, {200, 30, 30}));
    for (const auto& shot : ok("list_shots", {{"projectId", video}}))
        ok("upload_shot_image", {{"shotId", shot["id"]},
                                 {"bytes", std::vector<uint8_t>(png.begin(), png.end())},
                                 {"filename", "frame.png"}});
    const json composed =
        run_job("compose_video", {{"projectId", video}, {"body", json::object()}});
    EXPECT_EQ(composed["status"], "done") << composed.dump();
    const auto clips = ok("list_video_clips", {{"projectId", video}});
    ASSERT_EQ(clips.size(), 1u);
    ok("read_clip_bytes", {{"clipId", clips[0]["id"]}});
    EXPECT_EQ(
        run_job("split_storyboard", {{"projectId", video}, {"body", json::object()}})["status"],
        "done");

    // Styles, and taking it all down again.
    const std::string own =
        ok("create_style", {{"body", {{"name", "自定"}, {"prompt", "线稿"}}}})["id"];
    ok("update_style", {{"styleId", own}, {"body", {{"prompt", "粗线稿"}}}});
    ok("delete_style", {{"styleId", own}});
    EXPECT_EQ(ok("ping_db"), 1);
    ok("delete_shot", {{"shotId", shots[1]}});
    ok("delete_character_image", {{"characterId", c1}, {"imageId", portrait}});
    ok("delete_character", {{"characterId", c2}});
    ok("delete_project", {{"projectId", pid}});
    EXPECT_EQ(pool.stats().opened_total, 1u);
}

TEST(PoolCallers, ManyShotListsBesideABatchJobAllGetTheSameReply) {
    test::Studio studio;
    auto& pool = test::pool_of(studio);
    // The listed project: shots with bound characters, styles and pictures.
    const std::string listed = test::make_project(studio, "comic", "");
    {
        auto conn = pool.acquire();
        conn.execute("INSERT INTO characters (id, name, appearance) VALUES ('c1', '甲', '短发')");
        conn.execute("INSERT INTO characters (id, name, appearance) VALUES ('c2', '乙', '长发')");
    }
    for (int i = 0; i < 12; ++i) {
        const std::string shot = test::add_shot(studio, listed, i, "镜" + std::to_string(i), i % 2);
        auto conn = pool.acquire();
        for (const char* c : {"c1", "c2"})
            if (i % 3 != 0)
                conn.execute("INSERT INTO shot_characters (shot_id, character_id) VALUES (?, ?)",
                             shot, std::string(c));
    }
    const json expected = studio.ok("list_shots", {{"projectId", listed}});
    ASSERT_EQ(expected.size(), 12u);

    // The batch: placeholder pictures for shots of another project.
    const std::string drawn = test::make_project(studio, "comic", "");
    for (int i = 0; i < 12; ++i) test::add_shot(studio, drawn, i, "画" + std::to_string(i));
    const std::string job =
        studio.ok("generate_batch", {{"projectId", drawn}, {"body", json::object()}})["id"];

    std::atomic<int> differing = 0, calls = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i)
        callers.emplace_back([&] {
            for (int n = 0; n < 8; ++n) {
                auto out = studio.call("list_shots", json{{"projectId", listed}});
                ++calls;
                if (out.kind != Outcome::Resolved || json::parse(out.body) != expected) ++differing;
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(calls, 16 * 8);
    EXPECT_EQ(differing, 0);
    const json finished = test::wait_job(studio, job);
    EXPECT_EQ(finished["status"], "done");
    EXPECT_EQ(finished["done"], 12);
    const auto stats = pool.stats();
    EXPECT_EQ(stats.waiting, 0u);
    EXPECT_EQ(stats.idle, stats.open);
}

}  // namespace
}  // namespace qelvo
