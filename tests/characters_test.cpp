// The character library through the dispatcher: records, portraits and the
// primary-portrait rule, on a real database and storage folder.
#include <algorithm>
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

// Tests compare whole prompts, so this must match byte for byte what the command appends. With no
// style, the appearance "长发少女" gives "长发少女, " followed by this text; a style goes between the two
// with its own ", ".
const std::string kPortraitSuffix =
    "单一角色主题 纯白背景，full body, clean studio lighting, centered, high detail";

// Goes through the real command, so each test starts from a record the dispatcher accepted. Fields
// that the command itself must refuse are tested with error or rejection calls instead.
json create_character(const Studio& s, const json& body) {
    return s.ok("create_character", {{"body", body}});
}

// An empty body draws from the stored appearance with default settings. Each call makes the new
// portrait the primary one, so a test that needs another primary has to change it afterwards.
json portrait(const Studio& s, const std::string& character_id, const json& body = json::object()) {
    return s.ok("generate_character_image", {{"characterId", character_id}, {"body", body}});
}

// The name is the same for each style and only the prompt varies. The check on style_name further
// down relies on this fixed name.
json create_style(const Studio& s, const std::string& prompt) {
    return s.ok("create_style", {{"body", {{"name", "风格"}, {"prompt", prompt}}}});
}

// Keeps the order of the reply, so comparing the result checks the sorting as well as which rows
// are there.
std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> ids;
    for (const auto& item : list) ids.push_back(item["id"]);
    return ids;
}

// Flag i belongs to item i of the list, which lets a test check both how many primaries there are
// and where they stand.
std::vector<bool> primary_flags(const json& list) {
    std::vector<bool> flags;
    for (const auto& item : list) flags.push_back(item["is_primary"]);
    return flags;
}

// The tests below hold this list to one order: the primary portrait first, then the others from
// oldest to newest.
json images_of(const Studio& s, const std::string& character_id) {
    return s.ok("list_character_images", {{"characterId", character_id}});
}

// Counts regular files directly in the storage folder, without descending into subfolders. Tests
// compare a count taken before a command with one taken after, so files left by earlier cases do
// not disturb them.
size_t file_count(const Studio& s) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(s.storage())) n += e.is_regular_file();
    return n;
}

// A storage key is used as a path relative to the storage folder. A reply without a string key
// makes the conversion throw, which fails the test.
bool stored(const Studio& s, const json& key) {
    return std::filesystem::exists(s.storage() / key.get<std::string>());
}

// The keys of a reply in the order they were sent.
std::vector<std::string> reply_keys(const Studio& s, std::string_view command, const json& args) {
    // Parsed from the raw body with the order-keeping type, because the plain json type sorts its
    // keys and would hide the order they were sent in.
    auto out = s.call(command, args);
    EXPECT_EQ(out.kind, Outcome::Resolved) << out.body;
    const auto reply = ojson::parse(out.body);
    std::vector<std::string> keys;
    for (const auto& item : reply.items()) keys.push_back(item.key());
    return keys;
}

