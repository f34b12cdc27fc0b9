// Project commands, narration-track and clip listings, clip download.
#include <fstream>

#include <gtest/gtest.h>

#include "services/storage.h"
#include "sql_fixture.h"
#include "support.h"

namespace qelvo {
namespace {

using test::SqlFile;

// Each test gets a fresh fixture: `studio` takes the commands by name, and `db` opens the same
// database file to plant rows directly or to check what a command stored. The helpers cover the
// common steps, so a test usually creates a project, adds rows or files to it, then compares
// replies, rows and the storage folder.
class Projects : public ::testing::Test {
protected:
    test::Studio studio;
    // Must stay declared after `studio`: its path comes from `studio.data_dir()`, and members are
    // built in declaration order and destroyed in reverse.
    SqlFile db{studio.data_dir() / "qelvo.db"};

    // Keeps just the id of the reply, which the later calls pass as `projectId`.
    std::string create(const json& body) {
        return studio.ok("create_project", {{"body", body}})["id"].get<std::string>();
    }
    json update(const std::string& id, const json& body) {
        return studio.ok("update_project", {{"projectId", id}, {"body", body}});
    }
    // The id is built from the name ("水墨" gives "style-水墨"), so styles in one test need different
    // names to get different ids. The preview key is made up: no file is written for it.
    std::string add_style(const std::string& name) {
        const std::string id = "style-" + name;
        db.exec("INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES (?, ?, ?, ?)",
                {id, name, name + " prompt", std::string(32, 'a') + ".png"});
        return id;
    }
    // A file in storage under a fresh key, as a writer of media would leave it.
    std::string stored(const std::string& ext, const std::string& content = "bytes") {
        // The returned key is relative to the storage folder; `exists` joins the two again.
        return save_image(studio.storage(), content, ext).key();
    }
    bool exists(const std::string& key) { return std::filesystem::exists(studio.storage() / key); }
};

// Parses the raw body into the order-keeping json type. The plain `json` sorts its object keys, so
// the order the reply was written in could not be compared through it.
ojson ordered(const Outcome& out) { return ojson::parse(out.body); }

std::vector<std::string> keys(const ojson& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
}

// The type is "video" for exactly that text: "Video", " video", null and a missing type all end as
// "comic". A null script is stored as "". The last body is an array, read by position as name,
// script, type, so {"戊", "剧本", "video"} gives script "剧本" and type "video".
TEST_F(Projects, CreateRepliesFourteenKeysAndDecidesTheType) {
    struct Case {
        json body;
        std::string type, script;
    } cases[] = {
        {{{"name", "甲"}}, "comic", ""},
        {{{"name", ""}, {"type", "video"}, {"script", nullptr}}, "video", ""},
        {{{"name", "乙"}, {"type", "Video"}, {"script", "从前"}}, "comic", "从前"},
        {{{"name", "丙"}, {"type", " video"}}, "comic", ""},
        {{{"name", "丁"}, {"type", nullptr}, {"other", 5}}, "comic", ""},
        {json::array({"戊", "剧本", "video"}), "video", "剧本"},
    };
    for (const auto& c : cases) {
        auto out = studio.call("create_project", {{"body", c.body}});
        ASSERT_EQ(out.kind, Outcome::Resolved) << out.body;
        auto p = ordered(out);
        // Compares names and order together, so a key that is added, dropped or moved in the reply
        // fails here.
        EXPECT_EQ(keys(p), (std::vector<std::string>{
                               "id", "name", "script", "status", "style_id", "style_name",
                               "aspect_ratio", "tts_speaker", "tts_speech_rate", "type",
                               "shot_count", "cover_storage_key", "created_at", "updated_at"}));
        EXPECT_EQ(p["type"], c.type) << c.body;
        EXPECT_EQ(p["script"], c.script);
        EXPECT_EQ(p["status"], "draft");
        EXPECT_EQ(p["aspect_ratio"], "1:1");
        EXPECT_EQ(p["tts_speech_rate"], 0);
        EXPECT_EQ(p["shot_count"], 0);
        for (const char* k : {"style_id", "style_name", "tts_speaker", "cover_storage_key"})
            EXPECT_TRUE(p[k].is_null()) << k;
        EXPECT_EQ(p["created_at"], p["updated_at"]);
        // Both sides are plain `json` here, so this compares values and not key order: reading the
        // project back must give just what creating it replied.
        EXPECT_EQ(studio.ok("get_project", {{"projectId", p["id"]}}), json::parse(out.body));
    }
}

// A clearable field (`style_id`, `tts_speaker`) tells three cases apart: absent keeps it, null
// clears it, a value sets it. For the other fields null means the same as absent.
TEST_F(Projects, UpdateFollowsTheThreeStatesOfClearableFields) {
    const std::string id = create({{"name", "原名"}, {"script", "原稿"}});
    const std::string style = add_style("水墨");

    auto p = update(id, {{"name", "新名"},
                         {"status", "随便什么"},
                         {"aspect_ratio", "16:9"},
                         {"style_id", style},
                         {"tts_speaker", "zh_female"},
                         {"tts_speech_rate", 500}});
    EXPECT_EQ(p["name"], "新名");
    // The script was not in the body, so the one given at creation stays.
    EXPECT_EQ(p["script"], "原稿");
    // The status is free text: the update takes it as sent and checks it against no list.
    EXPECT_EQ(p["status"], "随便什么");
    EXPECT_EQ(p["aspect_ratio"], "16:9");
    EXPECT_EQ(p["style_id"], style);
    // No name was sent: it is read from the style row that `style_id` points to, and so it turns
    // null below once the id is cleared.
    EXPECT_EQ(p["style_name"], "水墨");
    EXPECT_EQ(p["tts_speaker"], "zh_female");
    EXPECT_EQ(p["tts_speech_rate"], 500);

    // null on a plain field keeps it; absent clearable fields keep theirs.
    p = update(id, {{"name", nullptr}, {"script", nullptr}, {"tts_speech_rate", nullptr}});
    EXPECT_EQ(p["name"], "新名");
    EXPECT_EQ(p["script"], "原稿");
    EXPECT_EQ(p["tts_speech_rate"], 500);
    EXPECT_EQ(p["style_id"], style);
    EXPECT_EQ(p["tts_speaker"], "zh_female");

    // "" is a value, null clears.
    p = update(id, {{"tts_speaker", ""}, {"style_id", nullptr}, {"script", ""}});
    EXPECT_EQ(p["tts_speaker"], "");
    EXPECT_TRUE(p["style_id"].is_null());
    EXPECT_TRUE(p["style_name"].is_null());
    EXPECT_EQ(p["script"], "");
    p = update(id, {{"tts_speaker", nullptr}});
    EXPECT_TRUE(p["tts_speaker"].is_null());
    // Looks at the column itself, since the reply alone would not tell a stored NULL from a value
    // turned into null on the way out.
    EXPECT_TRUE(
        db.rows("SELECT 1 FROM projects WHERE id = ? AND tts_speaker IS NULL", {id}).size() == 1);
}

// The first case has both ids wrong and must report the project, which fixes the order of the two
// checks. An empty `style_id` does not clear the style: it is looked up like any other id and
// refused.
TEST_F(Projects, UpdateChecksTheProjectBeforeTheStyleAndRefusesUnknownStyles) {
    const std::string id = create({{"name", "甲"}});
    struct Case {
        std::string project;
        json style;
        json expected;
    } cases[] = {
        {"no-such-project", "no-such-style", {{"message", "项目不存在"}, {"code", "not_found"}}},
        {"no-such-project", nullptr, {{"message", "项目不存在"}, {"code", "not_found"}}},
        {id, "no-such-style", {{"message", "画风不存在"}, {"code", "invalid_style"}}},
        {id, "", {{"message", "画风不存在"}, {"code", "invalid_style"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            studio.error("update_project", {{"projectId", c.project},
                                            {"body", {{"style_id", c.style}, {"name", "改"}}}}),
            c.expected);
    // Each refused body also carried a new name. The old one still being there shows that a
    // refusal leaves the whole project unchanged, not just its style.
    EXPECT_EQ(studio.ok("get_project", {{"projectId", id}})["name"], "甲");
}

TEST_F(Projects, ListIsNewestUpdateFirstWithAStableOrderWithinOneSecond) {
    EXPECT_EQ(studio.ok("list_projects"), json::array());
    const std::string a = create({{"name", "a"}});
    const std::string b = create({{"name", "b"}});
    const std::string c = create({{"name", "c"}});
    // Asks for the list anew on each call, so two calls in a row really compare two answers.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& p : studio.ok("list_projects")) out.push_back(p["name"]);
        return out;
    };
    // Same second: later rows first, and the same answer every time.
    db.exec("UPDATE projects SET updated_at = '2024-01-01T00:00:00Z'");
    // With all times forced equal, only the tie rule decides: the rows were created a, b, c and
    // must come back c, b, a.
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "b", "a"}));
    db.exec("UPDATE projects SET updated_at = '2024-01-02T00:00:00Z' WHERE id = ?", {a});
    // `a` now has the later time and leads; `c` and `b` still tie and keep their order behind it.
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "c", "b"}));
    // An empty update only renews updated_at, which moves the project up.
    auto p = update(b, json::object());
    // The body is empty, so the name must survive while `updated_at` becomes the current time.
    // That is later than the dates set above, giving b, a, c.
    EXPECT_EQ(p["name"], "b");
    EXPECT_NE(p["updated_at"], "2024-01-01T00:00:00Z");
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "a", "c"}));
    (void)c;
}

