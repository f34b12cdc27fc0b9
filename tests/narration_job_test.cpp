// The narration job and the shots derived from narration, with the
// placeholder speech and with the fake speech service (real MP3 audio).
#include <gtest/gtest.h>

#include "fakes/fake_services.h"
#include "job_support.h"
#include "providers/base.h"

namespace qelvo {
namespace {

using fakes::Answer;
using fakes::FakeServices;
using fakes::Route;
using test::wait_job;

// One audio_tracks row as the tests check it, with subtitle already parsed. The speaker is
// optional because the column is read as nullable.
struct Track {
    int64_t index;
    std::string text;
    std::string storage_key;
    double duration;
    json subtitle;
    std::optional<std::string> speaker;
    int64_t speech_rate;
};

// Reads a project's tracks in index order, so the tests can compare them by position even where
// the indexes have a gap. Each subtitle has to hold JSON text, as json::parse throws on anything
// else.
std::vector<Track> tracks_of(const test::Studio& studio, const std::string& project_id) {
    std::vector<Track> out;
    auto conn = test::pool_of(studio).acquire();
    // "index" stays in quotes because it is an SQL keyword.
    conn.query(
            "SELECT \"index\", text, storage_key, duration, subtitle, speaker, speech_rate "
            "FROM audio_tracks WHERE project_id = ? ORDER BY \"index\"",
            project_id)
        .each([&](const db::Row& r) {
            out.push_back({r.i64("index"), r.text("text"), r.text("storage_key"), r.f64("duration"),
                           json::parse(r.text("subtitle")), r.opt_text("speaker"),
                           r.i64("speech_rate")});
        });
    return out;
}

class NarrationJob : public ::testing::Test {
protected:
    void SetUp() override { fake.use_for_studio(); }

    // Starts the narration job and returns the command's own answer, taken before the job is
    // waited for, which is why it must still be pending. The total is left to the callers, since
    // it is the number of blocks the script splits into. projectId and body overwrite the same
    // keys in extra.
    json start_audio(const std::string& project_id, json extra = json::object()) {
        extra["projectId"] = project_id;
        extra["body"] = json::object();
        json started = studio.ok("generate_audio", extra);
        EXPECT_EQ(started.value("type", ""), "tts");
        EXPECT_EQ(started.value("status", ""), "pending");
        return started;
    }
    // Starts the job that derives shots. The total must be present and 0 here, because the shots
    // are not counted yet; the default of -1 makes a missing total fail too. Once the job is done
    // the total holds the real count, such as 2 for a track with two sentences.
    json start_shots(const std::string& project_id, json extra = json::object()) {
        extra["projectId"] = project_id;
        json started = studio.ok("regenerate_shots_from_audio", extra);
        EXPECT_EQ(started.value("type", ""), "regenerate_shots");
        EXPECT_EQ(started.value("total", -1), 0);
        return started;
    }

    // Members are built in this order and destroyed in reverse, so the studio exists before the
    // fake services and outlives them.
    test::Studio studio;
    FakeServices fake;
};

TEST_F(NarrationJob, PlaceholderNarrationThenShotsFromIt) {
    // The comma ends no sentence, so this script gives two: the first of 8 characters with its
    // marks, the second of 3.
    const auto project = test::make_project(studio, "video", "第一句，第二句。第三句");
    // An earlier track at the same index 0. The new narration must replace its row and also delete
    // its file.
    std::string old_key = test::add_track(studio, project, 0, 9.0, std::nullopt);

    json started = start_audio(project);
    EXPECT_EQ(started["total"], 1);
    json job = wait_job(studio, started["id"]);
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["done"], 1);
    EXPECT_TRUE(job["error"].is_null());
    // No apiKey was given, so the placeholder speech is used and the speech service is not called.
    EXPECT_EQ(fake.count(Route::Tts), 0u);
    EXPECT_FALSE(std::filesystem::exists(studio.storage() / old_key));