// Takes one character from no portraits to three and back to none. The primary goes from the
// newest, to a chosen one, to the oldest left after a deletion, and to null when nothing remains.
TEST(CharacterPortraits, NewestIsPrimaryAndDeletingThePrimaryPromotesTheOldest) {
    Studio s;
    auto c = create_character(s, {{"name", "阿青"}, {"appearance", "长发少女"}});
    const std::string cid = c["id"];

    std::vector<json> made;
    for (int i = 0; i < 3; ++i) {
        made.push_back(portrait(s, cid));
        EXPECT_EQ(made.back()["is_primary"], true);
        EXPECT_TRUE(stored(s, made.back()["storage_key"]));
        EXPECT_TRUE(made.back()["storage_key"].get<std::string>().ends_with(".svg"));
        // Only the newest portrait carries the flag.
        auto list = images_of(s, cid);
        EXPECT_EQ(list.size(), made.size());
        // The new portrait leads the list because it is primary; the count below then shows that
        // the previous primary lost its flag.
        EXPECT_EQ(list[0]["id"], made.back()["id"]);
        auto flags = primary_flags(list);
        EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 1);
    }
    const std::string p1 = made[0]["id"], p2 = made[1]["id"], p3 = made[2]["id"];
    // This order tells the rule from simpler ones: newest first would give p3, p2, p1 and plain
    // creation order p1, p2, p3. The primary p3 leads and the rest run oldest to newest.
    EXPECT_EQ(ids_of(images_of(s, cid)), (std::vector<std::string>{p3, p1, p2}));
    auto got = s.ok("get_character", {{"characterId", cid}});
    EXPECT_EQ(got["primary_image"]["id"], p3);
    EXPECT_EQ(got["image_count"], 3);

    auto chosen = s.ok("set_primary_character_image", {{"characterId", cid}, {"imageId", p1}});
    EXPECT_EQ(chosen["id"], p1);
    EXPECT_EQ(chosen["is_primary"], true);
    // With the oldest portrait primary, the list happens to equal creation order, so the flags are
    // checked as well to show that p3 gave its flag up.
    EXPECT_EQ(ids_of(images_of(s, cid)), (std::vector<std::string>{p1, p2, p3}));
    EXPECT_EQ(primary_flags(images_of(s, cid)), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(s.ok("get_character", {{"characterId", cid}})["primary_image"]["id"], p1);

    // The oldest remaining portrait takes over, not the newest.
    EXPECT_TRUE(s.ok("delete_character_image", {{"characterId", cid}, {"imageId", p1}}).is_null());
    // Deleting a portrait takes its stored file along, not just its row.
    EXPECT_FALSE(stored(s, made[0]["storage_key"]));
    EXPECT_EQ(ids_of(images_of(s, cid)), (std::vector<std::string>{p2, p3}));
    EXPECT_EQ(primary_flags(images_of(s, cid)), (std::vector<bool>{true, false}));

    // A non-primary deletion promotes nothing.
    s.ok("delete_character_image", {{"characterId", cid}, {"imageId", p3}});
    EXPECT_EQ(primary_flags(images_of(s, cid)), (std::vector<bool>{true}));

    s.ok("delete_character_image", {{"characterId", cid}, {"imageId", p2}});
    // A character without portraits lists as an empty array, while an unknown character is an
    // error, as the not-found cases show.
    EXPECT_EQ(images_of(s, cid), json::array());
    got = s.ok("get_character", {{"characterId", cid}});
    EXPECT_TRUE(got["primary_image"].is_null());
    EXPECT_EQ(got["image_count"], 0);
}

TEST(CharacterPortraits, WithoutAPrimaryTheNewestIsThePortrait) {
    Studio s;
    const std::string cid = create_character(s, {{"name", "甲"}, {"appearance", "高个"}})["id"];
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(portrait(s, cid)["id"]);
    // The flags are cleared directly in the database because each generated portrait sets one, and
    // the fallback can only be seen when none is set.
    s.state().pool->acquire().execute("UPDATE character_images SET is_primary = 0");

    // The fallback shown here is the newest portrait, while the promotion after a deletion picks
    // the oldest. The two rules differ and must not be merged.
    EXPECT_EQ(s.ok("get_character", {{"characterId", cid}})["primary_image"]["id"], ids[2]);
    EXPECT_EQ(ids_of(images_of(s, cid)), ids);  // oldest to newest
}

