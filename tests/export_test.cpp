// The export commands end to end on a real studio: panels from the database,
// file names, the ZIP archive and the download record.
#include "services/export.h"

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>
#include <zip.h>

#include "db/pool.h"
#include "services/imaging.h"
#include "support.h"

namespace qelvo {
namespace {

std::string bytes_of(const json& data) {
    std::string out;
    for (const auto& b : data) out += static_cast<char>(b.get<int>());
    return out;
}

std::string tiny_png(uint8_t shade) {
    return imaging::encode_png(imaging::solid(3, 2, {shade, shade, shade}));
}

class ExportCommands : public ::testing::Test {
protected:
    std::string project(const std::string& name) {
        std::string id = "p-" + std::to_string(++ids_);
        studio_.state().pool->acquire().execute("INSERT INTO projects (id, name) VALUES (?, ?)", id,
                                                name);
        return id;
    }
    // A shot at `index`, with a selected image under `key` when given (and
    // that file written when `content` is given).
    void shot(const std::string& project_id, int index, std::optional<std::string> key = {},
              std::optional<std::string> content = {}) {
        std::string shot_id = "s-" + std::to_string(++ids_);
        auto conn = studio_.state().pool->acquire();
        conn.execute("INSERT INTO shots (id, project_id, \"index\") VALUES (?, ?, ?)", shot_id,
                     project_id, index);
        if (!key) return;
        std::string image_id = "i-" + std::to_string(++ids_);
        conn.execute("INSERT INTO shot_images (id, shot_id, storage_key) VALUES (?, ?, ?)",
                     image_id, shot_id, *key);
        conn.execute("UPDATE shots SET selected_image_id = ? WHERE id = ?", image_id, shot_id);
        if (content) std::ofstream(studio_.storage() / *key, std::ios::binary) << *content;
    }
    json ok(std::string_view cmd, const std::string& project_id, const char* mode = "strip") {
        json args{{"projectId", project_id}};
        if (cmd == "export_comic_strip") args["mode"] = mode;
        return studio_.ok(cmd, args);
    }
    json error(std::string_view cmd, const std::string& project_id) {
        json args{{"projectId", project_id}};
        if (cmd == "export_comic_strip") args["mode"] = "strip";
        return studio_.error(cmd, args);
    }

    test::Studio studio_;
    int ids_ = 0;
};

TEST_F(ExportCommands, UnknownProjectThenNoImages) {
    std::string empty = project("空");
    shot(empty, 0);  // no selected image
    shot(empty, 1, std::string(""));
    for (const char* cmd : {"export_comic_strip", "export_zip"}) {
        EXPECT_EQ(error(cmd, "nope"), (json{{"message", "项目不存在"}, {"code", "not_found"}}))
            << cmd;
        EXPECT_EQ(error(cmd, empty),
                  (json{{"message", "没有可导出的分镜图"}, {"code", "no_images"}}))
            << cmd;
    }
    studio_.rejection("export_comic_strip", {{"projectId", empty}});
}

TEST_F(ExportCommands, ZipPacksSelectedFilesInStoryboardOrderAndSameBytesEachTime) {
    std::string id = project("  我的漫画 第1话!  ");
    std::string a = tiny_png(10), b = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
                c = tiny_png(200);
    shot(id, 2, "bbbb.svg", b);
    shot(id, 0, "aaaa.JPEG", a);  // stored bytes go in unchanged, whatever the name says
    shot(id, 1);                  // no image: takes no number
    shot(id, 7, "cccc", c);       // no dot: png
    shot(id, 9, "dddd.", a);      // a trailing dot: empty extension

    json first = ok("export_zip", id);
    EXPECT_EQ(first["filename"], "我的漫画第1话.zip");
    std::string zip = bytes_of(first["data"]);
    ASSERT_EQ(zip.substr(0, 4), "PK\x03\x04");

    // The archive as another reader sees it.
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    struct Entry {
        std::string name, content;
    } expected[] = {{"01.jpeg", a}, {"02.svg", b}, {"03.png", c}, {"04.", a}};
    ASSERT_EQ(zip_get_num_entries(za, 0), 4);
    for (zip_uint64_t i = 0; i < 4; ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
        EXPECT_EQ(st.name, expected[i].name);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
        zip_uint8_t opsys;
        zip_uint32_t attributes;
        zip_file_get_external_attributes(za, i, 0, &opsys, &attributes);
        EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
        EXPECT_EQ(attributes >> 16, 0100644u);
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, i, 0);
        ASSERT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        EXPECT_EQ(content, expected[i].content) << st.name;
    }
    zip_close(za);
    // The first local header: time 00:00, date 1980-01-01, and no extra field
    // that could carry a clock reading.
    auto u16 = [&](size_t at) { return uint8_t(zip[at]) | uint8_t(zip[at + 1]) << 8; };
    EXPECT_EQ(u16(10), 0x0000);
    EXPECT_EQ(u16(12), 0x0021);
    EXPECT_EQ(u16(28), 0);

