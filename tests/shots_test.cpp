// Shot commands through the dispatcher: the whole path of a project's shots,
// missing-record errors and argument rejections of every command of the family.
#include <gtest/gtest.h>

#include "services/storage.h"
#include "sql_fixture.h"
#include "support.h"

namespace qelvo {
namespace {

using test::SqlFile;

// Builds the expected error reply. It is compared as a JSON value, so the order of the two keys
// plays no part.
json err(const std::string& message, const std::string& code) {
    return {{"message", message}, {"code", code}};
}

class Shots : public ::testing::Test {
protected:
    // The studio comes first because the connection below opens its database file; it is also
    // destroyed last, after that connection.
    test::Studio studio;
    SqlFile db{studio.data_dir() / "qelvo.db"};

    std::string project(const json& body = {{"name", "项目"}}) {
        return studio.ok("create_project", {{"body", body}})["id"].get<std::string>();
    }
    json add(const std::string& project_id, const json& body = json::object()) {
        return studio.ok("add_shot", {{"projectId", project_id}, {"body", body}});
    }
    // Written straight into the table, with an id derived from the name: "An" becomes "char-An". A
    // test can therefore use a name just once.
    std::string character(const std::string& name, const std::string& appearance = "") {
        const std::string id = "char-" + name;
        db.exec("INSERT INTO characters (id, name, appearance) VALUES (?, ?, ?)",
                {id, name, appearance});
        return id;
    }
    // The key also forms the row id, so it must be unique within a test. No file is created for
    // it; a test that needs one on disk saves it first and passes its key.
    void portrait(const std::string& character_id, const std::string& key, int primary,
                  const std::string& created_at = "2024-01-01T00:00:00Z") {
        db.exec(
            "INSERT INTO character_images (id, character_id, storage_key, is_primary, created_at) "
            "VALUES (?, ?, ?, ?, ?)",
            {"img-" + key, character_id, key, int64_t{primary}, created_at});
    }
    // Like characters, styles are inserted by SQL with an id made from the name. The preview key
    // is filler with no file behind it.
    std::string add_style(const std::string& name, const std::string& prompt) {
        const std::string id = "style-" + name;
        db.exec(
            "INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES (?, ?, ?, 'p.png')",
            {id, name, prompt});
        return id;
    }
    // The default bytes are no real picture, and the upload is still expected to succeed: the
    // extension and a non-empty body are what the tests show being checked.
    json upload(const std::string& shot_id, const std::string& filename,
                const json& bytes = {1, 2, 3}) {
        return studio.ok("upload_shot_image",
                         {{"shotId", shot_id}, {"bytes", bytes}, {"filename", filename}});
    }
    std::vector<std::string> ids(const json& shots) {
        std::vector<std::string> out;
        for (const auto& s : shots) out.push_back(s["id"]);
        return out;
    }
    std::vector<int> indexes(const std::string& project_id) {
        std::vector<int> out;
        for (const auto& s : studio.ok("list_shots", {{"projectId", project_id}}))
            out.push_back(s["index"]);
        return out;
    }
    bool stored(const std::string& key) { return std::filesystem::exists(studio.storage() / key); }
    // The one selected picture of a shot, and whether the shot names it.
    void expect_selected(const std::string& shot_id, const std::string& image_id) {
        // The selection is recorded twice, as a flag on the picture and as an id on the shot. Both
        // are checked here because a command that updates one and forgets the other leaves them in
        // conflict. The assert leaves just this helper, so the calling test goes on.
        auto selected =
            db.rows("SELECT id FROM shot_images WHERE shot_id = ? AND is_selected = 1", {shot_id});
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(std::get<std::string>(selected[0][0]), image_id);
        EXPECT_EQ(db.text("SELECT selected_image_id FROM shots WHERE id = ?", {shot_id}), image_id);
    }
};

TEST_F(Shots, AProjectFromCreationToDeletion) {
    // Create and edit.
    const std::string pid = project({{"name", "雨夜"}, {"type", "comic"}});
    const std::string style = add_style("水墨", "水墨画风");
    auto p =
        studio.ok("update_project",
                  {{"projectId", pid}, {"body", {{"script", "从前有座山"}, {"style_id", style}}}});
    // The reply carries the name looked up through the new style id, so no second request is
    // needed to see it.
    EXPECT_EQ(p["style_name"], "水墨");

    // Add shots: numbers follow the highest.
    auto s0 = add(pid, {{"content", "第一镜"}});
    EXPECT_EQ(s0["index"], 0);
    EXPECT_EQ(s0["status"], "pending");
    // An omitted prompt reads as null while an empty one is kept as "", as the second shot shows.
    // Omitted content, in contrast, becomes "".
    EXPECT_TRUE(s0["prompt"].is_null());
    EXPECT_EQ(s0["image_count"], 0);
    EXPECT_EQ(s0["character_ids"], json::array());
    EXPECT_EQ(s0["characters"], json::array());
    auto s1 = add(pid, {{"content", "第二镜"}, {"prompt", ""}});
    EXPECT_EQ(s1["prompt"], "");
    auto s2 = add(pid);
    EXPECT_EQ(s2["content"], "");
    EXPECT_EQ(indexes(pid), (std::vector<int>{0, 1, 2}));
    // Uses the raw reply instead of the parsed one from ok, because the order of the keys is what
    // is under test and ojson preserves it.
    auto out = studio.call("list_shots", {{"projectId", pid}});
    std::vector<std::string> keys;
    auto first = ojson::parse(out.body)[0];
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "project_id", "index", "content", "prompt", "style_hint", "style_id",
                        "style_name", "status", "character_ids", "characters",
                        "selected_image_storage_key", "image_count", "created_at", "updated_at"}));

    // Bind characters: replied in name order with their portraits.
    const std::string bo = character("Bo", "高个子");
    const std::string an = character("An", "短发");
    // The portrait needs a real file, since a later step checks that deleting the shot leaves it
    // on disk.
    const std::string an_key = save_image(studio.storage(), std::string("\x89PNG"), "png").key();
    portrait(an, an_key, 1);
    auto bound =
        studio.ok("update_shot", {{"shotId", s0["id"]}, {"body", {{"character_ids", {bo, an}}}}});
    // Bo was sent first, yet An leads the reply: the order of the request is not kept. A character
    // without any picture gets a null key instead of being left out.
    EXPECT_EQ(bound["character_ids"], json({an, bo}));
    EXPECT_EQ(bound["characters"],
              json({{{"id", an}, {"name", "An"}, {"primary_image_storage_key", an_key}},
                    {{"id", bo}, {"name", "Bo"}, {"primary_image_storage_key", nullptr}}}));
    EXPECT_EQ(bound["content"], "第一镜");

    // Reorder: only a permutation of the current shots passes.
    const std::string a = s0["id"], b = s1["id"], c = s2["id"];
    // A shot that exists but belongs to another project, to show that an id is checked against
    // this project and not just for existence.
    const std::string foreign = add(project())["id"];
    // The lists are, in turn, one short, one too many, the right length with a foreign id, the
    // right length with a repeat, complete plus a repeat, and empty. {a, a, b} has three known
    // ids, so checking the length and the membership alone would let it through; repeats have to
    // be detected too.
    for (const json& order : {json{a, b}, json{a, b, c, foreign}, json{a, b, foreign},
                              json{a, a, b}, json{a, b, c, c}, json::array()}) {
        EXPECT_EQ(
            studio.error("reorder_shots", {{"projectId", pid}, {"body", {{"shot_ids", order}}}}),
            err("分镜顺序与当前分镜不一致", "order_mismatch"))
            << order;
        // Read back after each refusal, to show that a rejected list has not renumbered some of
        // the shots.
        EXPECT_EQ(ids(studio.ok("list_shots", {{"projectId", pid}})),
                  (std::vector<std::string>{a, b, c}));
    }
    auto reordered =
        studio.ok("reorder_shots", {{"projectId", pid}, {"body", {{"shot_ids", {c, a, b}}}}});
    // Positions in the list become the numbers: c gets 0, a gets 1 and b gets 2. From here on shot
    // a is entry 1 of the list.
    EXPECT_EQ(ids(reordered), (std::vector<std::string>{c, a, b}));
    EXPECT_EQ(reordered[0]["index"], 0);
    EXPECT_EQ(reordered[2]["index"], 2);
    EXPECT_EQ(ids(studio.ok("list_shots", {{"projectId", pid}})),
              (std::vector<std::string>{c, a, b}));

    // Images: upload, generate with the placeholder, select the upload again.
    auto up = upload(a, "Photo.PNG");
    // A storage key is 32 characters followed by the extension, so substr(32) leaves just the
    // extension, here in lower case although the upload was named "Photo.PNG".
    EXPECT_EQ(up["storage_key"].get<std::string>().substr(32), ".png");
    EXPECT_TRUE(up["prompt"].is_null());
    EXPECT_EQ(up["params"], json({{"filename", "Photo.PNG"}, {"source", "upload"}}));
    EXPECT_EQ(up["is_selected"], true);
    // An upload selects its picture at once and moves the shot from "pending" to "replaced".
    EXPECT_EQ(studio.ok("list_shots", {{"projectId", pid}})[1]["status"], "replaced");
    // Without an API key the placeholder draws the picture, which is why the file is an svg.
    auto gen = studio.ok("generate_shot", {{"shotId", a}, {"body", json::object()}});
    EXPECT_EQ(gen["storage_key"].get<std::string>().substr(32), ".svg");
    // The pieces are the shot's content, the appearances in name order (An's 短发 before Bo's 高个子)
    // and the style text, followed by the fixed ending. The shot has no prompt and no style of its
    // own, so the content and the project's style step in.
    EXPECT_EQ(gen["prompt"],
              "第一镜, 短发, 高个子, 水墨画风, comic panel, clean composition, high detail, "
              "cinematic lighting");
    expect_selected(a, gen["id"]);
    auto regen =
        studio.ok("regenerate_shot", {{"shotId", a}, {"body", json::object()}, {"apiKey", "k"}});
    // Regenerating adds a third picture and selects it; the earlier two stay, as the count below
    // shows.
    expect_selected(a, regen["id"]);
    auto images = studio.ok("list_shot_images", {{"shotId", a}});
    ASSERT_EQ(images.size(), 3u);
    // The list runs from newest to oldest. Timestamps are too coarse to separate these pictures,
    // so insertion order has to settle the ties.
    EXPECT_EQ(images[0]["id"], regen["id"]);
    EXPECT_EQ(images[1]["id"], gen["id"]);  // same second: the later insert first
    EXPECT_EQ(images[2]["id"], up["id"]);
    auto chosen = studio.ok("select_shot_image", {{"shotId", a}, {"imageId", up["id"]}});
    EXPECT_EQ(chosen["is_selected"], true);
    expect_selected(a, up["id"]);
    auto shot_a = studio.ok("list_shots", {{"projectId", pid}})[1];
    EXPECT_EQ(shot_a["status"], "generated");  // generation set it; selecting keeps it
    EXPECT_EQ(shot_a["image_count"], 3);
    EXPECT_EQ(shot_a["selected_image_storage_key"], up["storage_key"]);
    // Shot c comes first in the project but has no picture, so the cover comes from a, and it is
    // the selected upload instead of the newest image.
    EXPECT_EQ(studio.ok("get_project", {{"projectId", pid}})["cover_storage_key"],
              up["storage_key"]);

    // Delete a shot: its files go, the other numbers stay (a gap), reorder closes it.
    const std::vector<std::string> a_files = {up["storage_key"], gen["storage_key"],
                                              regen["storage_key"]};
    // Gives another shot a picture, which must survive the deletion of a and then disappear with
    // the project.
    auto b_up = upload(b, "b.webp");
    EXPECT_TRUE(studio.ok("delete_shot", {{"shotId", a}}).is_null());
    for (const auto& key : a_files) {
        EXPECT_FALSE(stored(key)) << key;
        // Checked on disk and through the asset path as well, so a deleted picture can no longer
        // be fetched by its old address.
        EXPECT_EQ(serve_asset(studio.storage(), "/qelvo-asset/" + key).status, 404);
    }
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM shot_characters WHERE shot_id = ?", {a}), 0);
    EXPECT_TRUE(stored(an_key));  // a character's portrait is not the shot's
    // The numbers were c 0, a 1 and b 2. Without a they are 0 and 2, and the next shot gets 3, one
    // above the highest, instead of filling the gap at 1.
    EXPECT_EQ(indexes(pid), (std::vector<int>{0, 2}));
    EXPECT_EQ(add(pid)["index"], 3);
    EXPECT_EQ(
        serve_asset(studio.storage(), "/qelvo-asset/" + b_up["storage_key"].get<std::string>())
            .status,
        200);

    // Delete the project: every shot file goes with it.
    EXPECT_TRUE(studio.ok("delete_project", {{"projectId", pid}}).is_null());
    // Deleting a project has to reach through its shots to their picture files; the rows alone
    // would leave files that nothing refers to.
    EXPECT_FALSE(stored(b_up["storage_key"]));
    EXPECT_EQ(
        serve_asset(studio.storage(), "/qelvo-asset/" + b_up["storage_key"].get<std::string>())
            .status,
        404);
    EXPECT_EQ(studio.error("list_shots", {{"projectId", pid}}), err("项目不存在", "not_found"));
    // The shots are gone with their project, so asking for the pictures of b now fails on the shot
    // itself.
    EXPECT_EQ(studio.error("list_shot_images", {{"shotId", b}}), err("分镜不存在", "not_found"));
    // Characters belong to no project: both remain although the shots they were bound to are gone.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM characters"), 2);
}