// Images are added from the back: first to the third shot, then to the second. The cover must move
// to the second although its image is newer, and the first shot, which has none, is passed over.
TEST_F(Projects, CoverIsTheSelectedImageOfTheLowestNumberedShotThatHasOne) {
    const std::string id = create({{"name", "甲"}});
    std::vector<std::string> shots;
    for (int i = 0; i < 3; ++i)
        shots.push_back(studio.ok("add_shot", {{"projectId", id}, {"body", json::object()}})["id"]);
    auto p = studio.ok("get_project", {{"projectId", id}});
    EXPECT_EQ(p["shot_count"], 3);
    EXPECT_TRUE(p["cover_storage_key"].is_null());

    auto third = studio.ok("upload_shot_image",
                           {{"shotId", shots[2]}, {"bytes", {1, 2, 3}}, {"filename", "c.png"}});
    EXPECT_EQ(studio.ok("get_project", {{"projectId", id}})["cover_storage_key"],
              third["storage_key"]);
    auto second = studio.ok("upload_shot_image",
                            {{"shotId", shots[1]}, {"bytes", {4}}, {"filename", "b.jpg"}});
    EXPECT_EQ(studio.ok("get_project", {{"projectId", id}})["cover_storage_key"],
              second["storage_key"]);
    // The list works out the same cover as the single project does.
    EXPECT_EQ(studio.ok("list_projects")[0]["cover_storage_key"], second["storage_key"]);
}