    const auto tracks = tracks_of(studio, project);
    ASSERT_EQ(tracks.size(), 1u);
    const auto& t = tracks[0];
    EXPECT_EQ(t.index, 0);
    EXPECT_EQ(t.text, "第一句，第二句。第三句");
    // Two sentences of 2.4 s each, matching the 2400 ms steps of the subtitle below, although
    // their lengths differ.
    EXPECT_DOUBLE_EQ(t.duration, 4.8);
    EXPECT_EQ(t.speaker, std::optional<std::string>(TTS_DEFAULT_SPEAKER));
    EXPECT_TRUE(t.storage_key.ends_with(".mp3"));
    EXPECT_TRUE(std::filesystem::exists(studio.storage() / t.storage_key));
    // The result is keyed by the track id and names the track itself.
    ASSERT_EQ(job["results"].size(), 1u);
    // begin() may only be read on a non-empty object, hence the ASSERT on the size before it.
    const std::string track_id = job["results"].begin().key();
    EXPECT_EQ(job["results"][track_id], json({{"status", "ok"}, {"image_url", track_id}}));

    // The stored subtitle: sorted keys, integer milliseconds from the track's start.
    {
        auto conn = test::pool_of(studio).acquire();
        // Compared as raw text: a comparison of parsed JSON would ignore key order and spacing,
        // and would take 2400.0 for 2400.
        EXPECT_EQ(
            conn.query("SELECT subtitle FROM audio_tracks WHERE id = ?", track_id)
                .one<std::string>(),
            R"({"sentences":[{"end_ms":2400,"start_ms":0,"text":"第一句，第二句。"},)"
            R"({"end_ms":4800,"start_ms":2400,"text":"第三句"}],"text":"第一句，第二句。第三句"})");
    }

    // Shots from it, without a text model: no prompts.
    json shots_job = wait_job(studio, start_shots(project)["id"]);
    EXPECT_EQ(shots_job["status"], "done");
    // One shot for each subtitle sentence, not one for each track.
    EXPECT_EQ(shots_job["total"], 2);
    EXPECT_EQ(shots_job["done"], 2);
    EXPECT_EQ(shots_job["results"], json::object());
    const auto shots = test::shots_of(studio, project);
    ASSERT_EQ(shots.size(), 2u);
    // The whole object is compared, so a field more or less fails as well. The times equal the
    // sentence's own, because the only track starts at 0.
    EXPECT_EQ(shots[0], json({{"index", 0},
                              {"content", "第一句，第二句。"},
                              {"prompt", nullptr},
                              {"status", "pending"},
                              {"start_ms", 0},
                              {"end_ms", 2400}}));
    EXPECT_EQ(shots[1], json({{"index", 1},
                              {"content", "第三句"},
                              {"prompt", nullptr},
                              {"status", "pending"},
                              {"start_ms", 2400},
                              {"end_ms", 4800}}));
}

// Three sentences: the first two share a block (290 characters), the third
// (100 characters) needs its own.
struct TwoBlockScript {
    // Lengths with their closing marks: a is 149 + 1 = 150 characters, b is 139 + 1 = 140 and c is
    // 99 + 1 = 100. So a and b make 290, while adding c would make 390.
    std::string a, b, c;
    TwoBlockScript() {
        // The character is passed as a string because it takes several bytes in UTF-8; n counts
        // characters, not bytes.
        auto fill = [](const char* ch, size_t n, const char* mark) {
            std::string s;
            for (size_t i = 0; i < n; ++i) s += ch;
            return s + mark;
        };
        a = fill("甲", 149, "。");
        b = fill("乙", 139, "！");
        c = fill("丙", 99, "。");
    }
    // The line break stands only between a and b, so that the tests can show it neither splits the
    // block nor reaches the spoken text.
    std::string script() const { return a + "\n" + b + c; }
};

TEST_F(NarrationJob, FakeSpeechTracksAreShiftedByTheEarlierTracks) {
    const TwoBlockScript s;
    // Sentence times in a reply count from the start of that block's own audio, so c is sent as 0
    // to 2400 and has to be shifted later. The handler holds s by reference, so s must live until
    // the jobs have ended.
    fake.respond_with(Route::Tts, [&](const fakes::RecordedRequest& r) {
        const std::string text = r.json_body()["text_prompt"];
        // Matches only if the line break was dropped. Otherwise the first block would get c's
        // reply and the duration checks below would fail.
        if (text == s.a + s.b)
            return FakeServices::tts_reply(FakeServices::mp3_bytes(4800), 4.8, text,
                                           {{s.a, 0, 2400}, {s.b, 2400, 4800}});
        return FakeServices::tts_reply(FakeServices::mp3_bytes(2400), 2.4, text, {{s.c, 0, 2400}});
    });
    const auto project = test::make_project(studio, "video", s.script(), "zh_voice", 150);
    json started = start_audio(project, {{"apiKey", "speech-key"}});
    EXPECT_EQ(started["total"], 2);
    EXPECT_EQ(wait_job(studio, started["id"])["status"], "done");

    const auto requests = fake.requests(Route::Tts);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("X-Api-Key"), "speech-key");
    const json body = requests[0].json_body();
    EXPECT_EQ(body["audio_config"]["speech_rate"], 100);  // clamped in the request
    EXPECT_EQ(body["audio_config"]["format"], "mp3");
    EXPECT_EQ(body["references"][0]["speaker"], "zh_voice");