// Two characters with one portrait each, so that an image id can be real and still belong to
// someone else.
TEST(CharacterPortraits, NamedThingsMustExistAndImagesMustBelongToTheCharacter) {
    Studio s;
    const std::string a = create_character(s, {{"name", "甲"}, {"appearance", "高个"}})["id"];
    const std::string b = create_character(s, {{"name", "乙"}, {"appearance", "矮个"}})["id"];
    auto pa = portrait(s, a);
    auto pb = portrait(s, b);

    struct Case {
        std::string command;
        json args;
        std::string message;
    };
    // An image of another character gets the same answer as an id that does not exist. An unknown
    // character with a real image id reports the character, which means the character is looked up
    // first.
    const std::vector<Case> cases = {
        {"set_primary_character_image", {{"characterId", a}, {"imageId", pb["id"]}}, "图片不存在"},
        {"delete_character_image", {{"characterId", a}, {"imageId", pb["id"]}}, "图片不存在"},
        {"set_primary_character_image", {{"characterId", a}, {"imageId", "nope"}}, "图片不存在"},
        {"delete_character_image", {{"characterId", "nope"}, {"imageId", pa["id"]}}, "角色不存在"},
        {"set_primary_character_image",
         {{"characterId", "nope"}, {"imageId", pa["id"]}},
         "角色不存在"},
        {"list_character_images", {{"characterId", "nope"}}, "角色不存在"},
        {"get_character", {{"characterId", "nope"}}, "角色不存在"},
        {"delete_character", {{"characterId", "nope"}}, "角色不存在"},
        {"generate_character_image",
         {{"characterId", "nope"}, {"body", json::object()}},
         "角色不存在"},
        // The character is checked before the style it would bind.
        {"update_character",
         {{"characterId", "nope"}, {"body", {{"style_id", "nope"}}}},
         "角色不存在"},
    };
    const size_t files = file_count(s);
    for (const auto& c : cases) {
        auto err = s.error(c.command, c.args);
        // The whole error object is compared, so an added field would fail here just as a changed
        // message would.
        EXPECT_EQ(err, json({{"message", c.message}, {"code", "not_found"}})) << c.command;
    }
    EXPECT_EQ(file_count(s), files);
    // Neither character's portraits moved.
    EXPECT_EQ(images_of(s, a), json::array({pa}));
    // The listed item must equal the reply that generating gave, which ties both commands to the
    // same fields and values, the primary flag included.
    EXPECT_EQ(images_of(s, b), json::array({pb}));
    EXPECT_TRUE(stored(s, pb["storage_key"]));
}

// The prompt is built from the trimmed appearance, an optional style part and the fixed suffix,
// joined by ", ". Each case varies one source and checks the exact text or the refusal.
TEST(CharacterPortraits, PromptComesFromTheAppearanceAndTheBoundStyleElseTheHint) {
    Studio s;
    const std::string ink = create_style(s, " 水墨 ")["id"];
    // This style exists but its prompt is only whitespace, including the ideographic space U+3000,
    // so trimming has to cover more than ASCII blanks.
    const std::string blank = create_style(s, " \t\u3000")["id"];

    struct Case {
        std::string appearance;  // stored
        json style_id;           // bound style
        json body;
        std::string prompt;  // expected; empty: missing_appearance
    };
    const std::string hair = "长发少女";
    // An empty or null appearance in the body falls back to the stored one, but one of only
    // whitespace counts as given, trims to nothing and is refused. A bound style wins over the
    // hint even when its prompt is blank: the last case has neither style nor hint in its prompt.
    const std::vector<Case> cases = {
        {" 长发少女 ", nullptr, json::object(), hair + ", " + kPortraitSuffix},
        {hair, nullptr, {{"appearance", ""}}, hair + ", " + kPortraitSuffix},
        {hair, nullptr, {{"appearance", nullptr}}, hair + ", " + kPortraitSuffix},
        {hair, nullptr, {{"appearance", " 短发少年\u3000"}}, "短发少年, " + kPortraitSuffix},
        {hair, nullptr, {{"appearance", "   "}}, ""},
        {hair, nullptr, {{"appearance", "\u3000"}}, ""},
        {" \n", nullptr, json::object(), ""},
        {hair, nullptr, {{"style_hint", " 水彩 "}}, hair + ", 水彩, " + kPortraitSuffix},
        {hair, nullptr, {{"style_hint", "  "}}, hair + ", " + kPortraitSuffix},
        {hair, ink, {{"style_hint", "水彩"}}, hair + ", 水墨, " + kPortraitSuffix},
        {hair, blank, {{"style_hint", "水彩"}}, hair + ", " + kPortraitSuffix},
    };
    for (const auto& c : cases) {
        // A new character for each case, since the image count is later expected to be exactly 0
        // or 1.
        const std::string cid = create_character(
            s, {{"name", "角色"}, {"appearance", c.appearance}, {"style_id", c.style_id}})["id"];
        const size_t files = file_count(s);
        // Uses the plain call because the table mixes cases that succeed with cases that are
        // refused.
        auto out = s.call("generate_character_image", {{"characterId", cid}, {"body", c.body}});
        auto reply = json::parse(out.body);
        if (c.prompt.empty()) {
            EXPECT_EQ(reply,
                      json({{"message", "缺少角色外貌描述"}, {"code", "missing_appearance"}}))
                << c.body.dump();
            // A refusal for missing appearance comes without any file having been written.
            EXPECT_EQ(file_count(s), files);
        } else {
            EXPECT_EQ(reply["prompt"], c.prompt) << c.body.dump();
            EXPECT_EQ(file_count(s), files + 1);
        }
        // The override and the hint are never stored.
        auto after = s.ok("get_character", {{"characterId", cid}});
        // The stored text comes back untrimmed: " 长发少女 " keeps its spaces in the record although
        // the prompt used it without them.
        EXPECT_EQ(after["appearance"], c.appearance);
        EXPECT_EQ(after["image_count"], c.prompt.empty() ? 0 : 1);
    }
}

