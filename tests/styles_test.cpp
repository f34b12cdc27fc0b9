// The style library through the dispatcher: built-in styles stay read-only,
// preview keys are vetted before they are stored, previews are never removed.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "fakes/fake_services.h"
#include "support.h"

namespace qelvo {
namespace {

using test::Studio;

// Counts only regular files directly in the storage folder, so a subfolder and its content leave
// the number unchanged. Tests compare it before and after a call to see whether a picture was
// written.
size_t file_count(const Studio& s) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(s.storage())) n += e.is_regular_file();
    return n;
}

// Takes the key as json so that a reply field can be passed directly; a null key makes get throw
// and so fails the test.
bool stored(const Studio& s, const json& key) {
    return std::filesystem::exists(s.storage() / key.get<std::string>());
}

json create_style(const Studio& s, const json& body) {
    return s.ok("create_style", {{"body", body}});
}

// Passes no provider key or model, so the stored picture is a local placeholder. Each call adds a
// file, which is why tests take their file_count baseline after it.
std::string preview(const Studio& s, const std::string& prompt = "水墨") {
    return s.ok("preview_style", {{"prompt", prompt}})["preview_storage_key"];
}

// The full error, compared as a whole, so both the text and the code are pinned.
json invalid_preview() {
    return {{"message", "预览图无效，请重新生成"}, {"code", "invalid_preview"}};
}

TEST(Styles, BuiltInStylesListAfterCustomOnesAndRefuseChanges) {
    Studio s;
    auto seeded = s.ok("list_styles");
    // Later lines read seeded[0], so a wrong count ends the test here.
    ASSERT_EQ(seeded.size(), 8u);
    for (const auto& style : seeded) {
        EXPECT_EQ(style["type"], "system");
        EXPECT_EQ(style["editable"], false);
    }

    // Uses call instead of create_style because the raw reply text is needed: json sorts its keys,
    // and only ojson shows the order in which the fields were sent.
    auto first_out = s.call("create_style", {{"body", {{"name", ""}, {"prompt", "水墨"}}}});
    const auto first_ordered = ojson::parse(first_out.body);
    const json first = json::parse(first_out.body);
    auto second = create_style(s, {{"name", "乙"}, {"prompt", "水彩"}});
    std::vector<std::string> keys;
    for (const auto& item : first_ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "prompt", "preview_storage_key", "type",
                                              "editable", "created_at"}));
    EXPECT_EQ(first["type"], "custom");
    EXPECT_EQ(first["editable"], true);
    EXPECT_EQ(first["name"], "");

    // Ten is the eight built-in styles plus the two made above, with the custom ones first in the
    // order they were created.
    auto listed = s.ok("list_styles");
    ASSERT_EQ(listed.size(), 10u);
    EXPECT_EQ(listed[0], first);
    EXPECT_EQ(listed[1], second);

    // Refused before any preview key is looked at or any picture is drawn.
    const size_t files = file_count(s);
    // A built-in id and an unknown one must give the same answer. The third body holds a bad key,
    // so getting not_found instead of invalid_preview shows that the style is checked first.
    for (const std::string& id : {seeded[0]["id"].get<std::string>(), std::string("nope")}) {
        for (const json& body : {json{{"name", "改"}}, json{{"prompt", "新的"}},
                                 json{{"preview_storage_key", "../qelvo.db"}}}) {
            EXPECT_EQ(s.error("update_style", {{"styleId", id}, {"body", body}}),
                      json({{"message", "画风不存在或不可编辑"}, {"code", "not_found"}}));
        }
        EXPECT_EQ(s.error("delete_style", {{"styleId", id}}),
                  json({{"message", "画风不存在或不可删除"}, {"code", "not_found"}}));
    }
    EXPECT_EQ(s.ok("list_styles"), listed);
    EXPECT_EQ(file_count(s), files);
}

