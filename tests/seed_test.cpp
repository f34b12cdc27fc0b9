// The built-in styles, their seed, the style-id check and ping_db.
#include "services/seed.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "db/migrate.h"
#include "db/models.h"
#include "db/queries.h"
#include "embedded.h"
#include "log.h"
#include "services/storage.h"
#include "support.h"

namespace qelvo {
namespace {

// Writes each digest byte as two lower-case digits, high half first, so 0xd7 becomes "d7" and a
// full digest gives 64 characters, the form the pinned values below are written in.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += "0123456789abcdef"[digest[i] >> 4];
        out += "0123456789abcdef"[digest[i] & 15];
    }
    return out;
}

// The error_code overload turns a folder that does not exist into an empty list instead of an
// exception, which the tests that expect no files rely on. Sorting is needed because directory
// order is unspecified.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A call that throws nothing yields the code "(no error)", so the caller's comparison fails with a
// readable value. Exceptions of other types pass through and fail the test by themselves.
AppError app_error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AppError& e) {
        return e;
    }
    return {"(no error)", ""};
}

// Collects the log records emitted while it lives.
class LogCapture {
public:
    // The sink keeps a pointer to this object, so a capture has to be created before the calls it
    // watches. The lock lets records arrive from other threads.
    LogCapture() {
        log::set_sink([this](std::string_view level, std::string_view message) {
            std::lock_guard lock(mutex_);
            records_.push_back(std::string(level) + " " + std::string(message));
        });
    }
    // Detaches the sink before the mutex and the vector it writes to are destroyed.
    ~LogCapture() { log::set_sink(nullptr); }
    std::vector<std::string> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

// A migrated database and its storage folder, without the seed.
class SeedTest : public ::testing::Test {
protected:
    void SetUp() override { db::migrate(pool_); }
    int64_t style_count() {
        return pool_.acquire().query("SELECT COUNT(*) FROM styles").one<int64_t>();
    }
    // Declaration order matters: the two paths below are built from dir_, and destruction runs in
    // reverse, so the pool goes before the folder that holds its file.
    test::TempDir dir_;
    std::filesystem::path storage_ = dir_.path() / "storage";
    db::Pool pool_{dir_.path() / "qelvo.db"};
};

TEST(BuiltinStyles, NamesFilesAndPromptsAreTheReleasedOnes) {
    // Prompts are copied from their source text by a script; these digests
    // catch any later edit, retyping or change of encoding.
    struct Pinned {
        const char* name;
        const char* file;
        const char* prompt_sha256;
    };
    const Pinned pinned[] = {
        {"黑白漫画", "bw_comic.webp",
         "d731e88b63cab617450f8a719b46cbbc6ed8466e1af49e48120668d6b697927e"},
        {"美漫", "us_comic.webp",
         "8550257f98fb58ff48e9834139e531c4006fcf036237cf077d979970f790aa14"},
        {"国风", "guofeng.webp",
         "f3343faee7833bb9967337c1c5ad5505ad2d3ba68c92d64c7a605ffdf0a099a1"},
        {"日漫", "anime.webp", "4920edf4a861361dda64b3bdbd7ba515cb9bc8c7022c63d57a142ad50491b0b4"},
        {"水彩", "watercolor.webp",
         "0b4cc94b07f53588def2e4d2b4ec1283e9f2ceb800375a661d88da6ea005546c"},
        {"赛博朋克", "cyberpunk.webp",
         "f31bdb1136afb54671f9d9c07995026ec974975c30643417fea0f66b89fbfcce"},
        {"吉卜力", "ghibli.webp",
         "d0dce8d5641b27440c3166b13a075be064b2ea8238baf1f0c9d117c986d0bc15"},
        {"版画印刷风", "printmaking.webp",
         "f91a8547aeb26c1c830d6bb087597e2f021d1752aa489f5c2922580ce5451e4d"},
    };
    // Both lists are compared index by index, so the order of the styles is pinned along with
    // their content. The size is asserted first because the loop indexes up to 7.
    const auto styles = builtin_styles();
    ASSERT_EQ(styles.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(styles[i].name, pinned[i].name);
        EXPECT_EQ(styles[i].preview_file, pinned[i].file);
        EXPECT_EQ(sha256_hex(styles[i].prompt), pinned[i].prompt_sha256) << pinned[i].name;
    }
}

TEST(BuiltinStyles, PreviewsAreLossyWebpOf512Square) {
    ASSERT_EQ(embedded::builtin_styles().size(), 8u);
    for (const auto& style : builtin_styles()) {
        auto file =
            embedded::find(embedded::builtin_styles(), "/" + std::string(style.preview_file));
        ASSERT_TRUE(file) << style.preview_file;
        const auto b = file->bytes();
        // The checks below read up to byte 29, so a shorter file has to stop the test here.
        ASSERT_GT(b.size(), 30u);
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        // Bytes 4 to 7 hold the RIFF size and are skipped. The trailing blank is part of the chunk
        // name.
        EXPECT_EQ(b.substr(8, 8), "WEBPVP8 ") << style.preview_file;  // lossy, not VP8L
        auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
        EXPECT_EQ(u8(23) << 16 | u8(24) << 8 | u8(25), 0x9d012au);  // key frame start code
        // Width and height are little-endian 16-bit fields whose top two bits hold a scale, hence
        // the 14-bit mask. For 512 the bytes are 0x00 and 0x02: 0 | 2 << 8 = 512.
        EXPECT_EQ((u8(26) | u8(27) << 8) & 0x3fff, 512u) << style.preview_file;
        EXPECT_EQ((u8(28) | u8(29) << 8) & 0x3fff, 512u) << style.preview_file;
    }
}

TEST_F(SeedTest, EmptyTableGetsTheEightStylesAndTheirPreviewsOnce) {
    LogCapture log;
    seed_system_styles(pool_, storage_);
    // Ordering by rowid gives the order of insertion, which lets row i be compared with built-in
    // style i.
    auto styles = pool_.acquire().query("SELECT * FROM styles ORDER BY rowid").all<db::Style>();
    ASSERT_EQ(styles.size(), 8u);
    std::vector<std::string> keys;
    for (size_t i = 0; i < 8; ++i) {
        const auto& builtin = builtin_styles()[i];
        EXPECT_EQ(styles[i].name, builtin.name);
        EXPECT_EQ(styles[i].prompt, builtin.prompt);
        EXPECT_EQ(styles[i].type, "system");
        // The pattern is that of a random UUID: version digit 4, and a variant digit of 8, 9, a or
        // b.
        EXPECT_TRUE(
            std::regex_match(styles[i].id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        EXPECT_TRUE(styles[i].preview_storage_key.ends_with(".webp"));
        EXPECT_TRUE(is_valid_filename(styles[i].preview_storage_key));
        std::ifstream in(storage_ / styles[i].preview_storage_key, std::ios::binary);
        const std::string stored{std::istreambuf_iterator<char>(in), {}};
        auto file =
            embedded::find(embedded::builtin_styles(), "/" + std::string(builtin.preview_file));
        // Compared as a bool so that a mismatch does not print two binary files into the test
        // output.
        EXPECT_TRUE(stored == file->bytes()) << builtin.preview_file;
        keys.push_back(styles[i].preview_storage_key);
    }
    std::sort(keys.begin(), keys.end());
    // Equality of the sorted lists shows three things at once: each row has its file, no two rows
    // share one, and no stray file is left behind.
    EXPECT_EQ(files_in(storage_), keys);
    EXPECT_EQ(log.records(), std::vector<std::string>{"INFO 已注入 8 个系统预设画风(内置样图)"});

    // Any row at all, built-in or custom, stops a later seed.
    seed_system_styles(pool_, storage_);
    // The second call adds no row, no file and no log record, so it can be repeated on each start.
    EXPECT_EQ(style_count(), 8);
    EXPECT_EQ(files_in(storage_).size(), 8u);
    EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(SeedTest, UserStylesAloneKeepTheSeedAway) {
    pool_.acquire().execute(
        "INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES ('c', 'mine', 'p', "
        "'k')");
    LogCapture log;
    seed_system_styles(pool_, storage_);
    EXPECT_EQ(style_count(), 1);
    // The storage folder need not exist at this point; files_in reports a missing one as empty
    // too.
    EXPECT_TRUE(files_in(storage_).empty());
    EXPECT_TRUE(log.records().empty());
}

// The trigger refuses the seventh style in the built-in order, so the seed has already inserted
// rows when it fails. The zero counts below therefore show that those rows were rolled back and
// that the previews written for them were removed.
TEST_F(SeedTest, FailedSeedLeavesNoRowAndNoFileAndRunsAgainNextTime) {
    // An insert that fails halfway through the eight.
    pool_.acquire().execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON styles WHEN NEW.name = '吉卜力' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    LogCapture log;
    auto e = app_error_of([&] { seed_system_styles(pool_, storage_); });
    EXPECT_EQ(e.code, "error");
    // 1811 is SQLite's extended code for a constraint raised by a trigger, and "refused" is the
    // text given to RAISE above.
    EXPECT_EQ(e.message, "注入系统画风失败: (code: 1811) refused");
    EXPECT_EQ(style_count(), 0);
    EXPECT_TRUE(files_in(storage_).empty());
    EXPECT_TRUE(log.records().empty());

    // With the table empty again the next call starts from nothing and completes, which it could
    // not do if the failed run had left a single row.
    pool_.acquire().execute("DROP TRIGGER refuse");
    seed_system_styles(pool_, storage_);
    EXPECT_EQ(style_count(), 8);
    EXPECT_EQ(files_in(storage_).size(), 8u);
}

TEST_F(SeedTest, StorageThatCannotBeWrittenFailsBeforeAnyRow) {
    // A plain file now occupies the path, so no folder can be created there. The temporary stream
    // closes at the end of the statement, before the seed runs.
    std::ofstream(storage_) << "a file where the folder should be";
    auto e = app_error_of([&] { seed_system_styles(pool_, storage_); });
    EXPECT_EQ(e.code, "error");
    // Just the prefix is compared, because the rest of the message comes from the system.
    EXPECT_EQ(e.message.rfind("写入 storage 文件失败: ", 0), 0u) << e.message;
    EXPECT_EQ(style_count(), 0);
}

// This pool is not migrated, so its file has no tables and the first look at styles already fails.
TEST(Seed, UnreadableStylesTableIsAQueryFailure) {
    test::TempDir dir;
    db::Pool pool(dir.path() / "empty.db");
    auto e = app_error_of([&] { seed_system_styles(pool, dir.path() / "storage"); });
    EXPECT_EQ(e.code, "error");
    EXPECT_EQ(e.message, "查询画风失败: (code: 1) no such table: styles");
}

TEST_F(SeedTest, ResolveStyleIdAcceptsOnlyExistingIdsAsGiven) {
    seed_system_styles(pool_, storage_);
    pool_.acquire().execute(
        "INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES ('mine', 'm', 'p', "
        "'k')");
    const auto system_id = pool_.acquire()
                               .query("SELECT id FROM styles WHERE type = 'system' LIMIT 1")
                               .one<std::string>();
    for (const auto& id : {system_id, std::string("mine")})
        EXPECT_EQ(db::resolve_style_id(pool_, id), id);
    // The id must match byte for byte: the empty string is an unknown id and not "no style", and
    // neither a leading blank, other letter case nor a trailing newline is forgiven.
    for (const auto& id : {std::string(""), std::string("nope"), std::string(" mine"),
                           std::string("MINE"), system_id + "\n"}) {
        auto e = app_error_of([&] { db::resolve_style_id(pool_, id); });
        EXPECT_EQ(e.code, "invalid_style") << id;
        EXPECT_EQ(e.message, "画风不存在") << id;
    }
}

TEST(ResolveStyleId, NoIdRunsNoQueryAndDatabaseFailuresAreStepErrors) {
    test::TempDir dir;
    // SQLite creates a missing file but not a missing folder, so each attempt to connect fails.
    // That nullopt still returns normally shows that it is answered without touching the database.
    db::Pool unopenable(dir.path() / "missing" / "x.db");
    EXPECT_EQ(db::resolve_style_id(unopenable, std::nullopt), std::nullopt);
    auto e = app_error_of([&] { db::resolve_style_id(unopenable, std::string("x")); });
    EXPECT_EQ(e.code, "error");
    EXPECT_EQ(e.message, "校验画风失败: (code: 14) unable to open database file");

    db::Pool empty(dir.path() / "empty.db");
    e = app_error_of([&] { db::resolve_style_id(empty, std::string("x")); });
    EXPECT_EQ(e.message, "校验画风失败: (code: 1) no such table: styles");
}

TEST(PingDb, AnswersOneFromManyConcurrentCalls) {
    test::Studio studio;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> replies;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // The call runs outside the lock, so the twelve threads really overlap; the mutex
                // guards just the shared vector.
                auto out = studio.call("ping_db");
                std::lock_guard lock(mutex);
                replies.push_back(std::to_string(out.kind) + " " + out.body);
            }
        });
    for (auto& t : threads) t.join();
    // 12 threads with 5 calls each give 60 replies, and each must be kind 0 with the body "1". The
    // join above has to come first, since the vector is read here without the lock.
    EXPECT_EQ(replies, std::vector<std::string>(60, "0 1"));
    // More threads than connections: the pool may have opened at most five, so callers have to
    // share them.
    EXPECT_LE(studio.state().pool->stats().open, 5u);
}

TEST(PingDb, DatabaseFailureIsAStepError) {
    test::TempDir dir;
    db::Pool pool(dir.path() / "missing" / "x.db");
    // The state is assembled by hand around a pool that cannot open its file, and the dispatcher
    // has to turn that failure into a reply instead of letting an exception out.
    AppState state{dir.path(), &pool};
    Dispatcher dispatcher(&state);
    auto out = dispatcher.call("ping_db", "{}");
    EXPECT_EQ(out.kind, Outcome::Failed);
    // The body is compared as text, so the order of the keys, message before code, is pinned as
    // well.
    EXPECT_EQ(
        out.body,
        R"({"message":"db 自检失败: (code: 14) unable to open database file","code":"error"})");
}

}  // namespace
}  // namespace qelvo