TEST(CharacterPortraits, AspectRatioAndProviderMetadataAreStoredSorted) {
    Studio s;
    const std::string cid = create_character(s, {{"name", "甲"}, {"appearance", "高个"}})["id"];
    // Reads the column itself, as the reply does not carry params; the key list at the end of this
    // test shows what it does carry.
    auto params_of = [&](const json& image) {
        return s.state()
            .pool->acquire()
            .query("SELECT params FROM character_images WHERE id = ?",
                   image["id"].get<std::string>())
            .one<std::string>();
    };

    auto square = portrait(s, cid);
    auto text = params_of(square);
    auto params = json::parse(text);
    EXPECT_EQ(params["aspect_ratio"], "1:1");
    EXPECT_EQ(params["provider"], "mock");
    EXPECT_TRUE(params.contains("size"));
    // Comparing text rather than parsed values is what catches stray spaces or a different key
    // order.
    EXPECT_EQ(text, dump(params));  // compact, keys in ascending order

    EXPECT_EQ(json::parse(params_of(portrait(s, cid, {{"aspect_ratio", "9:16"}})))["aspect_ratio"],
              "9:16");
    // The array form: missing trailing values take their defaults.
    EXPECT_EQ(json::parse(params_of(portrait(s, cid, json::array({"", nullptr}))))["aspect_ratio"],
              "1:1");
    // A null aspect ratio is a type error, unlike a null appearance, which is accepted and means
    // the stored one. Leaving the field out is how to get "1:1".
    EXPECT_EQ(s.rejection("generate_character_image",
                          {{"characterId", cid}, {"body", {{"aspect_ratio", nullptr}}}}),
              "invalid args `body` for command `generate_character_image`: invalid type: null, "
              "expected a string");

    EXPECT_EQ(
        reply_keys(s, "generate_character_image", {{"characterId", cid}, {"body", json::object()}}),
        (std::vector<std::string>{"id", "storage_key", "prompt", "is_primary", "created_at"}));
}

// The same command with a key and a model id draws through the model API, played here by a local
// fake. The prompt is built as without them, but the file is a .png instead of .svg and the
// provider recorded is "ark".
TEST(CharacterPortraits, WithKeyAndModelTheModelApiDrawsAndItsFailurePassesThrough) {
    Studio s;
    fakes::FakeServices fake;
    fake.use_for_studio();
    const std::string cid = create_character(s, {{"name", "甲"}, {"appearance", "长发少女"}})["id"];
    // Shared by the successful and the failing call, so the only difference between them is the
    // queued reply.
    const json args = {{"characterId", cid},
                       {"body", {{"aspect_ratio", "9:16"}, {"style_hint", "水彩"}}},
                       {"apiKey", "k"},
                       {"modelId", "img"}};

    auto made = s.ok("generate_character_image", args);
    auto sent = fake.requests(fakes::Route::Images);
    // An assertion that stops the test, because the lines below index the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json_body()["prompt"], "长发少女, 水彩, " + kPortraitSuffix);
    EXPECT_EQ(sent[0].json_body()["model"], "img");
    EXPECT_TRUE(made["storage_key"].get<std::string>().ends_with(".png"));
    auto params = json::parse(s.state()
                                  .pool->acquire()
                                  .query("SELECT params FROM character_images WHERE id = ?",
                                         made["id"].get<std::string>())
                                  .one<std::string>());
    // The stored size is compared with the one in the captured request, so the record has to say
    // what was really asked for without this test fixing a value.
    EXPECT_EQ(params, json({{"aspect_ratio", "9:16"},
                            {"model", "img"},
                            {"provider", "ark"},
                            {"size", sent[0].json_body()["size"]}}));

    // A failed drawing writes nothing and leaves the primary portrait alone.
    const size_t files = file_count(s);
    // Queued for the next image request only after the first drawing succeeded, so there is a
    // primary portrait to leave untouched. The status ends up in the message: 500 gives
    // "生图服务返回错误（500）".
    fake.enqueue(fakes::Route::Images, {.status = 500, .body = "oops"});
    EXPECT_EQ(s.error("generate_character_image", args),
              json({{"message", "生图服务返回错误（500）"}, {"code", "image_provider_error"}}));
    EXPECT_EQ(file_count(s), files);
    // The earlier portrait is still the only one and, being compared whole, still primary.
    EXPECT_EQ(images_of(s, cid), json::array({made}));
}