// Several cases carry a second fault on purpose, such as an unknown style, unknown characters or
// an empty .gif. The missing project or shot must still be the error reported, which fixes the
// order of the checks. The second select_shot_image case has a real shot, so there the picture is
// what is missing.
TEST_F(Shots, EveryCommandNamesItsMissingRecordFirst) {
    const std::string pid = project();
    const std::string shot = add(pid)["id"];
    const json none = "no-such-id";
    struct Case {
        const char* command;
        json args;
        json expected;
    } cases[] = {
        {"get_project", {{"projectId", none}}, err("项目不存在", "not_found")},
        {"update_project",
         {{"projectId", none}, {"body", {{"style_id", "nope"}}}},
         err("项目不存在", "not_found")},
        {"delete_project", {{"projectId", none}}, err("项目不存在", "not_found")},
        {"list_shots", {{"projectId", none}}, err("项目不存在", "not_found")},
        {"add_shot",
         {{"projectId", none}, {"body", json::object()}},
         err("项目不存在", "not_found")},
        {"reorder_shots",
         {{"projectId", none}, {"body", {{"shot_ids", {"x"}}}}},
         err("项目不存在", "not_found")},
        {"list_audio_tracks", {{"projectId", none}}, err("项目不存在", "not_found")},
        {"list_video_clips", {{"projectId", none}}, err("项目不存在", "not_found")},
        {"read_clip_bytes", {{"clipId", none}}, err("视频产物不存在", "not_found")},
        {"update_shot",
         {{"shotId", none}, {"body", {{"style_id", "nope"}, {"character_ids", {"nope"}}}}},
         err("分镜不存在", "not_found")},
        {"delete_shot", {{"shotId", none}}, err("分镜不存在", "not_found")},
        {"list_shot_images", {{"shotId", none}}, err("分镜不存在", "not_found")},
        {"select_shot_image",
         {{"shotId", none}, {"imageId", none}},
         err("分镜不存在", "not_found")},
        {"select_shot_image",
         {{"shotId", shot}, {"imageId", none}},
         err("图片不存在", "not_found")},
        {"upload_shot_image",
         {{"shotId", none}, {"bytes", json::array()}, {"filename", "a.gif"}},
         err("分镜不存在", "not_found")},
        {"generate_shot",
         {{"shotId", none}, {"body", json::object()}},
         err("分镜不存在", "not_found")},
        {"regenerate_shot",
         {{"shotId", none}, {"body", json::object()}},
         err("分镜不存在", "not_found")},
    };
    // Counts the entries of the storage folder; the empty braces stand for the end iterator.
    auto files = [&] {
        return std::distance(std::filesystem::directory_iterator(studio.storage()), {});
    };
    const auto files_before = files();
    for (const auto& c : cases) EXPECT_EQ(studio.error(c.command, c.args), c.expected) << c.command;
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM shot_images"), 0);
    // An upload or a generation for a missing shot must leave neither a row nor a file, so a file
    // may not be written before the shot has been looked up.
    EXPECT_EQ(files(), files_before);
}