    const auto tracks = tracks_of(studio, project);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].text, s.a + s.b);
    EXPECT_EQ(tracks[1].text, s.c);
    EXPECT_DOUBLE_EQ(tracks[0].duration, 4.8);
    EXPECT_DOUBLE_EQ(tracks[1].duration, 2.4);
    EXPECT_EQ(tracks[0].speech_rate, 150);  // the project's own value
    EXPECT_EQ(tracks[1].speaker, std::optional<std::string>("zh_voice"));

    // Shots with a text model: video-style prompts, one per unit.
    fake.respond_with(Route::Chat, [](const fakes::RecordedRequest& r) {
        // The reply begins with a space, yet the stored prompts must begin with 画面, so the check
        // below also covers trimming.
        return FakeServices::chat_reply(
            " 画面:" +
            std::to_string(r.json_body()["messages"][1]["content"].get<std::string>().size()));
    });
    json job = wait_job(studio, start_shots(project, {{"apiKey", "k"}, {"modelId", "m"}})["id"]);
    EXPECT_EQ(job["status"], "done");
    const auto shots = test::shots_of(studio, project);
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_EQ(shots[0]["start_ms"], 0);
    EXPECT_EQ(shots[0]["end_ms"], 2400);
    EXPECT_EQ(shots[1]["content"], s.b);
    EXPECT_EQ(shots[1]["start_ms"], 2400);
    EXPECT_EQ(shots[2]["content"], s.c);
    // c's own 0 to 2400 is moved by the first track's 4.8 s: 0 + 4800 = 4800 and 2400 + 4800 =
    // 7200.
    EXPECT_EQ(shots[2]["start_ms"], 4800);
    EXPECT_EQ(shots[2]["end_ms"], 7200);
    for (const auto& shot : shots)
        EXPECT_TRUE(shot["prompt"].get<std::string>().starts_with("画面:"));
    for (const auto& r : fake.requests(Route::Chat)) {
        const json body = r.json_body();
        EXPECT_TRUE(
            body["messages"][1]["content"].get<std::string>().starts_with("画面分镜脚本："));
    }
}

// When no block succeeds the job itself is failed, but its error stays null: the reasons stand in
// the results. These are keyed block_0, block_1, as a failed block has no track id. The message
// carries the HTTP status, not the service's own text.
TEST_F(NarrationJob, RejectedKeyFailsEveryBlockWithANullError) {
    fake.respond_with(Route::Tts, [](const fakes::RecordedRequest&) {
        return Answer{.status = 401, .body = R"({"message":"bad key"})"};
    });
    const TwoBlockScript s;
    const auto project = test::make_project(studio, "video", s.script());
    // This old track must be gone at the end, even though no new one takes its place.
    test::add_track(studio, project, 0, 1.0, std::nullopt);
    json job = wait_job(studio, start_audio(project, {{"apiKey", "wrong"}})["id"]);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_TRUE(job["error"].is_null());
    EXPECT_EQ(job["failed"], 2);
    EXPECT_EQ(job["done"], 0);
    const json failed = {{"status", "error"}, {"error", "语音服务返回错误（401）"}};
    EXPECT_EQ(job["results"], json({{"block_0", failed}, {"block_1", failed}}));
    EXPECT_TRUE(tracks_of(studio, project).empty());
}

