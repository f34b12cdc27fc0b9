// Shot image generation: the prompt, the stored parameters, the reference
// portraits and the selection it leaves behind, with the placeholder provider
// and against the fake image service.
#include "services/generation.h"

#include <gtest/gtest.h>

#include "fakes/fake_services.h"
#include "services/storage.h"
#include "sql_fixture.h"
#include "support.h"

namespace qelvo {
namespace {

using test::SqlFile;

// Ends each prompt expected below; a shot with no text and no style is drawn from this alone, with
// no comma before it.
const std::string kSuffix = "comic panel, clean composition, high detail, cinematic lighting";

// Drives the commands through `studio` and looks at the same database file through `db`, so a test
// can plant rows directly and check what was really stored. The members depend on their order:
// `db` needs the studio's data folder, and `pid` needs a studio that already answers commands.
class Generation : public ::testing::Test {
protected:
    test::Studio studio;
    SqlFile db{studio.data_dir() / "qelvo.db"};
    std::string pid = studio.ok("create_project", {{"body", {{"name", "甲"}}}})["id"];

    std::string shot(const json& body = json::object()) {
        return studio.ok("add_shot", {{"projectId", pid}, {"body", body}})["id"];
    }
    // Passes neither a key nor a model, which leaves the work to the placeholder provider, stored
    // as "mock".
    json generate(const std::string& shot_id, const json& body = json::object()) {
        return studio.ok("generate_shot", {{"shotId", shot_id}, {"body", body}});
    }
    // Reads the column as raw text, not parsed JSON, so that key order and number format count in
    // the comparison. A missing value turns into "NULL", which equals none of the expected
    // objects.
    std::string stored_params(const json& image) {
        return db
            .text("SELECT params FROM shot_images WHERE id = ?", {image["id"].get<std::string>()})
            .value_or("NULL");
    }
    // The name doubles as the row's id, so the returned string can be used directly as a
    // `style_id`.
    std::string style(const std::string& name, const std::string& prompt) {
        db.exec(
            "INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES (?, ?, ?, 'p.png')",
            {name, name, prompt});
        return name;
    }
};

TEST_F(Generation, PlaceholderStoresTheExactPromptAndSortedParams) {
    // The prompt of two spaces counts as absent, so the content is used instead, trimmed at both
    // ends.
    const std::string id = shot({{"prompt", "  "}, {"content", " 雨中奔跑的女孩 "}});
    auto img = generate(id);
    EXPECT_EQ(img["prompt"], "雨中奔跑的女孩, " + kSuffix);
    // Keys stand in alphabetical order, and a seed or reference strength that was not given is
    // left out rather than stored as null.
    EXPECT_EQ(
        stored_params(img),
        R"({"aspect_ratio":"1:1","provider":"mock","reference_images":[],"size":"2048x2048"})");
    EXPECT_EQ(img["is_selected"], true);
    const std::string key = img["storage_key"];
    EXPECT_TRUE(is_valid_filename(key));
    // A key is 32 characters followed by the extension, so cutting at 32 leaves just ".svg".
    EXPECT_EQ(key.substr(32), ".svg");
    EXPECT_EQ(serve_asset(studio.storage(), "/qelvo-asset/" + key).content_type, "image/svg+xml");

    // An empty or null ratio falls back to the project's 1:1, and null numbers are dropped. A
    // strength given as the integer 1 is stored as 1.0. The lowest 64-bit seed must survive
    // exactly; it is written as a subtraction because its positive digits do not fit a `long
    // long`. The last body is an array, read by position: ratio first, then seed.
    struct Case {
        json body;
        std::string params;
    } cases[] = {
        {{{"aspect_ratio", "16:9"}, {"seed", 7}, {"ref_strength", 1}},
         R"({"aspect_ratio":"16:9","provider":"mock","ref_strength":1.0,"reference_images":[],"seed":7,"size":"2848x1600"})"},
        {{{"aspect_ratio", ""}, {"seed", -9223372036854775807LL - 1}, {"ref_strength", 0.8}},
         R"({"aspect_ratio":"1:1","provider":"mock","ref_strength":0.8,"reference_images":[],"seed":-9223372036854775808,"size":"2048x2048"})"},
        {{{"aspect_ratio", nullptr}, {"seed", nullptr}, {"ref_strength", nullptr}},
         R"({"aspect_ratio":"1:1","provider":"mock","reference_images":[],"size":"2048x2048"})"},
        {json::array({"5:4", 3}),
         R"({"aspect_ratio":"5:4","provider":"mock","reference_images":[],"seed":3,"size":"1024x1024"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_params(generate(id, c.body)), c.params) << c.body;
    // The ratios asked for above belong to their pictures alone; the project keeps its own.
    EXPECT_EQ(studio.ok("get_project", {{"projectId", pid}})["aspect_ratio"], "1:1");

    // A project whose ratio is empty draws at 1:1.
    studio.ok("update_project", {{"projectId", pid}, {"body", {{"aspect_ratio", ""}}}});
    EXPECT_EQ(
        stored_params(generate(id)),
        R"({"aspect_ratio":"1:1","provider":"mock","reference_images":[],"size":"2048x2048"})");
    studio.ok("update_project", {{"projectId", pid}, {"body", {{"aspect_ratio", "9:16"}}}});
    // With no ratio in the request the project's applies: 9:16 gives 1600x2848, the 16:9 size with
    // its sides swapped.
    EXPECT_EQ(
        stored_params(generate(shot())),
        R"({"aspect_ratio":"9:16","provider":"mock","reference_images":[],"size":"1600x2848"})");
}

TEST_F(Generation, StyleComesFromTheShotThenItsHintThenTheProject) {
    const std::string shot_style = style("shot-style", " 分镜画风 ");
    const std::string project_style = style("project-style", "项目画风");
    // An ideographic space, so blankness must be judged beyond ASCII.
    const std::string blank_style = style("blank-style", "\u3000");
    studio.ok("update_project", {{"projectId", pid}, {"body", {{"style_id", project_style}}}});
    // The cases run in order on one shot and build on each other: the third and fourth set only
    // the hint and rely on the null `style_id` left by the second. In the last, the style exists
    // but is blank: it adds nothing, yet still keeps the hint from being used.
    struct Case {
        json update;
        std::string prompt;
    } cases[] = {
        {{{"style_id", shot_style}, {"style_hint", "暖色"}}, "内容, 分镜画风, " + kSuffix},
        {{{"style_id", nullptr}, {"style_hint", "暖色"}}, "内容, 暖色, " + kSuffix},
        {{{"style_hint", ""}}, "内容, 项目画风, " + kSuffix},
        {{{"style_hint", nullptr}}, "内容, 项目画风, " + kSuffix},
        {{{"style_id", blank_style}, {"style_hint", "暖色"}}, "内容, " + kSuffix},
    };
    const std::string id = shot({{"content", "内容"}});
    for (const auto& c : cases) {
        studio.ok("update_shot", {{"shotId", id}, {"body", c.update}});
        EXPECT_EQ(generate(id)["prompt"], c.prompt) << c.update;
    }
    // A style that no longer exists falls through to the hint.
    {
        // The inner scope closes this second connection before the next picture is generated. No
        // row in `styles` has the id 'gone'.
        SqlFile raw(studio.data_dir() / "qelvo.db", false);
        raw.exec("UPDATE shots SET style_id = 'gone', style_hint = '冷色' WHERE id = ?", {id});
    }
    EXPECT_EQ(generate(id)["prompt"], "内容, 冷色, " + kSuffix);
    studio.ok("update_project", {{"projectId", pid}, {"body", {{"style_id", nullptr}}}});
    EXPECT_EQ(generate(shot())["prompt"], kSuffix);
}

TEST_F(Generation, ReferencesArePortraitsInNameOrderAndUnreadableOnesAreLeftOut) {
    auto character = [&](const std::string& name, const std::string& appearance) {
        db.exec("INSERT INTO characters (id, name, appearance) VALUES (?, ?, ?)",
                {name, name, appearance});
        return name;
    };
    // Saves a real file before adding its row, since the reference is built from the file's bytes.
    // The storage key also serves as the row's id and is returned so that a caller can find the
    // file.
    auto portrait = [&](const std::string& who, const std::string& ext, const std::string& bytes,
                        int primary, const std::string& at) {
        const std::string key = save_image(studio.storage(), bytes, ext).key();
        db.exec(
            "INSERT INTO character_images (id, character_id, storage_key, is_primary, created_at) "
            "VALUES (?, ?, ?, ?, ?)",
            {key, who, key, int64_t{primary}, at});
        return key;
    };
    // Characters are created as B, A, C, D and later given to the shot as D, C, B, A, so neither
    // order can pass for the name order expected.
    const std::string b = character("B", " 高个子 ");
    const std::string a = character("A", "短发");
    const std::string c = character("C", "戴眼镜");
    const std::string d = character("D", "");
    // A's primary portrait must win over a newer one; B has no primary, so its newest, the webp,
    // is taken.
    portrait(a, "png", "\x89PNG", 1, "2024-01-01T00:00:00Z");
    portrait(a, "jpg", "newer but not primary", 0, "2024-02-01T00:00:00Z");
    portrait(b, "jpg", "old", 0, "2024-01-01T00:00:00Z");
    portrait(b, "webp", "abc", 0, "2024-01-02T00:00:00Z");
    // Only the file goes, the row stays: C still adds its appearance to the prompt but no
    // reference picture.
    std::filesystem::remove(studio.storage() /
                            portrait(c, "png", "gone", 1, "2024-01-01T00:00:00Z"));
    // D is the reverse of C: with an empty appearance it adds no text, but its portrait is still
    // sent.
    portrait(d, "svg", "ab", 0, "2024-01-01T00:00:00Z");

    const std::string id = shot({{"content", "相遇"}});
    studio.ok("update_shot", {{"shotId", id}, {"body", {{"character_ids", {d, c, b, a}}}}});
    auto img = generate(id);
    EXPECT_EQ(img["prompt"], "相遇, 短发, 高个子, 戴眼镜, " + kSuffix);
    // Three references for four characters, in the order A, B, D. A's four bytes make one full
    // base64 group and one byte over, hence the two padding signs.
    EXPECT_EQ(img["params"]["reference_images"],
              json({"data:image/png;base64,iVBORw==", "data:image/webp;base64,YWJj",
                    "data:image/svg+xml;base64,YWI="}));
    EXPECT_EQ(img["params"]["provider"], "mock");
}

TEST_F(Generation, TheNewPictureIsTheOnlySelectedOneWhateverTheStatus) {
    const std::string id = shot();
    const std::string uploaded = studio.ok(
        "upload_shot_image", {{"shotId", id}, {"bytes", {1}}, {"filename", "a.png"}})["id"];
    EXPECT_EQ(db.text("SELECT status FROM shots WHERE id = ?", {id}), "replaced");
    // The key is empty although a model is named, and the call must still yield a picture; no fake
    // service is set up here.
    auto img =
        studio.ok("regenerate_shot",
                  {{"shotId", id}, {"body", json::object()}, {"modelId", "m"}, {"apiKey", ""}});
    EXPECT_EQ(db.text("SELECT status FROM shots WHERE id = ?", {id}), "generated");
    EXPECT_EQ(db.integer("SELECT is_selected FROM shot_images WHERE id = ?", {uploaded}), 0);
    // The selection is held twice, as a flag on the picture and as an id on the shot, and both
    // have to name the new one.
    EXPECT_EQ(db.text("SELECT selected_image_id FROM shots WHERE id = ?", {id}), img["id"]);
    EXPECT_EQ(
        db.integer("SELECT COUNT(*) FROM shot_images WHERE shot_id = ? AND is_selected = 1", {id}),
        1);
    // The uploaded picture loses its selection but is not deleted.
    EXPECT_EQ(studio.ok("list_shot_images", {{"shotId", id}}).size(), 2u);
}

TEST_F(Generation, TheImageServiceGetsOneRequestAndItsPictureIsStored) {
    fakes::FakeServices fake;
    fake.use_for_studio();
    const std::string png = fakes::FakeServices::png_bytes(8, 6);
    fake.set_image(png);
    const std::string video =
        studio.ok("create_project", {{"body", {{"name", "乙"}, {"type", "video"}}}})["id"];
    studio.ok("update_project", {{"projectId", video}, {"body", {{"aspect_ratio", "16:9"}}}});
    db.exec("INSERT INTO characters (id, name, appearance) VALUES ('a', 'A', '短发')");
    const std::string portrait = save_image(studio.storage(), std::string("abc"), "webp").key();
    db.exec(
        "INSERT INTO character_images (id, character_id, storage_key, is_primary) VALUES ('p', "
        "'a', ?, 1)",
        {portrait});

    // Requests are compared as whole strings, so an extra field fails too. The video project adds
    // a negative prompt, the other does not. The reference strength is stored but not sent, and a
    // single reference goes out as a plain string, though it is stored in a list.
    struct Case {
        std::string project;
        json body;
        std::string request, params;
    } cases[] = {
        {video,
         {{"seed", -7}, {"ref_strength", 0.5}},
         R"({"image":"data:image/webp;base64,YWJj","model":"m","negative_prompt":"字幕, 文字, 对话框, 标题, 水印, text, subtitles, captions, speech bubble, watermark","prompt":"夜, 短发, comic panel, clean composition, high detail, cinematic lighting","response_format":"url","seed":-7,"size":"2848x1600","watermark":false})",
         R"({"aspect_ratio":"16:9","model":"m","provider":"ark","ref_strength":0.5,"reference_images":["data:image/webp;base64,YWJj"],"seed":-7,"size":"2848x1600"})"},
        {pid, json::object(),
         R"({"image":"data:image/webp;base64,YWJj","model":"m","prompt":"夜, 短发, comic panel, clean composition, high detail, cinematic lighting","response_format":"url","size":"2048x2048","watermark":false})",
         R"({"aspect_ratio":"1:1","model":"m","provider":"ark","reference_images":["data:image/webp;base64,YWJj"],"size":"2048x2048"})"},
    };
    for (const auto& c : cases) {
        // Clears the requests of the case before, so that the count of one below is this case's
        // own; the picture is then set again.
        fake.reset();
        fake.set_image(png);
        const std::string id =
            studio.ok("add_shot", {{"projectId", c.project}, {"body", {{"content", "夜"}}}})["id"];
        studio.ok("update_shot", {{"shotId", id}, {"body", {{"character_ids", {"a"}}}}});
        auto img = studio.ok("generate_shot",
                             {{"shotId", id}, {"body", c.body}, {"apiKey", "k"}, {"modelId", "m"}});
        auto requests = fake.requests(fakes::Route::Images);
        // Stops the test here if nothing arrived, because the next lines read the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body, c.request);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
        EXPECT_EQ(stored_params(img), c.params);
        const std::string key = img["storage_key"];
        EXPECT_EQ(key.substr(32), ".png");
        // The service's bytes are served back unchanged.
        EXPECT_EQ(serve_asset(studio.storage(), "/qelvo-asset/" + key).body, png);
    }
}

TEST_F(Generation, AFailingImageServiceChangesNothing) {
    fakes::FakeServices fake;
    fake.use_for_studio();
    const std::string id = shot({{"content", "夜"}});
    const std::string uploaded = studio.ok(
        "upload_shot_image", {{"shotId", id}, {"bytes", {1}}, {"filename", "a.png"}})["id"];
    auto files = [&] {
        // The `{}` is a default-made iterator, which marks the end of a directory.
        return std::distance(std::filesystem::directory_iterator(studio.storage()), {});
    };
    // Counted after the upload, so its file is part of the number.
    const auto files_before = files();
    // Answers are used up in the order queued, which must match the order of the messages below:
    // first the 401, then the dropped connection.
    fake.enqueue(fakes::Route::Images, {.status = 401, .body = "{}"});
    fake.enqueue(fakes::Route::Images, {.drop = true});
    for (const char* message : {"生图服务返回错误（401）", "生图服务网络异常"})
        EXPECT_EQ(
            studio.error(
                "regenerate_shot",
                {{"shotId", id}, {"body", json::object()}, {"apiKey", "k"}, {"modelId", "m"}}),
            json({{"message", message}, {"code", "image_provider_error"}}));
    EXPECT_EQ(files(), files_before);
    // The one row is the upload; neither failure left a picture behind.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM shot_images"), 1);
    EXPECT_EQ(db.text("SELECT status FROM shots WHERE id = ?", {id}), "replaced");
    EXPECT_EQ(db.text("SELECT selected_image_id FROM shots WHERE id = ?", {id}), uploaded);
}

TEST(DataUrl, TypeFollowsTheExtensionAndBase64IsPlain) {
    // Extensions match in any letter case; an unlisted one, a bare dot or none at all gives PNG.
    // Three bytes encode without padding, two end in "=", one in "==", and no bytes leave nothing
    // after the comma.
    struct Case {
        std::string name, bytes, url;
    } cases[] = {
        {"ab.JPG", "abc", "data:image/jpeg;base64,YWJj"},
        {"ab.jpeg", "ab", "data:image/jpeg;base64,YWI="},
        {"ab", "a", "data:image/png;base64,YQ=="},
        {"ab.svg", "", "data:image/svg+xml;base64,"},
        {"ab.WebP", "abc", "data:image/webp;base64,YWJj"},
        {"ab.gif", "abc", "data:image/png;base64,YWJj"},
        {"ab.", "abc", "data:image/png;base64,YWJj"},
    };
    for (const auto& c : cases) EXPECT_EQ(data_url(c.name, c.bytes), c.url) << c.name;

    // Larger than one encoding chunk: no line breaks, pieces join seamlessly.
    std::string big(3 * (1 << 20) + 3 + 2, 'a');
    std::string expected = "data:image/png;base64,";
    // The input is 3 * 1048576 + 5 = 3145733 bytes: 1048577 groups of "aaa", each "YWFh", and two
    // bytes over, "YWE=". A chunk whose length was not a multiple of three would put padding in
    // the middle.
    for (size_t i = 0; i < (1 << 20) + 1; ++i) expected += "YWFh";
    expected += "YWE=";
    EXPECT_EQ(data_url("x.png", big), expected);
}

}  // namespace
}  // namespace qelvo