TEST_F(Projects, DeleteRemovesRowsThenEveryMediaFileOfTheProject) {
    const std::string id = create({{"name", "甲"}, {"type", "video"}});
    const std::string other = create({{"name", "乙"}});
    const std::string shot =
        studio.ok("add_shot", {{"projectId", id}, {"body", json::object()}})["id"];
    const std::string other_shot =
        studio.ok("add_shot", {{"projectId", other}, {"body", json::object()}})["id"];
    // Collects the keys whose files must be gone afterwards, and hides the function `keys` inside
    // this test. The shot gets two images, so one that is not the shot's current choice has to go
    // as well.
    std::vector<std::string> keys;
    for (const char* name : {"a.png", "b.webp"})
        keys.push_back(
            studio.ok("upload_shot_image",
                      {{"shotId", shot}, {"bytes", {9}}, {"filename", name}})["storage_key"]);
    // Belongs to the other project, to show that the delete stops at its own project's files.
    const std::string kept =
        studio.ok("upload_shot_image",
                  {{"shotId", other_shot}, {"bytes", {9}}, {"filename", "k.png"}})["storage_key"];
    // Tracks and clips are planted as files plus rows, without running the commands that would
    // produce them. `gone` keeps its row but loses its file before the delete.
    const std::string track = stored("mp3"), clip = stored("mp4"), gone = stored("wav");
    db.exec(
        "INSERT INTO audio_tracks (id, project_id, \"index\", text, storage_key, duration, "
        "original_duration, speech_rate) "
        "VALUES ('t1', ?, 0, '一', ?, 1.0, 1.0, 0), ('t2', ?, 1, '二', ?, 1.0, 1.0, 0)",
        {id, track, id, gone});
    db.exec(
        "INSERT INTO video_clips (id, project_id, storage_key, duration) VALUES ('c1', ?, ?, 2.0)",
        {id, clip});
    std::filesystem::remove(studio.storage() / gone);  // already removed by hand: no matter
    keys.push_back(track);
    keys.push_back(clip);

    EXPECT_TRUE(studio.ok("delete_project", {{"projectId", id}}).is_null());
    for (const auto& k : keys) {
        EXPECT_FALSE(exists(k)) << k;
        // The file must also be unreachable through the asset path, not just missing from the
        // folder.
        EXPECT_EQ(serve_asset(studio.storage(), "/qelvo-asset/" + k).status, 404);
    }
    EXPECT_TRUE(exists(kept));
    for (const char* table : {"shots", "audio_tracks", "video_clips"})
        EXPECT_EQ(db.integer(std::string("SELECT COUNT(*) FROM ") + table + " WHERE project_id = ?",
                             {id}),
                  0)
            << table;
    // Image rows are tied to a shot and not directly to the project, so they are counted by shot
    // id, apart from the loop above.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM shot_images WHERE shot_id = ?", {shot}), 0);
    EXPECT_EQ(studio.error("get_project", {{"projectId", id}}),
              json({{"message", "项目不存在"}, {"code", "not_found"}}));
    EXPECT_EQ(studio.ok("list_shots", {{"projectId", other}}).size(), 1u);
}