// A statement that fails inside a portrait transaction undoes the whole of
// it, and a file goes only once its row is gone for good.
TEST(CharacterPortraits, AFailedStepLeavesRowsFlagsAndFilesAsTheyWere) {
    struct Case {
        std::string command;
        const char* when;     // the statement made to fail
        std::string message;  // how the error begins
        int new_files;        // a drawn portrait stays stored without a row
    };
    // Fires only when a flag is set to 1. An update that clears a flag passes, so the failure can
    // strike after other changes of the same transaction have been made, which is when a missing
    // rollback would show.
    const char* promote = "BEFORE UPDATE OF is_primary ON character_images WHEN NEW.is_primary = 1";
    // Each trigger hits a different step, and the message prefix proves which step failed. Only
    // generating leaves a file behind, because the drawing is stored before its row is inserted.
    const std::vector<Case> cases = {
        {"set_primary_character_image", promote, "更新主图失败: ", 0},
        // The DELETE has run when the promotion of the oldest portrait fails.
        {"delete_character_image", promote, "提升主图失败: ", 0},
        {"delete_character_image", "BEFORE DELETE ON character_images", "删除图片失败: ", 0},
        {"generate_character_image", "BEFORE INSERT ON character_images", "写入角色图失败: ", 1},
        {"delete_character", "BEFORE DELETE ON characters", "删除角色失败: ", 0},
    };
    // One studio serves all cases. Characters and files pile up across them, which is why the
    // checks use the case's own character and differences in the file count.
    Studio s;
    for (const auto& c : cases) {
        const std::string cid = create_character(s, {{"name", "甲"}, {"appearance", "高"}})["id"];
        std::vector<json> made;
        // Three portraits leave two candidates for promotion when the primary is deleted, and
        // leave made[2] as the primary.
        for (int i = 0; i < 3; ++i) made.push_back(portrait(s, cid));
        const json before = images_of(s, cid);
        const size_t files = file_count(s);
        // Created after the setup, which would otherwise trip over it when inserting portraits. In
        // SQLite, ABORT undoes the failing statement alone and leaves the transaction open, so
        // earlier statements are undone only if the command rolls back.
        s.state().pool->acquire().exec_script(std::string("CREATE TRIGGER fail_step ") + c.when +
                                              " BEGIN SELECT RAISE(ABORT, 'injected'); END");

        // The oldest portrait is chosen, the newest (primary) one deleted.
        json args = {{"characterId", cid}};
        if (c.command == "set_primary_character_image") args["imageId"] = made[0]["id"];
        if (c.command == "delete_character_image") args["imageId"] = made[2]["id"];
        if (c.command == "generate_character_image") args["body"] = json::object();
        auto err = s.error(c.command, args);
        // Dropped before the checks and the next round: the name is fixed, so a second CREATE
        // TRIGGER would fail, and the next setup needs its inserts and updates to work.
        s.state().pool->acquire().exec_script("DROP TRIGGER fail_step");

        EXPECT_EQ(err["code"], "error") << c.command;
        // Finding the prefix at position 0 means the message begins with it. What follows is the
        // database's own error text and is left open.
        EXPECT_EQ(err["message"].get<std::string>().rfind(c.message, 0), 0u)
            << c.command << ": " << err["message"];
        // Comparing the whole list covers rows, order and flags at once.
        EXPECT_EQ(images_of(s, cid), before) << c.message;
        for (const auto& p : made) EXPECT_TRUE(stored(s, p["storage_key"])) << c.message;
        EXPECT_EQ(file_count(s), files + c.new_files) << c.message;
    }
}