TEST_F(Shots, BadArgumentsAreRejectedBeforeAnythingRuns) {
    const std::string pid = project();
    const std::string shot = add(pid)["id"];
    // Builds the full rejection text around a detail. For "body" and "add_shot" it begins "invalid
    // args `body` for command `add_shot`: ".
    auto bad = [](const char* key, const char* command, const std::string& detail) {
        return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + detail;
    };
    // Two kinds of absence read differently: a missing top-level argument is a "missing required
    // key" of the command, a missing member of the body is a "missing field". Numbers differ too:
    // 1.5 for an i32 is an invalid type, while 2147483648, one above the i32 maximum, and 256, one
    // above the u8 maximum, are invalid values. Anything but an object as body is answered with
    // the name of the expected struct.
    struct Case {
        const char* command;
        json args;
        std::string expected;
    } cases[] = {
        {"create_project", json::object(),
         bad("body", "create_project", "command create_project missing required key body")},
        {"create_project",
         {{"body", json::object()}},
         bad("body", "create_project", "missing field `name`")},
        {"create_project",
         {{"body", {{"name", nullptr}}}},
         bad("body", "create_project", "invalid type: null, expected a string")},
        {"create_project",
         {{"body", {{"name", 5}}}},
         bad("body", "create_project", "invalid type: integer `5`, expected a string")},
        {"create_project",
         {{"body", {{"name", "a"}, {"type", 1}}}},
         bad("body", "create_project", "invalid type: integer `1`, expected a string")},
        {"create_project",
         {{"body", "x"}},
         bad("body", "create_project",
             "invalid type: string \"x\", expected struct ProjectCreate")},
        {"get_project",
         {{"projectId", 1}},
         bad("projectId", "get_project", "invalid type: integer `1`, expected a string")},
        {"update_project",
         {{"projectId", pid}, {"body", {{"style_id", 5}}}},
         bad("body", "update_project", "invalid type: integer `5`, expected a string")},
        {"update_project",
         {{"projectId", pid}, {"body", {{"tts_speaker", true}}}},
         bad("body", "update_project", "invalid type: boolean `true`, expected a string")},
        {"update_project",
         {{"projectId", pid}, {"body", {{"tts_speech_rate", 1.5}}}},
         bad("body", "update_project", "invalid type: floating point `1.5`, expected i32")},
        {"update_project",
         {{"projectId", pid}, {"body", {{"tts_speech_rate", 2147483648LL}}}},
         bad("body", "update_project", "invalid value: integer `2147483648`, expected i32")},
        {"update_project",
         {{"projectId", pid}, {"body", nullptr}},
         bad("body", "update_project", "invalid type: null, expected struct ProjectUpdate")},
        {"add_shot",
         {{"projectId", pid}, {"body", {{"content", 3}}}},
         bad("body", "add_shot", "invalid type: integer `3`, expected a string")},
        {"add_shot",
         {{"projectId", pid}, {"body", 7}},
         bad("body", "add_shot", "invalid type: integer `7`, expected struct ShotAdd")},
        {"reorder_shots",
         {{"projectId", pid}, {"body", json::object()}},
         bad("body", "reorder_shots", "missing field `shot_ids`")},
        {"reorder_shots",
         {{"projectId", pid}, {"body", {{"shot_ids", {1}}}}},
         bad("body", "reorder_shots", "invalid type: integer `1`, expected a string")},
        {"reorder_shots",
         {{"projectId", pid}, {"body", true}},
         bad("body", "reorder_shots", "invalid type: boolean `true`, expected struct OrderIn")},
        {"update_shot",
         {{"shotId", shot}, {"body", {{"content", 1}}}},
         bad("body", "update_shot", "invalid type: integer `1`, expected a string")},
        {"update_shot",
         {{"shotId", shot}, {"body", {{"prompt", json::array()}}}},
         bad("body", "update_shot", "invalid type: sequence, expected a string")},
        {"update_shot",
         {{"shotId", shot}, {"body", {{"character_ids", "a"}}}},
         bad("body", "update_shot", "invalid type: string \"a\", expected a sequence")},
        {"update_shot",
         {{"shotId", shot}, {"body", "x"}},
         bad("body", "update_shot", "invalid type: string \"x\", expected struct ShotUpdate")},
        {"select_shot_image",
         {{"shotId", shot}},
         bad("imageId", "select_shot_image",
             "command select_shot_image missing required key imageId")},
        {"upload_shot_image",
         {{"shotId", shot}, {"bytes", {256}}, {"filename", "a.png"}},
         bad("bytes", "upload_shot_image", "invalid value: integer `256`, expected u8")},
        {"upload_shot_image",
         {{"shotId", shot}, {"bytes", {1}}},
         bad("filename", "upload_shot_image",
             "command upload_shot_image missing required key filename")},
        {"generate_shot",
         {{"shotId", shot}},
         bad("body", "generate_shot", "command generate_shot missing required key body")},
        {"generate_shot",
         {{"shotId", shot}, {"body", nullptr}},
         bad("body", "generate_shot", "invalid type: null, expected struct GenerateIn")},
        {"generate_shot",
         {{"shotId", shot}, {"body", {{"seed", 1.5}}}},
         bad("body", "generate_shot", "invalid type: floating point `1.5`, expected i64")},
        {"regenerate_shot",
         {{"shotId", shot}, {"body", {{"aspect_ratio", 1}}}},
         bad("body", "regenerate_shot", "invalid type: integer `1`, expected a string")},
        {"regenerate_shot",
         {{"shotId", shot}, {"body", {{"ref_strength", "x"}}}},
         bad("body", "regenerate_shot", "invalid type: string \"x\", expected f64")},
        {"delete_project",
         {{"projectId", nullptr}},
         bad("projectId", "delete_project", "invalid type: null, expected a string")},
        {"list_shots", json::object(),
         bad("projectId", "list_shots", "command list_shots missing required key projectId")},
        {"delete_shot",
         {{"shotId", 5}},
         bad("shotId", "delete_shot", "invalid type: integer `5`, expected a string")},
        {"list_shot_images",
         {{"shotId", json::array()}},
         bad("shotId", "list_shot_images", "invalid type: sequence, expected a string")},
        {"list_audio_tracks", json::object(),
         bad("projectId", "list_audio_tracks",
             "command list_audio_tracks missing required key projectId")},
        {"list_video_clips",
         {{"projectId", json::object()}},
         bad("projectId", "list_video_clips", "invalid type: map, expected a string")},
        {"read_clip_bytes", json::object(),
         bad("clipId", "read_clip_bytes", "command read_clip_bytes missing required key clipId")},
        {"read_clip_bytes",
         {{"clipId", nullptr}},
         bad("clipId", "read_clip_bytes", "invalid type: null, expected a string")},
    };
    // These replies are read through rejection, not error: they are plain strings without a code,
    // since the command itself has not started.
    for (const auto& c : cases)
        EXPECT_EQ(studio.rejection(c.command, c.args), c.expected) << c.command << " " << c.args;
    // The project and the shot made at the top are still the only ones, so none of the rejected
    // creates or deletes had any effect.
    EXPECT_EQ(studio.ok("list_projects").size(), 1u);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM shots"), 1);
}