// One success is enough for the job to end as done, with the failure counted apart.
TEST_F(NarrationJob, AMiddleBlockFailsAlone) {
    std::string script;
    for (const char* ch : {"一", "二", "三"}) {
        // Each sentence has 200 + 1 = 201 characters, so two would make 402, and each gets a block
        // of its own.
        for (int i = 0; i < 200; ++i) script += ch;
        script += "。";
    }
    fake.respond_with(Route::Tts, [](const fakes::RecordedRequest& r) {
        const std::string text = r.json_body()["text_prompt"];
        if (text.starts_with("二")) return Answer{.status = 503, .body = ""};
        return FakeServices::default_tts_reply(text);
    });
    const auto project = test::make_project(studio, "video", script);
    json started = start_audio(project, {{"apiKey", "k"}});
    EXPECT_EQ(started["total"], 3);
    json job = wait_job(studio, started["id"]);
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["done"], 2);
    EXPECT_EQ(job["failed"], 1);
    EXPECT_EQ(job["results"]["block_1"],
              json({{"status", "error"}, {"error", "语音服务返回错误（503）"}}));
    const auto tracks = tracks_of(studio, project);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].index, 0);
    // The third track keeps its block's index 2; the gap left by the failed block is not closed
    // up.
    EXPECT_EQ(tracks[1].index, 2);
}

// A script of marks alone is not blank, so the command accepts it and a job starts with no blocks.
// Here the error stands on the job itself, there being no block to carry it, and the old row and
// file are removed all the same.
TEST_F(NarrationJob, NothingSayableRemovesTheOldNarrationAndFails) {
    const auto project = test::make_project(studio, "video", "！？\n。");
    const auto old_key = test::add_track(studio, project, 0, 1.0, std::nullopt);
    json started = start_audio(project);
    EXPECT_EQ(started["total"], 0);
    json job = wait_job(studio, started["id"]);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], "脚本无可合成内容");
    EXPECT_TRUE(tracks_of(studio, project).empty());
    EXPECT_FALSE(std::filesystem::exists(studio.storage() / old_key));
}

TEST_F(NarrationJob, CommandsRefuseWhatCannotStart) {
    // U+3000 is the ideographic space, which must count as blank like the ASCII ones. The refusal
    // comes from the command itself, with no job started.
    const auto blank = test::make_project(studio, "video", " \u3000 ");
    EXPECT_EQ(studio.error("generate_audio", {{"projectId", blank}, {"body", json::object()}}),
              json({{"message", "请先填写脚本再生成语音"}, {"code", "missing_script"}}));
    EXPECT_EQ(studio.error("generate_audio", {{"projectId", "nope"}, {"body", json::object()}}),
              json({{"message", "项目不存在"}, {"code", "not_found"}}));
    // The same blank project is refused here for its lack of narration, not for its script.
    EXPECT_EQ(studio.error("regenerate_shots_from_audio", {{"projectId", blank}}),
              json({{"message", "请先在「脚本分镜」页生成语音再派生分镜"}, {"code", "error"}}));
    EXPECT_EQ(studio.error("regenerate_shots_from_audio", {{"projectId", "nope"}}),
              json({{"message", "项目不存在"}, {"code", "not_found"}}));
    // The body takes any object or an empty array, nothing else.
    const auto scripted = test::make_project(studio, "video", "一句。");
    EXPECT_EQ(wait_job(studio, studio.ok("generate_audio", {{"projectId", scripted},
                                                            {"body", {{"x", 1}}}})["id"])["status"],
              "done");
    EXPECT_EQ(
        wait_job(studio, studio.ok("generate_audio", {{"projectId", scripted},
                                                      {"body", json::array()}})["id"])["status"],
        "done");
    // In a braced list {1} becomes the array [1], which is refused for not being empty, while
    // {{"x", 1}} above becomes an object. The rejection names the input type that did not fit.
    EXPECT_NE(studio.rejection("generate_audio", {{"projectId", scripted}, {"body", {1}}})
                  .find("GenerateAudioIn"),
              std::string::npos);
}

// The tracks exist, so the command starts a job, unlike for a project without narration. Neither
// yields a unit: one has an empty sentence list and empty text, the other no subtitle. The job
// must find this out before it replaces the old shots.
TEST_F(NarrationJob, ShotsFromNarrationFailWithoutUnitsAndKeepTheShots) {
    const auto project = test::make_project(studio, "video", "");
    test::add_shot(studio, project, 0, "旧镜头");
    test::add_track(studio, project, 0, 2.0, R"({"sentences":[],"text":""})");
    test::add_track(studio, project, 1, 2.0, std::nullopt);
    json job = wait_job(studio, start_shots(project)["id"]);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], "语音无可派生分镜的内容");
    const auto shots = test::shots_of(studio, project);
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0]["content"], "旧镜头");
}

}  // namespace
}  // namespace qelvo