TEST(Styles, PreviewKeysMustBeStorageKeysOfExistingFiles) {
    Studio s;
    const std::string good = preview(s);
    std::string upper = good;
    // Changes only the 32 characters before the extension, so the extension itself stays valid.
    std::transform(upper.begin(), upper.begin() + 32, upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Present on disk, so only the key's form can refuse it.
    std::filesystem::copy_file(s.storage() / good, s.storage() / upper);
    // Gives "sub/" + good a real file to point at, so a mere existence check would accept it.
    std::filesystem::create_directory(s.storage() / "sub");
    std::filesystem::copy_file(s.storage() / good, s.storage() / "sub" / good);
    // The database must really lie one level above the storage folder; otherwise "../qelvo.db"
    // could be refused just for being absent.
    ASSERT_TRUE(std::filesystem::exists(s.storage() / "../qelvo.db"));

    // The empty string is a bad key, not a missing one; only null or an absent field asks for a
    // drawn preview.
    const std::vector<std::string> bad = {
        "",
        "not-a-key",
        "../qelvo.db",
        upper,
        "sub/" + good,
        "./" + good,
        std::string(32, 'a') + ".png",  // well formed, no such file
        good.substr(0, 32) + ".txt",    // extension outside the list
        good + " ",
    };
    // Made before the counts are taken, because creating it without a key stores a picture of its
    // own.
    auto custom = create_style(s, {{"name", "甲"}, {"prompt", "水墨"}});
    const size_t styles = s.ok("list_styles").size();
    const size_t files = file_count(s);
    for (const auto& key : bad) {
        EXPECT_EQ(
            s.error("create_style",
                    {{"body", {{"name", "乙"}, {"prompt", "p"}, {"preview_storage_key", key}}}}),
            invalid_preview())
            << key;
        // The body also changes the prompt, so a refusal that came too late would show as a new
        // prompt or an extra file.
        EXPECT_EQ(
            s.error("update_style", {{"styleId", custom["id"]},
                                     {"body", {{"prompt", "新"}, {"preview_storage_key", key}}}}),
            invalid_preview())
            << key;
    }
    EXPECT_EQ(s.ok("list_styles").size(), styles);
    // Comparing the whole style shows that the refused updates did not write the new prompt
    // either.
    EXPECT_EQ(s.ok("list_styles")[0], custom);
    EXPECT_EQ(file_count(s), files);

    // A good key is taken as it is, even by several styles, without drawing.
    for (int i = 0; i < 2; ++i) {
        auto made =
            create_style(s, {{"name", "丙"}, {"prompt", "p"}, {"preview_storage_key", good}});
        EXPECT_EQ(made["preview_storage_key"], good);
    }
    EXPECT_EQ(file_count(s), files);
}

TEST(Styles, UpdateDrawsAPreviewOnlyForAChangedPromptWithoutAKey) {
    Studio s;
    const std::string ready = preview(s, "备用");
    struct Case {
        json body;
        // Keep means the old key and no new file, Draw a new key and exactly one more file, Ready
        // the given key and no new file.
        enum { Keep, Draw, Ready } preview;
    };
    // The prompt "水墨" equals the one each style is created with, so sending it again is no change.
    // Null in either field counts as not sent. A given key wins over drawing even when the prompt
    // changes.
    const std::vector<Case> cases = {
        {{{"name", "新名"}}, Case::Keep},
        {{{"prompt", "水墨"}}, Case::Keep},
        {{{"prompt", nullptr}, {"preview_storage_key", nullptr}}, Case::Keep},
        {{{"prompt", "水彩"}}, Case::Draw},
        {{{"prompt", "水彩"}, {"preview_storage_key", ready}}, Case::Ready},
        {{{"preview_storage_key", ready}}, Case::Ready},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh style, so no earlier update carries over, and the files are
        // counted after its own preview has been stored.
        auto style = create_style(s, {{"name", "甲"}, {"prompt", "水墨"}});
        const size_t files = file_count(s);
        auto after = s.ok("update_style", {{"styleId", style["id"]}, {"body", c.body}});
        // A missing or null prompt keeps the old one: {"prompt": null} expects "水墨", {"prompt":
        // "水彩"} expects "水彩". The test for null also keeps the const body from being indexed by a
        // key it lacks.
        const json expected_prompt =
            c.body.value("prompt", json(nullptr)).is_null() ? style["prompt"] : c.body["prompt"];
        EXPECT_EQ(after["prompt"], expected_prompt) << c.body.dump();
        EXPECT_EQ(after["name"], c.body.value("name", style["name"].get<std::string>()));
        switch (c.preview) {
            case Case::Keep:
                EXPECT_EQ(after["preview_storage_key"], style["preview_storage_key"])
                    << c.body.dump();
                EXPECT_EQ(file_count(s), files) << c.body.dump();
                break;
            case Case::Draw:
                EXPECT_NE(after["preview_storage_key"], style["preview_storage_key"]);
                EXPECT_TRUE(stored(s, after["preview_storage_key"]));
                EXPECT_EQ(file_count(s), files + 1);
                break;
            case Case::Ready:
                EXPECT_EQ(after["preview_storage_key"], ready) << c.body.dump();
                EXPECT_EQ(file_count(s), files) << c.body.dump();
                break;
        }
        // The replaced preview stays in the folder.
        EXPECT_TRUE(stored(s, style["preview_storage_key"]));
    }

    // Its own current key passes while the file exists, and fails once it is gone.
    auto style = create_style(s, {{"name", "甲"}, {"prompt", "水墨"}});
    const json own = {{"preview_storage_key", style["preview_storage_key"]}};
    s.ok("update_style", {{"styleId", style["id"]}, {"body", own}});
    // The style still holds this key, but the file behind it is gone. The same update that passed
    // a moment ago must now fail, so the check has to look at the disk on every call.
    std::filesystem::remove(s.storage() / style["preview_storage_key"].get<std::string>());
    EXPECT_EQ(s.error("update_style", {{"styleId", style["id"]}, {"body", own}}),
              invalid_preview());
}

TEST(Styles, PreviewStyleStoresAPlaceholderPerCall) {
    Studio s;
    // An empty prompt is accepted for a preview.
    const std::string a = preview(s, "");
    const std::string b =
        s.ok("preview_style",
             {{"prompt", ""}, {"providerKey", ""}, {"imageModelId", "m"}})["preview_storage_key"];
    // Both calls use the same prompt, so a key cannot depend on the prompt alone. The second names
    // a model but has an empty provider key, and that still gives an .svg placeholder.
    EXPECT_NE(a, b);
    for (const auto& key : {a, b}) {
        EXPECT_TRUE(key.ends_with(".svg")) << key;
        EXPECT_TRUE(stored(s, key));
    }
    auto made =
        create_style(s, {{"name", "甲"}, {"prompt", "水墨"}, {"preview_storage_key", nullptr}});
    EXPECT_TRUE(made["preview_storage_key"].get<std::string>().ends_with(".svg"));
    EXPECT_TRUE(stored(s, made["preview_storage_key"]));

    // These bodies are rejected while the arguments are read, before the command runs, so the
    // reply is plain text and not an error with a code. A null name is refused here, though an
    // empty one is allowed.
    const std::string prefix = "invalid args `body` for command `create_style`: ";
    EXPECT_EQ(s.rejection("create_style", {{"body", {{"name", "甲"}}}}),
              prefix + "missing field `prompt`");
    EXPECT_EQ(s.rejection("create_style", {{"body", {{"name", nullptr}, {"prompt", "p"}}}}),
              prefix + "invalid type: null, expected a string");
}

TEST(Styles, WithKeyAndModelPreviewsComeFromTheModelApiAsSquares) {
    Studio s;
    fakes::FakeServices fake;
    fake.use_for_studio();
    const json credentials = {{"providerKey", "k"}, {"imageModelId", "img"}};
    // The credentials sit at the top level of the arguments, beside prompt here and beside body in
    // the create and update calls below.
    json args = credentials;
    args["prompt"] = " 水墨 ";
    const std::string key = s.ok("preview_style", args)["preview_storage_key"];
    EXPECT_TRUE(key.ends_with(".png"));
    EXPECT_TRUE(stored(s, key));
    auto sent = fake.requests(fakes::Route::Images);
    // Exactly one request may go out, and sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json_body()["prompt"], " 水墨 ");  // exactly as given
    EXPECT_EQ(sent[0].json_body()["size"], "2048x2048");

    // A failed drawing ends create and update with its error, writing nothing.
    auto style =
        create_style(s, {{"name", "甲"}, {"prompt", "水墨"}, {"preview_storage_key", key}});
    // The style above took the ready key, so its creation drew nothing. These baselines must stay
    // true after both failures.
    const auto listed = s.ok("list_styles");
    const size_t files = file_count(s);
    const json failed = {{"message", "生图服务返回错误（503）"}, {"code", "image_provider_error"}};
    json create = credentials;
    create["body"] = {{"name", "乙"}, {"prompt", "水彩"}};
    json update = credentials;
    update["styleId"] = style["id"];
    // The changed prompt without a key forces a drawing. The new name is there to show that an
    // update which fails while drawing does not save its other fields.
    update["body"] = {{"name", "新"}, {"prompt", "水彩"}};
    for (const auto& [command, call_args] :
         {std::pair{"create_style", create}, {"update_style", update}}) {
        // Each command gets its own 503 answer, and that status is the number quoted in the
        // expected message.
        fake.enqueue(fakes::Route::Images, {.status = 503, .body = "busy"});
        EXPECT_EQ(s.error(command, call_args), failed) << command;
    }
    EXPECT_EQ(s.ok("list_styles"), listed);
    EXPECT_EQ(file_count(s), files);
}

TEST(Styles, DeletingACustomStyleUnbindsItAndKeepsItsPreview) {
    Studio s;
    auto style = create_style(s, {{"name", "甲"}, {"prompt", "水墨"}});
    const std::string sid = style["id"];
    auto character = s.ok("create_character",
                          {{"body", {{"name", "乙"}, {"appearance", "高"}, {"style_id", sid}}}});
    // Opens the database directly, for rows and columns that this test does not reach through
    // commands.
    auto conn_for = [&] { return s.state().pool->acquire(); };
    {
        // The block ends the life of this connection before delete_style runs, so the test holds
        // none while the command works.
        auto conn = conn_for();
        // The fixed date in the past makes any later write to updated_at visible: unbinding a
        // style must not count as an edit of the project.
        conn.execute(
            "INSERT INTO projects (id, name, style_id, created_at, updated_at) "
            "VALUES ('p', '项目', ?, '2000-01-01T00:00:00Z', '2000-01-01T00:00:00Z')",
            sid);
        // The shot belongs to project p, so that row goes in first. The column name index is
        // quoted because it is an SQL keyword.
        conn.execute(
            "INSERT INTO shots (id, project_id, \"index\", style_id, updated_at) "
            "VALUES ('s', 'p', 0, ?, '2000-01-01T00:00:00Z')",
            sid);
    }

    EXPECT_TRUE(s.ok("delete_style", {{"styleId", sid}}).is_null());

    // The character was bound through its own command, and both the id and the name taken from the
    // style must now be null.
    auto got = s.ok("get_character", {{"characterId", character["id"]}});
    EXPECT_TRUE(got["style_id"].is_null());
    EXPECT_TRUE(got["style_name"].is_null());
    auto conn = conn_for();
    auto project = conn.query("SELECT style_id IS NULL, updated_at FROM projects").one<bool>();
    EXPECT_TRUE(project);
    EXPECT_EQ(conn.query("SELECT updated_at FROM projects").one<std::string>(),
              "2000-01-01T00:00:00Z");
    // One query checks both conditions: the count is 1 only if the shot lost its style and kept
    // its old date.
    EXPECT_EQ(conn.query("SELECT COUNT(*) FROM shots WHERE style_id IS NULL AND updated_at = "
                         "'2000-01-01T00:00:00Z'")
                  .one<int64_t>(),
              1);
    EXPECT_TRUE(stored(s, style["preview_storage_key"]));
    // Only the built-in styles remain, and deleting the same id again reports not_found instead of
    // succeeding quietly.
    EXPECT_EQ(s.ok("list_styles").size(), 8u);
    EXPECT_EQ(s.error("delete_style", {{"styleId", sid}})["code"], "not_found");
}

}  // namespace
}  // namespace qelvo