TEST_F(Shots, UpdateKeepsClearsOrSetsEachFieldAndChecksStyleThenCharacters) {
    const std::string pid = project();
    const std::string id = add(pid, {{"content", "原文"}, {"prompt", "原提示"}})["id"];
    const std::string style = add_style("漫画", "漫画风");
    const std::string an = character("An");
    auto call = [&](const json& body) {
        return studio.ok("update_shot", {{"shotId", id}, {"body", body}});
    };

    // Fields left out of the body keep their values, so content and prompt still read as they were
    // created.
    auto s = call({{"style_hint", "暖色"}, {"style_id", style}, {"character_ids", {an}}});
    EXPECT_EQ(s["content"], "原文");
    EXPECT_EQ(s["prompt"], "原提示");
    EXPECT_EQ(s["style_hint"], "暖色");
    EXPECT_EQ(s["style_name"], "漫画");
    // For content and character_ids null means the same as leaving them out: the text and the
    // binding stay.
    s = call({{"content", nullptr}, {"character_ids", nullptr}});
    EXPECT_EQ(s["content"], "原文");
    EXPECT_EQ(s["character_ids"], json({an}));
    // For style_hint and style_id null clears the value instead. An empty string is a value of its
    // own, stored as such and not treated as absent.
    s = call({{"content", ""}, {"prompt", ""}, {"style_hint", nullptr}, {"style_id", nullptr}});
    EXPECT_EQ(s["content"], "");
    EXPECT_EQ(s["prompt"], "");
    EXPECT_TRUE(s["style_hint"].is_null());
    EXPECT_TRUE(s["style_id"].is_null());
    EXPECT_TRUE(s["style_name"].is_null());
    // Null clears the prompt, in contrast to content. Removing all characters takes an empty
    // array, because null would keep them.
    s = call({{"prompt", nullptr}, {"character_ids", json::array()}});
    EXPECT_TRUE(s["prompt"].is_null());
    EXPECT_EQ(s["characters"], json::array());
    // Editing text, style or characters moves neither the status nor the position of the shot.
    EXPECT_EQ(s["status"], "pending");
    EXPECT_EQ(s["index"], 0);

    // Failed checks write nothing, not even the text fields of the same body.
    struct Case {
        json body;
        json expected;
    } cases[] = {
        {{{"content", "改"}, {"style_id", ""}}, err("画风不存在", "invalid_style")},
        {{{"content", "改"}, {"style_id", "nope"}, {"character_ids", {"nope"}}},
         err("画风不存在", "invalid_style")},
        {{{"content", "改"}, {"character_ids", {an, "nope", "nope2"}}},
         err("包含无效角色", "invalid_character")},
    };
    // An empty style id counts as an unknown style, not as a request to clear it. With a bad style
    // and a bad character in one body the style is reported, so it is checked first. Two unknown
    // characters beside a known one still give a single error.
    for (const auto& c : cases)
        EXPECT_EQ(studio.error("update_shot", {{"shotId", id}, {"body", c.body}}), c.expected)
            << c.body;
    // A repeated character passes the check and fails at the second insert: all rolled back.
    auto e =
        studio.error("update_shot",
                     {{"shotId", id}, {"body", {{"content", "改"}, {"character_ids", {an, an}}}}});
    EXPECT_EQ(e["code"], "error");
    // Only the prefix is fixed; what follows is the database's own text.
    EXPECT_EQ(e["message"].get<std::string>().rfind("绑定角色失败: ", 0), 0u) << e;
    // The content is still the "" set earlier and not "改", so the text update and the first
    // binding were undone together with the insert that failed. The bindings had been emptied
    // before, hence zero.
    EXPECT_EQ(db.text("SELECT content FROM shots WHERE id = ?", {id}), "");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM shot_characters"), 0);
}

