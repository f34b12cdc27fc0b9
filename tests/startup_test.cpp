// Start-up of the real program on a data folder: what a first and a second
// start leave behind, and the databases and folders that stop it.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "process.h"
#include "support.h"

namespace qelvo {
namespace {

ProcessResult run_qelvo(std::vector<std::string> args, const std::filesystem::path& data_dir) {
    args.insert(args.begin(), QELVO_BINARY);
    args.insert(args.end(), {"--data-dir", data_dir.string()});
    return run_process(args, {.capture_stderr = true, .capture_stdout = true});
}

// What start-up leaves in a data folder, as text.
std::string state_of(const std::filesystem::path& data_dir) {
    std::string out;
    db::Pool pool(data_dir / "qelvo.db");
    auto c = pool.acquire();
    c.query(
         "SELECT version || '|' || description || '|' || installed_on || '|' || success || "
         "'|' || length(checksum) || '|' || (execution_time >= 0) FROM _qelvo_migrations "
         "ORDER BY version")
        .each([&](const db::Row& r) { out += r.text_at(0) + "\n"; });
    c.query("SELECT type || ' ' || name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name")
        .each([&](const db::Row& r) { out += r.text_at(0) + "\n"; });
    c.query(
         "SELECT id || '|' || name || '|' || type || '|' || preview_storage_key || '|' || "
         "created_at FROM styles ORDER BY rowid")
        .each([&](const db::Row& r) { out += r.text_at(0) + "\n"; });
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(data_dir / "storage"))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out += f + "\n";
    return out;
}

TEST(Startup, FirstStartBuildsEverythingAndASecondChangesNothing) {
    test::TempDir dir;
    const auto data = dir.path() / "nested" / "data";
    auto first = run_qelvo({"invoke", "ping_db"}, data);
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_EQ(first.stdout_text, "1\n");
    EXPECT_EQ(first.stderr_text, "");  // the seed's log record goes nowhere

    const auto after_first = state_of(data);
    size_t lines = std::count(after_first.begin(), after_first.end(), '\n');
    // 4 bookkeeping rows, 10 tables, 5 indexes, 8 styles, 8 previews.
    EXPECT_EQ(lines, 4u + 10u + 5u + 8u + 8u) << after_first;
    EXPECT_NE(after_first.find("1|init|"), std::string::npos);
    EXPECT_NE(after_first.find("4|tts per project|"), std::string::npos);
    EXPECT_NE(after_first.find("|48|1\n"), std::string::npos);

    auto second = run_qelvo({"invoke", "ping_db"}, data);
    ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
    EXPECT_EQ(state_of(data), after_first);
}

TEST(Startup, UntrustedDatabasesAndUnwritableStorageStopTheProgram) {
    struct Case {
        const char* name;
        size_t migrations_before;  // applied before the program starts
        const char* tamper;
        bool storage_is_a_file;
        const char* message;
    };
    const Case cases[] = {
        {"changed checksum", 4,
         "UPDATE _qelvo_migrations SET checksum = zeroblob(48) WHERE version = 2", false,
         "migration 2 was previously applied but has been modified"},
        {"changed checksum, later versions missing", 2,
         "UPDATE _qelvo_migrations SET checksum = zeroblob(48) WHERE version = 2", false,
         "migration 2 was previously applied but has been modified"},
        {"version 5", 4,
         "INSERT INTO _qelvo_migrations (version, description, success, checksum, "
         "execution_time) VALUES (5, 'x', 1, zeroblob(48), 1)",
         false, "migration 5 was previously applied but is missing in the resolved migrations"},
        {"unfinished", 4, "UPDATE _qelvo_migrations SET success = 0 WHERE version = 4", false,
         "migration 4 is partially applied"},
        {"storage file, new database", 0, nullptr, true, "写入 storage 文件失败: "},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        if (c.migrations_before) {
            db::Pool pool(dir.path() / "qelvo.db");
            db::migrate(pool, std::span(db::migrations()).first(c.migrations_before));
            pool.acquire().execute(c.tamper);
        }
        if (c.storage_is_a_file) std::ofstream(dir.path() / "storage") << "not a folder";

        auto r = run_qelvo({"serve", "--port", "0"}, dir.path());
        ASSERT_TRUE(r.started) << r.start_error;
        EXPECT_NE(r.exit_code, 0) << c.name;
        EXPECT_EQ(r.stdout_text, "") << c.name;  // no READY line
        EXPECT_NE(r.stderr_text.find(c.message), std::string::npos)
            << c.name << ": " << r.stderr_text;
        if (c.storage_is_a_file) {
            db::Pool pool(dir.path() / "qelvo.db");
            EXPECT_EQ(pool.acquire().query("SELECT COUNT(*) FROM styles").one<int64_t>(), 0);
        }
    }
}

TEST(Startup, StorageFileOnASeededDatabaseStillStarts) {
    test::TempDir dir;
    ASSERT_EQ(run_qelvo({"invoke", "ping"}, dir.path()).exit_code, 0);
    std::filesystem::remove_all(dir.path() / "storage");
    std::ofstream(dir.path() / "storage") << "not a folder";
    auto r = run_qelvo({"invoke", "ping_db"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "1\n");
}

TEST(Startup, DatabasePathMustBeUtf8) {
    test::TempDir dir;
    auto r = run_qelvo({"serve", "--port", "0"}, dir.path() / "bad\xff-name");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "db 路径必须是 utf-8\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad\xff-name" / "qelvo.db"));
}

}  // namespace
}  // namespace qelvo