    // Another export in another time zone: the same bytes.
    const char* old_tz = std::getenv("TZ");
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    std::string again = bytes_of(ok("export_zip", id)["data"]);
    if (old_tz)
        setenv("TZ", old_tz, 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(again, zip);
}

TEST_F(ExportCommands, MissingFileFailsTheZipButNotTheStrip) {
    std::string id = project("!!!");
    shot(id, 0, "aaaa.png", tiny_png(1));
    shot(id, 1, "gone.png");  // selected, but its file was removed
    EXPECT_EQ(error("export_zip", id),
              (json{{"message", "读取分镜图失败: No such file or directory"}, {"code", "error"}}));

    json strip = ok("export_comic_strip", id, "staircase");
    EXPECT_EQ(strip["filename"], "comic.png");
    std::string png = bytes_of(strip["data"]);
    EXPECT_EQ(png.substr(0, 4), "\x89PNG");
    imaging::Image img = imaging::decode(png);
    // A 3 × 2 image (box 560 × 373) on the left, the placeholder on the right.
    EXPECT_EQ(img.size(), (imaging::Size{1156, 186 + 12 + 560 + 12}));
}

TEST_F(ExportCommands, ProjectTypeIsNotLookedAt) {
    std::string id = project("视频");
    studio_.state().pool->acquire().execute("UPDATE projects SET type = 'video' WHERE id = ?", id);
    shot(id, 0, "aaaa.png", tiny_png(1));
    EXPECT_EQ(ok("export_zip", id)["filename"], "视频.zip");
}

TEST(ExportNames, SafeName) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  我的漫画 第1话!  ", "我的漫画第1话"},
        {"漫画：第一话", "漫画第一话"},  // full-width colon dropped
        {"A/B:C", "ABC"},
        {"../x", "..x"},
        {"!!!", "comic"},
        {" \t ", "comic"},
        {"", "comic"},
        {"\u3000标题\u3000", "标题"},          // trimmed as white space
        {"a-b_c.d\uFF0Ee", "a-b_c.d\uFF0Ee"},  // the four kept marks
        {"①²Ⅻ٣", "①²Ⅻ٣"},                      // numerals of every kind
        {"Ünïcödé ÄÖ", "ÜnïcödéÄÖ"},
        {"emoji😀ok", "emojiok"},
        {"bad\xff\xfe", "bad"},  // invalid UTF-8 is dropped
    };
    for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
}

TEST(ExportNames, ExportOutJsonIsCompactWithByteValues) {
    EXPECT_EQ(export_out_json({"a\"b.png", std::string("\x00\x01\xff", 3)}),
              R"({"filename":"a\"b.png","data":[0,1,255]})");
    EXPECT_EQ(export_out_json({"x.zip", ""}), R"({"filename":"x.zip","data":[]})");
    // Every byte value, over enough blocks that counted lanes are summed
    // more than once, and an end shorter than a block.
    std::string all;
    for (int i = 0; i < 256 * 20 + 7; ++i) all += static_cast<char>((i * 7) % 256);
    json parsed = json::parse(export_out_json({"我.png", all}));
    EXPECT_EQ(parsed["filename"], "我.png");
    EXPECT_EQ(bytes_of(parsed["data"]), all);
}

// The record written into pieces of any room, down to one character: the
// same text as a JSON writer gives, every read but the last writes something,
// and the text is as long as announced.
TEST(ExportNames, ExportOutJsonFillsRoomsOfAnySize) {
    std::vector<std::string> files = {"",
                                      "\x05",
                                      "\x09\x00",
                                      "\x0a",
                                      "\x63",
                                      "\x64",
                                      "\xff",
                                      std::string("\x00\x00\x00", 3),
                                      "\x01\x02\x03\x04\x05"};
    for (int b = 0; b < 256; ++b) files.emplace_back(1, static_cast<char>(b));
    std::string mixed;
    for (int i = 0; i < 255; ++i) mixed += static_cast<char>((i * 37) % 256);
    files.push_back(mixed);
    for (const auto& data : files) {
        ojson record = {{"filename", "f.bin"}, {"data", ojson::array()}};
        for (unsigned char b : data) record["data"].push_back(b);
        const std::string expected = record.dump();
        const ExportOut file{"f.bin", data};
        for (size_t room : {1, 2, 3, 4, 5, 7, 26, 27, 28, 29, 1 << 16}) {
            ExportOutJson writer(file);
            EXPECT_EQ(writer.size(), expected.size());
            std::string text;
            std::string piece(room, '\0');
            while (size_t n = writer.read(piece.data(), room)) {
                ASSERT_LE(n, room);
                text.append(piece, 0, n);
                ASSERT_LE(text.size(), expected.size());
            }
            EXPECT_EQ(text, expected) << "room " << room;
        }
        // Room for exactly what is left, as a sender of a known length gives.
        ExportOutJson writer(file);
        std::string text(writer.size(), '\0');
        size_t done = 0;
        while (done < text.size()) {
            const size_t n = writer.read(text.data() + done, text.size() - done);
            ASSERT_GT(n, 0u) << expected << " after " << done;
            done += n;
        }
        EXPECT_EQ(text, expected);
        EXPECT_EQ(export_out_json(file), expected);
    }
}

TEST(ExportZip, EntryNamesKeepGrowingPastNinetyNine) {
    test::TempDir dir;
    std::vector<Panel> panels;
    for (uint64_t i = 0; i < 100; ++i) {
        std::string key = "k" + std::to_string(i);
        std::ofstream(dir.path() / key) << i;
        panels.push_back({key, "png", i});
    }
    std::string zip = build_zip(panels, dir.path());
    zip_error_t err;
    zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zip_get_num_entries(za, 0), 100);
    EXPECT_STREQ(zip_get_name(za, 0, 0), "01.png");
    EXPECT_STREQ(zip_get_name(za, 8, 0), "09.png");
    EXPECT_STREQ(zip_get_name(za, 9, 0), "10.png");
    EXPECT_STREQ(zip_get_name(za, 98, 0), "99.png");
    EXPECT_STREQ(zip_get_name(za, 99, 0), "100.png");
    zip_close(za);
}

}  // namespace
}  // namespace qelvo