TEST_F(Shots, ShotReplyFallsBackWhereLookupsFindNothing) {
    const std::string pid = project();
    const std::string id = add(pid)["id"];
    // None of the portraits below is marked primary, so the reply has to choose a substitute for
    // each character.
    const std::string an = character("An"), bo = character("Bo"), cy = character("Cy");
    portrait(an, "old.png", 0, "2024-01-01T00:00:00Z");
    portrait(an, "new.png", 0, "2024-01-02T00:00:00Z");
    // Both pictures of Bo carry the same time, which leaves insertion order to decide: the later
    // one, tie2, wins.
    portrait(bo, "tie1.png", 0, "2024-01-02T00:00:00Z");
    portrait(bo, "tie2.png", 0, "2024-01-02T00:00:00Z");
    // Sent as Cy, Bo, An but answered in name order, so the entries checked below are An, Bo and
    // Cy.
    studio.ok("update_shot", {{"shotId", id}, {"body", {{"character_ids", {cy, bo, an}}}}});
    {
        // A style id that names no row (written with foreign keys off).
        SqlFile raw(studio.data_dir() / "qelvo.db", false);
        // The second connection lives just in this block, so it is closed before the next command
        // reads the row.
        raw.exec("UPDATE shots SET style_id = 'gone' WHERE id = ?", {id});
    }
    auto s = studio.ok("list_shots", {{"projectId", pid}})[0];
    EXPECT_EQ(s["style_id"], "gone");
    // A style id that leads nowhere gives an empty name, whereas a shot without a style id gives
    // null. The two cases must stay distinct.
    EXPECT_EQ(s["style_name"], "");
    // An gets the picture with the later date, Bo the later insert of two equal dates, and Cy, who
    // has none, null.
    EXPECT_EQ(s["characters"][0]["primary_image_storage_key"], "new.png");
    EXPECT_EQ(s["characters"][1]["primary_image_storage_key"], "tie2.png");
    EXPECT_TRUE(s["characters"][2]["primary_image_storage_key"].is_null());
    EXPECT_TRUE(s["selected_image_storage_key"].is_null());
}