TEST_F(Projects, TracksComeInIndexOrderWithTheirSubtitleAsAValue) {
    const std::string id = create({{"name", "甲"}, {"type", "video"}});
    EXPECT_EQ(studio.ok("list_audio_tracks", {{"projectId", id}}), json::array());
    // The track with index 1 is inserted before the one with index 0, so insertion order cannot
    // pass for index order. The bound values are the project id, the subtitle text, then the
    // project id again.
    db.exec(
        "INSERT INTO audio_tracks (id, project_id, \"index\", text, storage_key, duration, "
        "original_duration, subtitle, speaker, speech_rate) "
        "VALUES ('t1', ?, 1, '二', 'k1.mp3', 1.5, 1.25, ?, 'v', 10), "
        "('t0', ?, 0, '一', 'k0.mp3', 2.0, 2.0, NULL, NULL, 0)",
        {id, std::string(R"({"text":"二","sentences":[{"start_ms":0,"end_ms":900,"text":"二"}]})"),
         id});
    auto out = studio.call("list_audio_tracks", {{"projectId", id}});
    ASSERT_EQ(out.kind, Outcome::Resolved) << out.body;
    auto tracks = ordered(out);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(keys(tracks[0]),
              (std::vector<std::string>{"id", "project_id", "index", "text", "storage_key",
                                        "duration", "original_duration", "subtitle", "speaker",
                                        "speech_rate", "created_at"}));
    EXPECT_EQ(tracks[0]["id"], "t0");
    EXPECT_TRUE(tracks[0]["subtitle"].is_null());
    EXPECT_TRUE(tracks[0]["speaker"].is_null());
    // The subtitle is stored as text but arrives as a nested value, so it can be indexed without
    // parsing it again.
    EXPECT_EQ(tracks[1]["subtitle"]["sentences"][0]["end_ms"], 900);
    EXPECT_EQ(tracks[1]["original_duration"], 1.25);

    // One unreadable subtitle makes the whole listing fail; the track is neither skipped nor sent
    // with a null.
    db.exec("UPDATE audio_tracks SET subtitle = 'not json' WHERE id = 't0'");
    auto err = studio.error("list_audio_tracks", {{"projectId", id}});
    EXPECT_EQ(err["code"], "error");
    // `rfind(prefix, 0) == 0` tests that the message starts with the prefix. What follows it is
    // left open.
    EXPECT_EQ(err["message"].get<std::string>().rfind("查询语音块失败: ", 0), 0u) << err;
}

