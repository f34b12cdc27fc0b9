// The migration runner, the schema it builds and the row models, on real
// SQLite files.
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "db/models.h"
#include "support.h"

namespace qelvo::db {
namespace {

std::string hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Catches MigrateError alone, so an exception of another type escapes and fails the test by
// itself. A run that succeeds yields the marker text, which matches no expected message and shows
// plainly in the failure output.
std::string migrate_error(Pool& pool, std::span<const Migration> set) {
    try {
        migrate(pool, set);
    } catch (const MigrateError& e) {
        return e.what();
    }
    return "(no error)";
}

// Every bookkeeping row, as text.
std::string bookkeeping(Pool& pool) {
    std::string out;
    // The acquired connection is a temporary that lives to the end of the whole statement, so it
    // is still held while each calls back. Ordering by version makes two snapshots comparable, and
    // makes the rows of an earlier run a prefix of those of a later one.
    pool.acquire()
        .query(
            "SELECT version, description, installed_on, success, hex(checksum) AS checksum, "
            "execution_time FROM _qelvo_migrations ORDER BY version")
        .each([&](const Row& r) {
            // installed_on and execution_time are part of the text, so a row written again tends
            // to show even when version and checksum agree. One newline ends each row, which lets
            // a test count rows by counting newlines.
            out += std::to_string(r.i64("version")) + "|" + r.text("description") + "|" +
                   r.text("installed_on") + "|" + std::to_string(r.i64("success")) + "|" +
                   r.text("checksum") + "|" + std::to_string(r.i64("execution_time")) + "\n";
        });
    return out;
}

// Every schema object, as text.
std::string schema(Pool& pool) {
    std::string out;
    // Sorting by name keeps the order of creation out of the comparison. The sql column is NULL
    // for the indexes SQLite makes by itself for primary keys, hence opt_text with an empty
    // fallback.
    pool.acquire()
        .query("SELECT type, name, sql FROM sqlite_master ORDER BY name")
        .each([&](const Row& r) {
            out +=
                r.text("type") + " " + r.text("name") + " " + r.opt_text("sql").value_or("") + "\n";
        });
    return out;
}

// Ties four things together for each script: the pinned digest, the checksum stored with the
// migration, a digest computed afresh from the embedded SQL, and the bytes of the file in the
// source tree.
TEST(Migrations, EmbeddedScriptsAreTheCommittedFilesWithPinnedChecksums) {
    // Released scripts never change: a new checksum here means every existing
    // database would refuse to start.
    struct Pinned {
        int64_t version;
        const char* description;
        const char* file;
        // Lower-case hex, the form hex() produces: 48 bytes give 96 digits, written as two
        // adjacent literals that the compiler joins.
        const char* sha384;
    };
    const Pinned pinned[] = {
        {1, "init", "0001_init.sql",
         "26fbdcf68bd3e69c43d6dc1c4cc15caa3411a82eff79a832336d359060692abd59ae53b10aef1acc36f25ea29"
         "df8aa6a"},
        {2, "video", "0002_video.sql",
         "670ddd989d9a4a186ac19d98bd57c272b98358fca4352b308ef0874a052b6c4fbe51a8617094ea70c215ead68"
         "2987c82"},
        {3, "shot timeline", "0003_shot_timeline.sql",
         "c1688c22d7e251be5c90cd52a176e6035e9814c9f214d02338fe4ef625b3a3a393dfae32140ec9466f82e3755"
         "5d273aa"},
        {4, "tts per project", "0004_tts_per_project.sql",
         "2ee3ec6de74bfcd2f78bb64d4dca0bc6cd9ff97b0a936cb19bce66bb1014c4ca6bb721ffa92c48bd85b0e5514"
         "1df6bd9"},
    };
    const auto& set = migrations();
    // Stops the test on a different count, because the loop below indexes both lists with the same
    // i. A fifth migration needs a row in pinned, this number and the loop bound changed together.
    ASSERT_EQ(set.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const auto& m = set[i];
        EXPECT_EQ(m.version, pinned[i].version);
        EXPECT_EQ(m.description, pinned[i].description);
        EXPECT_EQ(hex(m.checksum), pinned[i].sha384) << pinned[i].file;
        // The line above pins just the stored value; computing the digest again proves that it
        // belongs to the SQL that will really run.
        EXPECT_EQ(hex(sha384(m.sql)), pinned[i].sha384) << pinned[i].file;
        // Binary mode keeps line endings as they are, since the checksum covers exact bytes. A
        // file that cannot be opened reads as an empty string and so fails the comparison below.
        std::ifstream in(std::filesystem::path(QELVO_SOURCE_DIR) / "migrations" / pinned[i].file,
                         std::ios::binary);
        const std::string on_disk{std::istreambuf_iterator<char>(in), {}};
        // EXPECT_TRUE on the comparison prints the file name on failure, where EXPECT_EQ would
        // print both scripts in full.
        EXPECT_TRUE(m.sql == on_disk) << pinned[i].file << " differs from the embedded bytes";
    }
}

TEST(Migrations, NewFileGetsAllFourAndASecondRunChangesNothing) {
    test::TempDir dir;
    Pool pool(dir.path() / "qelvo.db");
    migrate(pool);
    {
        auto c = pool.acquire();
        // Serves as the version due next and, less one, as the index into migrations(). It grows
        // once per row, so the final value 5 proves that four rows were visited; without that
        // check an empty table would pass.
        int64_t expected = 1;
        c.query("SELECT * FROM _qelvo_migrations ORDER BY version").each([&](const Row& r) {
            const auto& m = migrations()[expected - 1];
            EXPECT_EQ(r.i64("version"), expected);
            EXPECT_EQ(r.text("description"), m.description);
            EXPECT_EQ(r.i64("success"), 1);
            const auto checksum = r.blob("checksum");
            // std::equal takes its length from the stored blob, so this size check is what
            // excludes a shorter blob that merely matches the beginning, such as 47 of the 48
            // bytes.
            EXPECT_EQ(checksum.size(), 48u);
            EXPECT_TRUE(std::equal(checksum.begin(), checksum.end(), m.checksum.begin()));
            EXPECT_GE(r.i64("execution_time"), 0);
            EXPECT_EQ(r.text("installed_on").size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
            ++expected;
        });
        EXPECT_EQ(expected, 5);
    }
    // Taken after the connection above has gone out of scope; both snapshots must survive the
    // second run unchanged, install times and durations included.
    const auto rows = bookkeeping(pool);
    const auto objects = schema(pool);
    migrate(pool);
    EXPECT_EQ(bookkeeping(pool), rows);
    EXPECT_EQ(schema(pool), objects);
}

TEST(Migrations, FileWithTheFirstTwoReceivesOnlyTheRest) {
    test::TempDir dir;
    Pool pool(dir.path() / "partial.db");
    // Passing the first two migrations leaves the file as a program that knew just versions 1 and
    // 2 would have left it. The later call without a set uses the full embedded list.
    migrate(pool, std::span(migrations()).first(2));
    const auto first_two = bookkeeping(pool);
    migrate(pool);

    // Rows 1 and 2 are untouched, 3 and 4 follow, and the schema is a new file's.
    const auto all_four = bookkeeping(pool);
    // Works because bookkeeping sorts by version: rows 1 and 2 come first, so their old text must
    // be the exact beginning of the new one.
    EXPECT_EQ(all_four.substr(0, first_two.size()), first_two);
    EXPECT_EQ(std::count(all_four.begin(), all_four.end(), '\n'), 4);
    Pool fresh(dir.path() / "fresh.db");
    migrate(fresh);
    EXPECT_EQ(schema(pool), schema(fresh));
}

TEST(Migrations, RecordsThatCannotBeTrustedStopTheRun) {
    struct Case {
        const char* name;
        // The first case applies 2 of the 4, so versions 3 and 4 are still pending when the
        // altered record is met. Its rows_after of 2 shows that the records are checked before
        // anything new is applied.
        size_t applied_first;  // migrations applied before the tampering
        const char* tamper;    // SQL run on the bookkeeping table
        const char* message;
        int64_t rows_after;  // bookkeeping rows once the run has stopped
    };
    // Each case spoils one property of a record. The 47-byte checksum agrees with the real one as
    // far as it goes, so its length must count too. In the last case rows 3 and 4 are both marked
    // unfinished, and the message names the lower version. The unknown version ends with 5 rows
    // because the inserted row stays.
    const Case cases[] = {
        {"changed checksum", 2,
         "UPDATE _qelvo_migrations SET checksum = zeroblob(48) WHERE version = 2",
         "migration 2 was previously applied but has been modified", 2},
        {"shorter checksum", 4,
         "UPDATE _qelvo_migrations SET checksum = substr(checksum, 1, 47) WHERE version = 3",
         "migration 3 was previously applied but has been modified", 4},
        {"unknown version", 4,
         "INSERT INTO _qelvo_migrations (version, description, success, checksum, execution_time) "
         "VALUES (5, 'future', 1, zeroblob(48), 1)",
         "migration 5 was previously applied but is missing in the resolved migrations", 5},
        {"unfinished", 4, "UPDATE _qelvo_migrations SET success = 0 WHERE version >= 3",
         "migration 3 is partially applied; repair the database and remove its row from the "
         "_qelvo_migrations table",
         4},
    };
    for (const auto& c : cases) {
        // A new folder and file for each case, so that one altered table does not carry over into
        // the next.
        test::TempDir dir;
        Pool pool(dir.path() / "qelvo.db");
        migrate(pool, std::span(migrations()).first(c.applied_first));
        pool.acquire().execute(c.tamper);
        EXPECT_EQ(migrate_error(pool, migrations()), c.message) << c.name;
        EXPECT_EQ(pool.acquire().query("SELECT COUNT(*) FROM _qelvo_migrations").one<int64_t>(),
                  c.rows_after)
            << c.name;
    }
}

TEST(Migrations, FailingScriptLeavesNoTraceAndIsRetriedNextTime) {
    test::TempDir dir;
    Pool pool(dir.path() / "qelvo.db");
    // A copy, so that adding the broken migration leaves the list returned by migrations() alone
    // for the other tests.
    std::vector<Migration> set = migrations();
    // The first statement is valid and the second stops at the semicolon after the open
    // parenthesis. Without a rollback, half_done would therefore remain behind.
    const std::string_view broken = "CREATE TABLE half_done (x INTEGER);\nCREATE TABLE broken (;";
    set.push_back({5, "broken", broken, sha384(broken)});
    // The first pass applies 1 to 4 and fails on 5; the second finds those four recorded and fails
    // on 5 again. The message must be the same both times: a leftover unfinished row would be
    // reported as partially applied, and a leftover half_done table would make its CREATE TABLE
    // fail first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(migrate_error(pool, set),
                  "while executing migration 5: (code: 1) near \";\": syntax error");
        auto c = pool.acquire();
        // The four good migrations stay committed although the run as a whole failed; the failing
        // one adds no row.
        EXPECT_EQ(c.query("SELECT COUNT(*) FROM _qelvo_migrations").one<int64_t>(), 4);
        EXPECT_EQ(
            c.query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'half_done'").one<int64_t>(),
            0);
    }
}

TEST(Migrations, UnopenableFileIsABookkeepingFailure) {
    test::TempDir dir;
    // SQLite creates a missing file but not a missing folder. Constructing the pool must not throw
    // here, since it happens outside migrate_error; the failure appears when migrate needs a
    // connection. No script is running yet, so the message carries no version number.
    Pool pool(dir.path() / "no-such-folder" / "qelvo.db");
    EXPECT_EQ(migrate_error(pool, migrations()),
              "while executing migrations: (code: 14) unable to open database file");
}

// --- the schema ------------------------------------------------------------------

class Schema : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test and calls this after the members exist,
    // so no test sees rows left by another.
    void SetUp() override { migrate(pool_); }
    // Must stay declared before pool_: members are built in this order and destroyed in reverse,
    // so the path exists when the pool is built and the pool goes before the folder.
    test::TempDir dir_;
    Pool pool_{dir_.path() / "qelvo.db"};
};