TEST_F(Shots, UploadChecksShotThenExtensionThenContent) {
    const std::string id = add(project())["id"];
    // One message covers each refused name, whether its extension is unknown, empty or absent.
    const std::string ext_msg = "仅支持 png, jpg, jpeg, webp 图片";
    struct Case {
        std::string filename;
        json bytes;
        std::optional<std::string> stored_ext;  // none: refused with `message`
        std::string message;
    } cases[] = {
        {"Photo.PNG", {1}, ".png", ""},
        {"a.tar.webp", {1}, ".webp", ""},
        {"x.JPEG", {1}, ".jpeg", ""},
        {".jpg", {1}, ".jpg", ""},
        {"a\"b/c.png", {1}, ".png", ""},
        {"notes.txt", {1}, std::nullopt, ext_msg},
        {"png", {1}, std::nullopt, ext_msg},
        {"a.", {1}, std::nullopt, ext_msg},
        {"a.gif", json::array(), std::nullopt, ext_msg},
        {"a.png", json::array(), std::nullopt, "图片为空"},
    };
    // The extension is what follows the last dot, so "a.tar.webp" counts as webp and ".jpg" is
    // accepted with nothing before the dot, while "png" without a dot is refused. The empty
    // "a.gif" gets the message about the extension and not the one about empty content, which
    // shows which check comes first.
    for (const auto& c : cases) {
        // Counted anew for each case, because the accepted uploads before it have added files of
        // their own.
        const auto files_before =
            std::distance(std::filesystem::directory_iterator(studio.storage()), {});
        if (!c.stored_ext) {
            EXPECT_EQ(studio.error("upload_shot_image",
                                   {{"shotId", id}, {"bytes", c.bytes}, {"filename", c.filename}}),
                      err(c.message, "invalid_image"))
                << c.filename;
            // A refused upload must not leave a file behind, so the checks have to run before
            // anything is saved.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(studio.storage()), {}),
                      files_before);
            continue;
        }
        auto img = upload(id, c.filename, c.bytes);
        // The stored extension is the lower-case form of the one sent, and "JPEG" stays ".jpeg"
        // instead of being shortened to ".jpg".
        EXPECT_EQ(img["storage_key"].get<std::string>().substr(32), *c.stored_ext) << c.filename;
        // The file name is recorded as it was sent, with its letter case, quote and slash; the
        // storage key takes nothing but the extension from it.
        EXPECT_EQ(img["params"], json({{"filename", c.filename}, {"source", "upload"}}));
        expect_selected(id, img["id"]);
    }
    // Reads the column as raw text, where the parsed reply would hide such details: the quote is
    // escaped, the slash is not, there are no blanks and filename comes before source. The pattern
    // matches the one name that ends in "c.png".
    EXPECT_EQ(db.text("SELECT params FROM shot_images WHERE params LIKE '%c.png%'"),
              R"({"filename":"a\"b/c.png","source":"upload"})");
}