TEST_F(Projects, ClipsComeNewestFirstWithAStableOrderWithinOneSecond) {
    const std::string id = create({{"name", "甲"}, {"type", "video"}});
    EXPECT_EQ(studio.ok("list_video_clips", {{"projectId", id}}), json::array());
    db.exec(
        "INSERT INTO video_clips (id, project_id, storage_key, duration, params, created_at) "
        "VALUES "
        "('old', ?, 'a.mp4', 1.0, NULL, '2024-01-01T00:00:00Z'), "
        "('tie1', ?, 'b.mp4', 1.0, '{\"b\":1,\"a\":2}', '2024-01-02T00:00:00Z'), "
        "('tie2', ?, 'c.mp4', 1.0, NULL, '2024-01-02T00:00:00Z')",
        {id, id, id});
    auto out = studio.call("list_video_clips", {{"projectId", id}});
    ASSERT_EQ(out.kind, Outcome::Resolved) << out.body;
    auto clips = ordered(out);
    std::vector<std::string> ids;
    for (const auto& c : clips) ids.push_back(c["id"]);
    // `tie1` and `tie2` share a time, and the one inserted later comes first; `old` is last by its
    // date.
    EXPECT_EQ(ids, (std::vector<std::string>{"tie2", "tie1", "old"}));
    EXPECT_EQ(keys(clips[0]),
              (std::vector<std::string>{"id", "project_id", "storage_key", "duration", "format",
                                        "params", "created_at"}));
    // The insert named no format, so "mp4" is what a row gets without one.
    EXPECT_EQ(clips[0]["format"], "mp4");
    // `clips` keeps the order of the reply, so the sorting seen here was done before sending: the
    // stored text {"b":1,"a":2} comes back as a value with `a` first.
    EXPECT_EQ(clips[1]["params"].dump(), R"({"a":2,"b":1})");
}

TEST_F(Projects, ClipBytesComeBackExactlyUnderTheRightFileName) {
    const std::string id = create({{"name", "甲"}, {"type", "video"}});
    std::string content;
    // Covers each byte value once, including zero, line ends and those above 127, which a text
    // conversion on the way would alter.
    for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
    const std::string key = stored("mp4", content);
    for (const char* odd : {"odd.name.webm", "noext"}) std::ofstream(studio.storage() / odd) << "x";
    // A key as storage makes them is itself the file name, whatever the format says. Other keys
    // become "clip." plus the format or, when that is empty, the part after the last dot:
    // "odd.name.webm" gives "clip.webm". With no dot the whole key serves, so "noext" gives
    // "clip.noext".
    struct Case {
        std::string clip, key, format, filename;
    } cases[] = {
        {"k", key, "mp4", key},
        {"k2", key, "", key},
        {"f", "odd.name.webm", "mov", "clip.mov"},
        {"e", "odd.name.webm", "", "clip.webm"},
        {"n", "noext", "", "clip.noext"},
    };
    for (const auto& c : cases)
        db.exec(
            "INSERT INTO video_clips (id, project_id, storage_key, duration, format) VALUES (?, ?, "
            "?, 1.0, ?)",
            {c.clip, id, c.key, c.format});
    for (const auto& c : cases) {
        auto out = studio.call("read_clip_bytes", {{"clipId", c.clip}});
        ASSERT_EQ(out.kind, Outcome::Resolved) << out.body;
        auto reply = ordered(out);
        EXPECT_EQ(keys(reply), (std::vector<std::string>{"filename", "data"}));
        EXPECT_EQ(reply["filename"], c.filename) << c.clip;
        if (c.key == key) {
            ASSERT_EQ(reply["data"].size(), 256u);
            // The data is an array of numbers from 0 to 255, so byte 200 must read as 200 and not
            // as a negative number.
            for (int i = 0; i < 256; ++i) EXPECT_EQ(reply["data"][i], i);
        } else {
            // The odd files hold the single letter "x", which is byte 120.
            EXPECT_EQ(reply["data"], ojson::array({120}));
        }
    }
    // The row stays while its file is removed, so the clip is still found and the failure comes
    // from reading the file.
    std::filesystem::remove(studio.storage() / key);
    auto err = studio.error("read_clip_bytes", {{"clipId", "k"}});
    EXPECT_EQ(err["code"], "error");
    EXPECT_EQ(err["message"].get<std::string>().rfind("读取视频文件失败: ", 0), 0u) << err;
}

}  // namespace
}  // namespace qelvo
