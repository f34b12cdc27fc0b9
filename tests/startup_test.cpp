// Start-up of the real program on a data folder: what a first and a second
// start leave behind, the databases and folders that stop it, and what a
// start leaves of another studio's work in the folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include "child.h"
#include "db/migrate.h"
#include "process.h"
#include "processes.h"
#include "support.h"
#include "util/file.h"
#include "util/process_mark.h"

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

// ---- the work of a studio in another pid namespace -------------------------------

using Clock = std::chrono::steady_clock;

// The first name in the storage folder that starts with `prefix`, once one
// is there.
std::string await_name(const std::filesystem::path& storage, const std::string& prefix) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(storage, ec)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(prefix)) return name;
        }
        if (Clock::now() > give_up) {
            ADD_FAILURE() << "no " << prefix << " file appeared";
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Whether every thread of the process is stopped, once it is.
bool await_stopped(pid_t pid) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    const auto task_dir = std::filesystem::path("/proc/" + std::to_string(pid)) / "task";
    for (;;) {
        bool stopped = true;
        for (const auto& task : std::filesystem::directory_iterator(task_dir)) {
            std::ifstream in(task.path() / "stat");
            const std::string stat{std::istreambuf_iterator<char>(in), {}};
            const auto close = stat.rfind(") ");
            stopped = stopped && close != std::string::npos && close + 2 < stat.size() &&
                      stat[close + 2] == 'T';
        }
        if (stopped) return true;
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<std::string> content_of(const std::filesystem::path& path) {
    try {
        return read_file(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// Whether the file at `path` holds `content`, once it does.
bool await_content(const std::filesystem::path& path, const std::string& content) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (content_of(path) != content) {
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A studio in a pid namespace of its own shares the data folder, as one in a
// sandbox or a container does: its pid there is 1, which from here names
// another process, started at another time. A studio started here meanwhile
// leaves it the upload it is receiving and the file it has noted, and both
// are stored.
TEST(Startup, AStartLeavesTheWorkOfAStudioInAnotherPidNamespace) {
    // As root, or else in a user namespace of its own where they are allowed.
    std::vector<std::string> unshare;
    std::string why_not;
    for (const bool as_user : {false, true}) {
        std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--mount-proc"};
        if (as_user) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
        std::vector<std::string> probe = argv;
        probe.push_back("true");
        const auto can = run_process(probe);
        if (can.started && can.exit_code == 0) {
            unshare = argv;
            break;
        }
        why_not += (can.started ? can.stderr_text : can.start_error + "\n");
    }
    if (unshare.empty())
        GTEST_SKIP() << "no pid namespace can be made here (unshare needs root or user "
                        "namespaces): "
                     << why_not;

    test::TempDir dir;
    const auto data = dir.path();
    const auto storage = data / "storage";
    const std::string token = "namespace-token";
    std::vector<std::string> serve = unshare;
    serve.insert(serve.end(), {"--kill-child", QELVO_BINARY, "serve", "--data-dir", data.string(),
                               "--port", "0", "--token", token});
    test::Child outer(serve);
    // What the sender thread below uses outlives it; it is joined once the
    // studio is gone.
    std::string slow_request;
    std::atomic<bool> hurry = false;
    int slow = -1;
    std::jthread sender;
    // Ends the studio by its pid (SIGTERM, which it waits for; SIGKILL when
    // it does not end), and with it its parent, whatever happens below.
    struct Ender {
        test::Child& outer;
        pid_t studio = -1;
        ~Ender() {
            if (studio <= 0) {
                ::kill(outer.pid(), SIGKILL);  // and the studio with it
            } else {
                ::kill(studio, SIGCONT);
                ::kill(studio, SIGTERM);
                const auto give_up = Clock::now() + std::chrono::seconds(60);
                while (!test::process_gone(studio)) {
                    if (Clock::now() > give_up) {
                        ::kill(studio, SIGKILL);
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            outer.wait();
        }
    } ender{outer};
    const std::string marker = "http://127.0.0.1:";
    const auto at = outer.first_line().find(marker);
    ASSERT_NE(at, std::string::npos) << outer.first_line();
    const int port = std::stoi(outer.first_line().substr(at + marker.size()));
    const auto studios = test::children_named(outer.pid(), "qelvo");
    ASSERT_EQ(studios.size(), 1u);
    ender.studio = studios[0];

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    auto call = [&](const std::string& command, const json& args) {
        auto res = client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token}},
                               args.dump(), "application/json");
        if (!res || res->status != 200) {
            ADD_FAILURE() << command << " -> " << (res ? res->body : "no answer");
            return json();
        }
        return json::parse(res->body);
    };
    const json project = call("create_project", {{"body", {{"name", "沙箱"}}}});
    const std::string shot =
        call("add_shot", {{"projectId", project["id"]}, {"body", json::object()}})["id"];
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";

    // An upload that arrives slowly, as a file part, to its spool file.
    std::string picture(8 << 20, '\0');
    std::mt19937 gen(29);
    for (auto& c : picture) c = static_cast<char>(gen());
    const std::string boundary = "namespace-boundary";
    const std::string body =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"args\"\r\nContent-Type: "
        "application/json\r\n\r\n" +
        json({{"shotId", shot}, {"filename", "b.png"}}).dump() + "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"bytes\"; filename=\"b.png\"\r\n"
        "Content-Type: image/png\r\n\r\n" +
        picture + "\r\n--" + boundary + "--\r\n";
    slow_request = "POST /ipc/upload_shot_image HTTP/1.1\r\n" + host + bearer +
                   "Content-Type: multipart/form-data; boundary=" + boundary +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    slow = test::connect_loopback(port, 120);
    ASSERT_GE(slow, 0);
    sender = std::jthread([&] {
        // Paced, not waited on: a piece every few milliseconds until the
        // test lets the rest go at once.
        for (size_t sent = 0; sent < slow_request.size();) {
            const size_t piece = hurry ? slow_request.size() - sent
                                       : std::min<size_t>(1024, slow_request.size() - sent);
            const ssize_t n = ::send(slow, slow_request.data() + sent, piece, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
            if (!hurry) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string spool = await_name(storage, ".upload-");
    ASSERT_FALSE(spool.empty());
    // Its mark, by itself, names a process that has ended.
    std::string_view marked = std::string_view(spool).substr(std::string_view(".upload-").size());
    const auto mark = take_process_mark(marked);
    ASSERT_TRUE(mark.has_value()) << spool;
    EXPECT_EQ(mark->pid, 1) << spool;
    EXPECT_TRUE(process_ended(*mark)) << spool;

    // An upload whose file is stored and noted, its row held back by the
    // write lock taken here. The studio is stopped while it waits, so that
    // the start below has the database to itself.
    db::Pool pool(data / "qelvo.db");
    std::optional<db::Conn> writer(pool.acquire());
    writer->exec_script("BEGIN IMMEDIATE");
    const std::string small = "\x89PNG small picture";
    json small_bytes = json::array();
    for (const char c : small) small_bytes.push_back(static_cast<uint8_t>(c));
    const std::string small_args =
        json({{"shotId", shot}, {"filename", "a.png"}, {"bytes", small_bytes}}).dump();
    const int quick = test::connect_loopback(port, 120);
    ASSERT_GE(quick, 0);
    const std::string quick_request =
        "POST /ipc/upload_shot_image HTTP/1.1\r\n" + host + bearer +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(small_args.size()) +
        "\r\n\r\n" + small_args;
    ASSERT_EQ(::send(quick, quick_request.data(), quick_request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(quick_request.size()));
    const std::string note = await_name(storage, ".intent-");
    ASSERT_FALSE(note.empty());
    std::string_view noted = std::string_view(note).substr(std::string_view(".intent-").size());
    ASSERT_TRUE(take_process_mark(noted).has_value()) << note;
    const std::string key(noted);
    // The note comes before the file: the studio is stopped only once the
    // file is whole, its row all that is left.
    ASSERT_TRUE(await_content(storage / key, small)) << key;
    ASSERT_EQ(::kill(ender.studio, SIGSTOP), 0);
    ASSERT_TRUE(await_stopped(ender.studio));
    writer->exec_script("ROLLBACK");
    writer.reset();

    // Another studio starts on the folder, outside the namespace.
    auto other = run_process({QELVO_BINARY, "invoke", "ping_db", "--data-dir", data.string()},
                             {.capture_stderr = true, .capture_stdout = true});
    EXPECT_EQ(other.exit_code, 0) << other.stderr_text;
    EXPECT_EQ(other.stdout_text, "1\n");
    EXPECT_TRUE(std::filesystem::exists(storage / spool)) << "the upload's spool";
    EXPECT_TRUE(std::filesystem::exists(storage / note)) << "the note";
    EXPECT_TRUE(std::filesystem::exists(storage / key)) << "the noted file";

    ASSERT_EQ(::kill(ender.studio, SIGCONT), 0);
    hurry = true;
    sender.join();
    const auto quick_reply = test::read_reply(quick);
    const auto slow_reply = test::read_reply(slow);
    ::close(quick);
    ::close(slow);
    ASSERT_TRUE(quick_reply.head.starts_with("HTTP/1.1 200"))
        << quick_reply.head << quick_reply.body;
    EXPECT_EQ(json::parse(quick_reply.body)["storage_key"], key);
    EXPECT_EQ(content_of(storage / key), small);
    ASSERT_TRUE(slow_reply.head.starts_with("HTTP/1.1 200")) << slow_reply.head << slow_reply.body;
    const std::string slow_key = json::parse(slow_reply.body)["storage_key"];
    EXPECT_TRUE(content_of(storage / slow_key) == picture) << "the slow upload's file";

    // With nothing at work, the studio leaves no spool, note or lock.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        bool busy = false;
        for (const auto& e : std::filesystem::directory_iterator(storage)) {
            const std::string name = e.path().filename().string();
            busy = busy || name.starts_with(".upload-") || name.starts_with(".intent-") ||
                   name.starts_with(".writer-");
        }
        if (!busy) break;
        if (Clock::now() > give_up) {
            ADD_FAILURE() << "work files stay in the storage folder";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace
}  // namespace qelvo