TEST_F(Shots, SelectingMovesOnlyPendingShotsToGenerated) {
    const std::string pid = project();
    const std::string id = add(pid)["id"];
    const std::string other = add(pid)["id"];
    // Each upload selects its own picture, so the second one is the current choice when the cases
    // begin.
    const std::string first = upload(id, "a.png")["id"];
    const std::string second = upload(id, "b.png")["id"];
    const std::string foreign = upload(other, "c.png")["id"];
    struct Case {
        std::string status_before, image, status_after;
    } cases[] = {
        {"pending", first, "generated"},
        {"replaced", second, "replaced"},
        {"generated", first, "generated"},
        {"pending", first, "generated"},  // already selected: same steps, same result
    };
    for (const auto& c : cases) {
        // The status is written directly, so each case starts from a known state and does not
        // depend on what the uploads or the case before it left.
        db.exec("UPDATE shots SET status = ? WHERE id = ?", {c.status_before, id});
        EXPECT_EQ(studio.ok("select_shot_image", {{"shotId", id}, {"imageId", c.image}})["id"],
                  c.image);
        // "replaced" has to survive a selection: choosing among existing pictures does not erase
        // that the shot's picture was uploaded.
        EXPECT_EQ(db.text("SELECT status FROM shots WHERE id = ?", {id}), c.status_after);
        expect_selected(id, c.image);
    }
    // The picture exists but belongs to another shot, and it is answered as if it did not exist at
    // all.
    EXPECT_EQ(studio.error("select_shot_image", {{"shotId", id}, {"imageId", foreign}}),
              err("图片不存在", "not_found"));
    // Neither shot has changed, so ownership was checked before the old selection was taken away.
    expect_selected(id, first);
    expect_selected(other, foreign);
}

TEST_F(Shots, ReorderOfAnEmptyProjectRepliesAnEmptyList) {
    const std::string pid = project();
    EXPECT_EQ(studio.ok("list_shots", {{"projectId", pid}}), json::array());
    // For a project without shots the empty list is a valid permutation and succeeds, while the
    // same list is a mismatch as soon as there are shots.
    EXPECT_EQ(
        studio.ok("reorder_shots", {{"projectId", pid}, {"body", {{"shot_ids", json::array()}}}}),
        json::array());
    // Numbers are max + 1, gaps are not filled.
    db.exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('x5', ?, 5)", {pid});
    // The project holds one shot, numbered 5, so the new one gets 6; numbering by count would have
    // given 1.
    EXPECT_EQ(add(pid)["index"], 6);
}