TEST_F(Schema, TablesColumnsIndexesAndReferencesAreExact) {
    // SQLite reports a default as SQL text, so this is compared letter by letter; another spelling
    // of the same expression would fail.
    const std::string now = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
    // name|type|notnull|default|pk, in column order.
    const std::map<std::string, std::string> tables = {
        {"styles",
         "id|TEXT|0||1 name|TEXT|1||0 prompt|TEXT|1||0 preview_storage_key|TEXT|1||0 "
         "type|TEXT|1|'custom'|0 created_at|TEXT|1|" +
             now + "|0 updated_at|TEXT|1|" + now + "|0"},
        {"projects",
         "id|TEXT|0||1 name|TEXT|1||0 script|TEXT|1|''|0 status|TEXT|1|'draft'|0 "
         "style_id|TEXT|0|NULL|0 aspect_ratio|TEXT|1|'1:1'|0 created_at|TEXT|1|" +
             now + "|0 updated_at|TEXT|1|" + now +
             "|0 type|TEXT|1|'comic'|0 tts_speaker|TEXT|0|NULL|0 "
             "tts_speech_rate|INTEGER|1|0|0"},
        {"shots",
         "id|TEXT|0||1 project_id|TEXT|1||0 index|INTEGER|1||0 content|TEXT|1|''|0 "
         "prompt|TEXT|0||0 style_hint|TEXT|0||0 style_id|TEXT|0||0 "
         "status|TEXT|1|'pending'|0 selected_image_id|TEXT|0||0 video_clip_id|TEXT|0||0 "
         "created_at|TEXT|1|" +
             now + "|0 updated_at|TEXT|1|" + now +
             "|0 start_ms|INTEGER|1|0|0 end_ms|INTEGER|1|0|0"},
        {"shot_images",
         "id|TEXT|0||1 shot_id|TEXT|1||0 storage_key|TEXT|1||0 prompt|TEXT|0||0 "
         "params|TEXT|0||0 is_selected|INTEGER|1|0|0 created_at|TEXT|1|" +
             now + "|0"},
        {"shot_characters", "shot_id|TEXT|1||1 character_id|TEXT|1||2"},
        {"characters",
         "id|TEXT|0||1 name|TEXT|1||0 age|TEXT|0||0 gender|TEXT|0||0 "
         "appearance|TEXT|1||0 style_id|TEXT|0||0 created_at|TEXT|1|" +
             now + "|0 updated_at|TEXT|1|" + now + "|0"},
        {"character_images",
         "id|TEXT|0||1 character_id|TEXT|1||0 storage_key|TEXT|1||0 "
         "prompt|TEXT|0||0 params|TEXT|0||0 is_primary|INTEGER|1|0|0 "
         "created_at|TEXT|1|" +
             now + "|0"},
        {"audio_tracks",
         "id|TEXT|0||1 project_id|TEXT|1||0 index|INTEGER|1||0 text|TEXT|1||0 "
         "storage_key|TEXT|1||0 duration|REAL|1|0|0 original_duration|REAL|1|0|0 "
         "subtitle|TEXT|0||0 speaker|TEXT|0||0 speech_rate|INTEGER|1|0|0 "
         "created_at|TEXT|1|" +
             now + "|0"},
        {"video_clips",
         "id|TEXT|0||1 project_id|TEXT|1||0 storage_key|TEXT|1||0 "
         "duration|REAL|1|0|0 format|TEXT|1|'mp4'|0 params|TEXT|0||0 "
         "created_at|TEXT|1|" +
             now + "|0"},
    };
    auto c = pool_.acquire();
    std::map<std::string, std::string> actual;
    // Creates an empty entry per table, which the next loop fills with its columns. An extra or
    // missing table changes the set of keys and so fails the map comparison.
    c.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name != '_qelvo_migrations'")
        .each([&](const Row& r) { actual[r.text("name")]; });
    // Plain names, not a structured binding: clang 14 (the sanitizer build)
    // cannot capture a binding in a lambda.
    for (auto& entry : actual) {
        std::string& columns = entry.second;
        c.query(
             "SELECT name || '|' || type || '|' || \"notnull\" || '|' || "
             "ifnull(dflt_value, '') || '|' || pk FROM pragma_table_info(?)",
             entry.first)
            .each([&](const Row& r) { columns += (columns.empty() ? "" : " ") + r.text_at(0); });
    }
    EXPECT_EQ(actual, tables);

    std::vector<std::string> indexes;
    // Indexes that SQLite adds for primary keys have no SQL text, so the filter leaves those
    // created by the scripts.
    c.query(
         "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS "
         "NOT NULL ORDER BY name")
        .each([&](const Row& r) { indexes.push_back(r.text_at(0)); });
    EXPECT_EQ(indexes, (std::vector<std::string>{
                           "ix_audio_tracks_project_id audio_tracks",
                           "ix_character_images_character_id character_images",
                           "ix_shot_images_shot_id shot_images",
                           "ix_shots_project_id shots",
                           "ix_video_clips_project_id video_clips",
                       }));
    // The schema has no views, triggers, UNIQUE or CHECK clauses. GLOB is case sensitive, so the
    // two patterns look for the upper-case keywords.
    EXPECT_EQ(c.query("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('view', 'trigger') OR "
                      "sql GLOB '*UNIQUE*' OR sql GLOB '*CHECK*'")
                  .one<int64_t>(),
              0);

    std::vector<std::string> references;
    c.query(
         "SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" || "
         "' ' || f.on_delete || '/' || f.on_update FROM sqlite_master m, "
         "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY 1")
        .each([&](const Row& r) { references.push_back(r.text_at(0)); });
    // shots and shot_images refer to each other: an image goes with its shot, while a shot merely
    // loses its selection with the image. shots.video_clip_id has no entry, so it is a plain
    // column and deleting a clip does not change it.
    EXPECT_EQ(references, (std::vector<std::string>{
                              "audio_tracks.project_id -> projects.id CASCADE/NO ACTION",
                              "character_images.character_id -> characters.id CASCADE/NO ACTION",
                              "characters.style_id -> styles.id SET NULL/NO ACTION",
                              "projects.style_id -> styles.id SET NULL/NO ACTION",
                              "shot_characters.character_id -> characters.id CASCADE/NO ACTION",
                              "shot_characters.shot_id -> shots.id CASCADE/NO ACTION",
                              "shot_images.shot_id -> shots.id CASCADE/NO ACTION",
                              "shots.project_id -> projects.id CASCADE/NO ACTION",
                              "shots.selected_image_id -> shot_images.id SET NULL/NO ACTION",
                              "shots.style_id -> styles.id SET NULL/NO ACTION",
                              "video_clips.project_id -> projects.id CASCADE/NO ACTION",
                          }));
}