TEST(Characters, CreateChecksTheStyleAndRepliesTheRecordInOrder) {
    Studio s;
    const std::string style = create_style(s, "水墨")["id"];

    EXPECT_EQ(
        reply_keys(s, "create_character", {{"body", {{"name", "甲"}, {"appearance", "高"}}}}),
        (std::vector<std::string>{"id", "name", "age", "gender", "appearance", "style_id",
                                  "style_name", "primary_image", "image_count", "created_at"}));
    // Empty strings are valid for the required fields and an unknown field is ignored. Such a
    // character can be created, though drawing it without an appearance in the body would be
    // refused.
    auto bare = create_character(s, {{"name", ""}, {"appearance", ""}, {"extra", 1}});
    EXPECT_EQ(bare["name"], "");
    EXPECT_TRUE(bare["age"].is_null() && bare["style_id"].is_null() &&
                bare["style_name"].is_null());
    EXPECT_TRUE(bare["primary_image"].is_null());
    EXPECT_EQ(bare["image_count"], 0);

    auto styled = create_character(s, {{"name", "乙"},
                                       {"age", "17"},
                                       {"gender", "女"},
                                       {"appearance", "高"},
                                       {"style_id", style}});
    // The reply carries both the id and the name of the style, so the name has to be looked up at
    // creation and not only on later reads.
    EXPECT_EQ(styled["style_id"], style);
    EXPECT_EQ(styled["style_name"], "风格");
    EXPECT_EQ(styled["age"], "17");

    // An empty style id is treated as a style that does not exist, not as no style; null or a
    // missing field is what leaves a character unbound.
    for (const json& bad : {json("nope"), json("")}) {
        EXPECT_EQ(s.error("create_character",
                          {{"body", {{"name", "丙"}, {"appearance", "x"}, {"style_id", bad}}}}),
                  json({{"message", "画风不存在"}, {"code", "invalid_style"}}));
    }
    // Newest first; the create reply is what a later read shows.
    auto listed = s.ok("list_characters");
    // Three records: the one made while checking the key order, then bare, then styled. The two
    // attempts with a bad style left no row.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], styled);
    EXPECT_EQ(listed[1], bare);

    const std::string prefix = "invalid args `body` for command `create_character`: ";
    // A missing field, a wrong type and a null each have their own wording. A null name is refused
    // here, whereas an update accepts it and keeps the old name.
    EXPECT_EQ(s.rejection("create_character", {{"body", {{"name", "x"}}}}),
              prefix + "missing field `appearance`");
    EXPECT_EQ(s.rejection("create_character",
                          {{"body", {{"name", "x"}, {"appearance", "y"}, {"age", 5}}}}),
              prefix + "invalid type: integer `5`, expected a string");
    EXPECT_EQ(s.rejection("create_character", {{"body", {{"name", nullptr}, {"appearance", "y"}}}}),
              prefix + "invalid type: null, expected a string");
}