// The list reads all its shots at once; every shot of it must read as the
// shot's own reply does, field for field and in the same order, whatever its
// bindings, pictures and style.
TEST_F(Shots, EveryListedShotReadsAsItsOwnReply) {
    const std::string pid = project();
    const std::string other = project({{"name", "别的项目"}});
    const std::string style = add_style("水墨", "水墨画风");
    const std::string jia = character("甲");  // no primary: the newest, rowid settles ties
    // The two newest pictures share one date, so a query that orders by time alone could return
    // either. The later insert, jia-tie-2, is the expected one.
    portrait(jia, "jia-old", 0, "2024-01-01T00:00:00Z");
    portrait(jia, "jia-tie-1", 0, "2024-03-01T00:00:00Z");
    portrait(jia, "jia-tie-2", 0, "2024-03-01T00:00:00Z");
    const std::string yi = character("乙");  // a primary beside a newer picture
    // The primary flag has to beat the date: the other picture is five months newer and must still
    // lose.
    portrait(yi, "yi-primary", 1, "2024-01-01T00:00:00Z");
    portrait(yi, "yi-newer", 0, "2024-06-01T00:00:00Z");
    const std::string bing = character("丙");    // no picture at all
    for (const char* id : {"twin-b", "twin-a"})  // one name, ordered by id
        db.exec("INSERT INTO characters (id, name, appearance) VALUES (?, '同名', '')", {id});
    // Just one of the two characters with the same name gets a portrait, so matching pictures by
    // name instead of by id would show up.
    portrait("twin-b", "twin-b-primary", 1);

    std::vector<std::string> shots;
    for (int i = 0; i < 5; ++i)
        shots.push_back(add(pid, {{"content", "镜" + std::to_string(i)}})["id"]);
    // A shot outside the listed project. It is given characters and a picture of its own below, so
    // a bulk query that forgets to filter by project would disturb the results.
    const std::string elsewhere = add(other, {{"content", "外"}})["id"];
    // Sets the characters through update_shot, together with any further fields passed in extra.
    // The body is a copy, so the caller's value stays as it was.
    auto bind = [&](const std::string& shot, const json& ids, const json& extra = json::object()) {
        json body = extra;
        body["character_ids"] = ids;
        studio.ok("update_shot", {{"shotId", shot}, {"body", body}});
    };
    // The characters are sent out of order, which makes the sorting of both ways of reading
    // visible.
    bind(shots[0], {yi, jia, "twin-b", "twin-a"}, {{"style_id", style}, {"prompt", "雨"}});
    upload(shots[0], "a.png");
    const std::string picked = upload(shots[0], "b.png")["id"];
    studio.ok("select_shot_image", {{"shotId", shots[0]}, {"imageId", picked}});
    bind(shots[2], {bing});
    upload(shots[2], "c.png");
    // This shot shares 甲 with the first one, so a portrait that was looked up once has to appear
    // under both shots.
    bind(shots[3], {jia}, {{"style_hint", "暗"}});
    bind(elsewhere, {jia, yi});
    upload(elsewhere, "d.png");
    // Rows the commands never leave behind: a style and a picture that are gone.
    db.exec("PRAGMA foreign_keys = OFF");
    db.exec("UPDATE shots SET style_id = 'style-gone' WHERE id = ?", {shots[1]});
    db.exec("UPDATE shots SET selected_image_id = 'image-gone' WHERE id = ?", {shots[4]});

    // Each shot's own reply, then the list.
    std::vector<ojson> own;
    // An empty body leaves the fields as they are and is used here to obtain the single-shot
    // reply. All of these calls finish before the list is read, so anything they write, a new
    // updated_at for example, is in the rows by then.
    for (const auto& id : shots) {
        auto out = studio.call("update_shot", {{"shotId", id}, {"body", json::object()}});
        ASSERT_EQ(out.kind, Outcome::Resolved) << out.body;
        own.push_back(ojson::parse(out.body));
    }
    auto out = studio.call("list_shots", {{"projectId", pid}});
    ASSERT_EQ(out.kind, Outcome::Resolved) << out.body;
    const ojson listed = ojson::parse(out.body);
    // Asserted before the loop, which indexes both lists by the same i.
    ASSERT_EQ(listed.size(), shots.size());
    for (size_t i = 0; i < shots.size(); ++i)
        EXPECT_EQ(listed[i].dump(), own[i].dump()) << "shot " << i;

    // And the values themselves: names in byte order (乙 E4.., 同 E5.., 甲 E7..).
    ojson characters = ojson::array();
    // Listed in the order the reply must have. The two characters called 同名 tie on the name, so
    // their ids decide and twin-a precedes twin-b although it was inserted later.
    for (const auto& [id, key] :
         std::vector<std::pair<std::string, ojson>>{{yi, "yi-primary"},
                                                    {"twin-a", nullptr},
                                                    {"twin-b", "twin-b-primary"},
                                                    {jia, "jia-tie-2"}})
        characters.push_back(
            {{"id", id},
             {"name", db.text("SELECT name FROM characters WHERE id = ?", {id}).value_or("")},
             {"primary_image_storage_key", key}});
    // The comparison above would also pass if both ways of reading made the same mistake; these
    // fixed values rule that out.
    EXPECT_EQ(listed[0]["characters"].dump(), characters.dump());
    // Both uploads count, not just the selected one.
    EXPECT_EQ(listed[0]["image_count"], 2);
    EXPECT_EQ(listed[0]["style_name"], "水墨");
    // Shot 1 holds the id of a style that is gone and reads as "", while shot 4, which has no
    // style id, reads as null below.
    EXPECT_EQ(listed[1]["style_name"], "");
    EXPECT_EQ(listed[1]["image_count"], 0);
    EXPECT_EQ(listed[2]["characters"][0]["primary_image_storage_key"], nullptr);
    EXPECT_EQ(listed[2]["image_count"], 1);
    EXPECT_EQ(listed[3]["characters"][0]["primary_image_storage_key"], "jia-tie-2");
    // The shot still names a selected picture, but no such row exists, so the key falls back to
    // null and the shot stays in the list.
    EXPECT_EQ(listed[4]["selected_image_storage_key"], nullptr);
    EXPECT_TRUE(listed[4]["style_name"].is_null());
}

}  // namespace
}  // namespace qelvo