TEST_F(Schema, ColumnDefaultsFillMinimalRows) {
    auto c = pool_.acquire();
    c.execute("INSERT INTO projects (id, name) VALUES ('p', 'P')");
    c.execute("INSERT INTO shots (id, project_id, \"index\") VALUES ('s', 'p', 0)");
    const auto p = c.query("SELECT * FROM projects").one<Project>();
    EXPECT_EQ(p.script, "");
    EXPECT_EQ(p.status, "draft");
    EXPECT_EQ(p.style_id, std::nullopt);
    EXPECT_EQ(p.aspect_ratio, "1:1");
    EXPECT_EQ(p.type, "comic");
    EXPECT_EQ(p.tts_speaker, std::nullopt);
    EXPECT_EQ(p.tts_speech_rate, 0);
    // For example 2024-01-02T03:04:05Z. regex_match demands that the whole text fits, so fractions
    // of a second or another zone suffix would fail.
    const std::regex stamp("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
    EXPECT_TRUE(std::regex_match(p.created_at, stamp)) << p.created_at;
    EXPECT_TRUE(std::regex_match(p.updated_at, stamp)) << p.updated_at;
    const auto s = c.query("SELECT * FROM shots").one<Shot>();
    EXPECT_EQ(s.content, "");
    EXPECT_EQ(s.status, "pending");
    EXPECT_EQ(s.start_ms, 0);
    EXPECT_EQ(s.end_ms, 0);
}

TEST_F(Schema, ReferencesAreEnforcedAndDeletesFollowThemOnEveryConnection) {
    {
        // The block ends this handle before five more are acquired; if it were still held, the
        // pool would have to open a sixth connection and the total below would differ.
        auto c = pool_.acquire();
        // Project p is the one to be deleted, q the one that stays. Selections are set by UPDATE
        // at the end because a shot must exist before its images, and an image before it can be
        // selected. s3 gets two images so that one remains after the selected one is deleted.
        c.exec_script(R"(
            INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES ('st', 'S', 'p', 'k');
            INSERT INTO projects (id, name, style_id) VALUES ('p', 'P', 'st'), ('q', 'Q', NULL);
            INSERT INTO characters (id, name, appearance, style_id) VALUES ('ch', 'C', 'a', 'st');
            INSERT INTO character_images (id, character_id, storage_key) VALUES ('ci', 'ch', 'k');
            INSERT INTO shots (id, project_id, "index", style_id) VALUES
                ('s1', 'p', 0, 'st'), ('s2', 'p', 1, NULL), ('s3', 'q', 0, NULL);
            INSERT INTO shot_images (id, shot_id, storage_key) VALUES
                ('i1', 's1', 'k'), ('i2', 's2', 'k'), ('i3', 's3', 'k'), ('i4', 's3', 'k');
            UPDATE shots SET selected_image_id = 'i1' WHERE id = 's1';
            UPDATE shots SET selected_image_id = 'i3' WHERE id = 's3';
            INSERT INTO shot_characters VALUES ('s1', 'ch'), ('s3', 'ch');
            INSERT INTO audio_tracks (id, project_id, "index", text, storage_key) VALUES ('a', 'p', 0, 't', 'k');
            INSERT INTO video_clips (id, project_id, storage_key) VALUES ('v', 'p', 'k');
        )");
    }
    auto count = [&](Conn& c, const char* table) {
        return c.query(std::string("SELECT COUNT(*) FROM ") + table).one<int64_t>();
    };
    // Five connections at once: the last one opened must enforce references too.
    std::vector<Conn> held;
    // SQLite switches foreign key enforcement on per connection, not per file, so a check on a
    // single connection would not show whether the pool sets up the later ones.
    for (int i = 0; i < 5; ++i) held.push_back(pool_.acquire());
    // Taken after the last push_back, since growth of the vector would leave an earlier reference
    // dangling.
    Conn& c = held.back();
    // Migrating and filling the tables used one connection, which is handed out again here; four
    // more make 5.
    EXPECT_EQ(pool_.stats().opened_total, 5u);

    // Extended result codes carry the kind of constraint in the higher bits: 787 is 19 + 3 * 256
    // for a foreign key, and 1555 further down is 19 + 6 * 256 for a primary key.
    const std::string fk = "(code: 787) FOREIGN KEY constraint failed";
    auto error_of = [&](const char* sql) {
        try {
            c.execute(sql);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(error_of("INSERT INTO shots (id, project_id, \"index\") VALUES ('x', 'nope', 0)"),
              fk);
    EXPECT_EQ(error_of("INSERT INTO shot_characters VALUES ('s2', 'nobody')"), fk);
    EXPECT_EQ(error_of("INSERT INTO shot_characters VALUES ('s1', 'ch')"),
              "(code: 1555) UNIQUE constraint failed: shot_characters.shot_id, "
              "shot_characters.character_id");

    // Project p goes with its shots, their images and links, tracks and clips.
    c.execute("DELETE FROM projects WHERE id = 'p'");
    // Joining the ids into one value checks the count and the identity of the survivors at once:
    // s1 and s2 are gone, s3 of project q remains.
    EXPECT_EQ(c.query("SELECT group_concat(id) FROM shots").one<std::string>(), "s3");
    EXPECT_EQ(c.query("SELECT group_concat(id) FROM shot_images ORDER BY id").one<std::string>(),
              "i3,i4");
    EXPECT_EQ(c.query("SELECT group_concat(shot_id) FROM shot_characters").one<std::string>(),
              "s3");
    EXPECT_EQ(count(c, "audio_tracks"), 0);
    EXPECT_EQ(count(c, "video_clips"), 0);
    // Styles and characters do not belong to a project, so they outlive p although p and its shot
    // used them.
    EXPECT_EQ(count(c, "styles"), 1);
    EXPECT_EQ(count(c, "characters"), 1);

    // The selected image goes: the shot stays without a selection.
    c.execute("DELETE FROM shot_images WHERE id = 'i3'");
    EXPECT_TRUE(c.query("SELECT * FROM shots WHERE id = 's3'").one<Shot>().selected_image_id ==
                std::nullopt);

    // A style goes: its users keep their rows with no style.
    c.execute("DELETE FROM styles WHERE id = 'st'");
    // The character is the last user of the style at this point: project p and shot s1 went
    // earlier, and q and s3 had none.
    EXPECT_EQ(c.query("SELECT * FROM characters").one<Character>().style_id, std::nullopt);

    // A character goes with its portraits and links; shots stay.
    c.execute("DELETE FROM characters WHERE id = 'ch'");
    EXPECT_EQ(count(c, "character_images"), 0);
    EXPECT_EQ(count(c, "shot_characters"), 0);
    EXPECT_EQ(count(c, "shots"), 1);

    // A shot goes with all its images.
    c.execute("DELETE FROM shots WHERE id = 's3'");
    // i4 was the last image and was not selected, so this shows that the cascade follows shot_id
    // and not the selection.
    EXPECT_EQ(count(c, "shot_images"), 0);
}

// --- row models --------------------------------------------------------------------

TEST_F(Schema, RowModelsReadEveryColumnByName) {
    auto c = pool_.acquire();
    // Most inserts name no columns and so depend on the exact column order. Values are picked to
    // show conversions: 2 as a flag, an integer 2 in a REAL column, JSON keys out of order, and
    // NULL in optional columns.
    c.exec_script(R"(
        INSERT INTO styles VALUES ('st', 'S', 'pr', 'k.webp', 'system', 't1', 't2');
        INSERT INTO projects (id, name, script, status, style_id, aspect_ratio, created_at,
            updated_at, type, tts_speaker, tts_speech_rate)
            VALUES ('p', 'P', 'sc', 'draft', 'st', '16:9', 't1', 't2', 'video', 'spk', -50);
        INSERT INTO shots VALUES ('s', 'p', 3, 'c', 'pr', 'hint', 'st', 'generated', NULL, NULL,
            't1', 't2', 1000, 2500);
        INSERT INTO shot_images VALUES ('i', 's', 'k.png', NULL, NULL, 2, 't1');
        INSERT INTO characters VALUES ('ch', 'C', NULL, 'f', 'app', NULL, 't1', 't2');
        INSERT INTO character_images VALUES ('ci', 'ch', 'k.png', 'pr', '{"b":1,"a":2}', 0, 't1');
        INSERT INTO audio_tracks VALUES ('a', 'p', 0, 'text', 'k.mp3', 1.5, 2,
            '{"text":"t","sentences":[{"text":"t","start_ms":0,"end_ms":1500}]}', NULL, 10, 't1');
        INSERT INTO video_clips VALUES ('v', 'p', 'k.mp4', 12.5, 'mp4', '{"fps":25,"segments":2}', 't1');
    )");
    const auto style = c.query("SELECT * FROM styles").one<Style>();
    EXPECT_EQ(style.preview_storage_key, "k.webp");
    EXPECT_EQ(style.updated_at, "t2");
    const auto project = c.query("SELECT * FROM projects").one<Project>();
    EXPECT_EQ(project.type, "video");
    EXPECT_EQ(project.tts_speaker, "spk");
    EXPECT_EQ(project.tts_speech_rate, -50);
    const auto shot = c.query("SELECT * FROM shots").one<Shot>();
    EXPECT_EQ(shot.index, 3);
    EXPECT_EQ(shot.style_hint, "hint");
    EXPECT_EQ(shot.end_ms, 2500);
    const auto image = c.query("SELECT * FROM shot_images").one<ShotImage>();
    EXPECT_TRUE(image.is_selected);  // any value but 0
    EXPECT_EQ(image.params, std::nullopt);
    EXPECT_EQ(image.prompt, std::nullopt);
    const auto character = c.query("SELECT * FROM characters").one<Character>();
    EXPECT_EQ(character.age, std::nullopt);
    EXPECT_EQ(character.gender, "f");
    const auto portrait = c.query("SELECT * FROM character_images").one<CharacterImage>();
    EXPECT_FALSE(portrait.is_primary);
    // The stored text has b before a; the parsed object keeps its keys sorted, so the order of the
    // input is lost.
    EXPECT_EQ(portrait.params->dump(), R"({"a":2,"b":1})");

    const auto tracks = c.query("SELECT * FROM audio_tracks").all<AudioTrack>();
    ASSERT_EQ(tracks.size(), 1u);
    // Top-level keys follow a fixed order starting with id, while the nested subtitle comes out
    // sorted. The integer 2 reads back as 2.0 through the REAL column, and an empty speaker stays
    // in the output as null.
    EXPECT_EQ(dump(to_json(tracks[0])),
              R"({"id":"a","project_id":"p","index":0,"text":"text","storage_key":"k.mp3",)"
              R"("duration":1.5,"original_duration":2.0,"subtitle":{"sentences":[{"end_ms":1500,)"
              R"("start_ms":0,"text":"t"}],"text":"t"},"speaker":null,"speech_rate":10,)"
              R"("created_at":"t1"})");
    const auto clip = c.query("SELECT * FROM video_clips").one<VideoClip>();
    EXPECT_EQ(dump(to_json(clip)),
              R"({"id":"v","project_id":"p","storage_key":"k.mp4","duration":12.5,"format":"mp4",)"
              R"("params":{"fps":25,"segments":2},"created_at":"t1"})");

    // JSON cannot express NaN, so the duration becomes null; an absent params also gives null and
    // keeps its key.
    VideoClip odd = clip;
    odd.duration = std::nan("");
    odd.params.reset();
    EXPECT_EQ(dump(to_json(odd)),
              R"({"id":"v","project_id":"p","storage_key":"k.mp4","duration":null,"format":"mp4",)"
              R"("params":null,"created_at":"t1"})");
}

TEST_F(Schema, RowsThatDoNotFitTheirModelFailTheRead) {
    auto c = pool_.acquire();
    // SQLite accepts these rows because column types are mere preferences: 'long' stays TEXT in a
    // REAL column, and 3000000000 fits a 64-bit INTEGER but not the model's 32-bit field. The
    // fault shows when the row is read.
    c.exec_script(R"(
        INSERT INTO projects (id, name) VALUES ('p', 'P');
        INSERT INTO shots (id, project_id, "index") VALUES ('s', 'p', 0);
        INSERT INTO shot_images (id, shot_id, storage_key, params) VALUES ('i', 's', 'k', 'not json');
        INSERT INTO audio_tracks (id, project_id, "index", text, storage_key, speech_rate)
            VALUES ('a', 'p', 0, 't', 'k', 3000000000);
        INSERT INTO video_clips (id, project_id, storage_key, duration) VALUES ('v', 'p', 'k', 'long');
    )");
    const std::string prefix = "error occurred while decoding column ";
    struct Case {
        std::function<void()> read;
        std::string message;
    };
    // The fourth query leaves columns out, and the error names style_id, the first one missing.
    // The last one adds a column x that the model does not know; its empty message means that the
    // read must succeed.
    const Case cases[] = {
        {[&] { c.query("SELECT * FROM shot_images").all<ShotImage>(); },
         prefix + "\"params\": invalid JSON"},
        {[&] { c.query("SELECT * FROM audio_tracks").all<AudioTrack>(); },
         prefix + "\"speech_rate\": value 3000000000 out of range for a 32-bit integer"},
        {[&] { c.query("SELECT * FROM video_clips").all<VideoClip>(); },
         prefix + "\"duration\": expected REAL, found TEXT"},
        {[&] { c.query("SELECT id, name, script, status FROM projects").all<Project>(); },
         "no column found for name: style_id"},
        {[&] { c.query("SELECT *, NULL AS x FROM shots").one<Shot>(); }, ""},
    };
    for (const auto& k : cases) {
        std::string got;
        try {
            k.read();
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, k.message);
    }
}

}  // namespace
}  // namespace qelvo::db