// Null means different things by field: name and appearance keep their value, while age, gender
// and style_id are cleared. A field left out is kept in either group.
TEST(Characters, UpdateKeepsClearsOrSetsEachField) {
    Studio s;
    const std::string style = create_style(s, "水墨")["id"];
    struct Case {
        json body;
        json expected;  // the fields that differ from the original afterwards
    };
    const json original = {
        {"name", "甲"}, {"age", "17"}, {"gender", "女"}, {"appearance", "高"}, {"style_id", style}};
    // An empty age is stored as an empty string and not turned into null. Clearing the style also
    // clears style_name, which depends on it.
    const std::vector<Case> cases = {
        {json::object(), json::object()},
        {{{"name", nullptr}, {"appearance", nullptr}}, json::object()},
        {{{"age", nullptr}, {"gender", nullptr}}, {{"age", nullptr}, {"gender", nullptr}}},
        {{{"name", "乙"}, {"age", ""}, {"appearance", "矮"}},
         {{"name", "乙"}, {"age", ""}, {"appearance", "矮"}}},
        {{{"style_id", nullptr}}, {{"style_id", nullptr}, {"style_name", nullptr}}},
    };
    for (const auto& c : cases) {
        const std::string cid = create_character(s, original)["id"];
        // Set far back because an update within the same tick of the clock could otherwise write
        // an equal timestamp. The first case shows that even an empty body renews it.
        s.state().pool->acquire().execute(
            "UPDATE characters SET updated_at = '2000-01-01T00:00:00Z' WHERE id = ?", cid);
        auto before = s.ok("get_character", {{"characterId", cid}});
        auto after = s.ok("update_character", {{"characterId", cid}, {"body", c.body}});
        auto expected = before;
        // Overwrites the named keys and keeps the rest; a null here becomes a null value in the
        // expected record and does not remove the key. Comparing whole records then also covers
        // the fields that should not move.
        expected.update(c.expected);
        EXPECT_EQ(after, expected) << c.body.dump();
        auto updated_at = s.state()
                              .pool->acquire()
                              .query("SELECT updated_at FROM characters WHERE id = ?", cid)
                              .one<std::string>();
        EXPECT_NE(updated_at, "2000-01-01T00:00:00Z");
    }

    const std::string cid = create_character(s, original)["id"];
    auto before = s.ok("get_character", {{"characterId", cid}});
    // A valid name is sent with an unknown style, so a name written before the style check would
    // show up in the read that follows.
    EXPECT_EQ(s.error("update_character",
                      {{"characterId", cid}, {"body", {{"name", "乙"}, {"style_id", "nope"}}}}),
              json({{"message", "画风不存在"}, {"code", "invalid_style"}}));
    EXPECT_EQ(s.ok("get_character", {{"characterId", cid}}), before);
}

// A second character shares the shot and has a portrait too, which shows that the deletion reaches
// only what belongs to the first.
TEST(Characters, DeleteTakesPortraitsFilesAndShotBindingsAlong) {
    Studio s;
    const std::string cid = create_character(s, {{"name", "甲"}, {"appearance", "高"}})["id"];
    const std::string keep = create_character(s, {{"name", "乙"}, {"appearance", "矮"}})["id"];
    auto p1 = portrait(s, cid);
    auto p2 = portrait(s, cid);
    auto other = portrait(s, keep);
    {
        // The block ends the connection's use before the commands run. Parents go in first: the
        // project, then the shot, then the bindings that name it. The column name "index" is
        // quoted because it is an SQL keyword.
        auto conn = s.state().pool->acquire();
        conn.execute("INSERT INTO projects (id, name) VALUES ('p', '项目')");
        conn.execute("INSERT INTO shots (id, project_id, \"index\") VALUES ('s', 'p', 0)");
        conn.execute("INSERT INTO shot_characters (shot_id, character_id) VALUES ('s', ?)", cid);
        conn.execute("INSERT INTO shot_characters (shot_id, character_id) VALUES ('s', ?)", keep);
    }
    // A file already gone does not stop the deletion.
    std::filesystem::remove(s.storage() / p1["storage_key"].get<std::string>());

    EXPECT_TRUE(s.ok("delete_character", {{"characterId", cid}}).is_null());
    EXPECT_EQ(s.error("get_character", {{"characterId", cid}})["message"], "角色不存在");
    // The second file must still go although the first was already missing, so one absent file may
    // not cut the clean-up short.
    EXPECT_FALSE(stored(s, p2["storage_key"]));
    EXPECT_TRUE(stored(s, other["storage_key"]));

    auto conn = s.state().pool->acquire();
    EXPECT_EQ(conn.query("SELECT COUNT(*) FROM character_images WHERE character_id = ?", cid)
                  .one<int64_t>(),
              0);
    // Only the binding of the deleted character is gone; the other character stays bound and the
    // shot itself remains.
    EXPECT_EQ(conn.query("SELECT character_id FROM shot_characters").all<std::string>(),
              std::vector<std::string>{keep});
    EXPECT_EQ(conn.query("SELECT COUNT(*) FROM shots").one<int64_t>(), 1);
}

}  // namespace
}  // namespace qelvo
