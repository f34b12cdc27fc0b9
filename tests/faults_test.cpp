// Faults under races, a killed server and odd inputs: calls made at once,
// a server killed with SIGKILL, and one stopped with SIGTERM, in the middle
// of a composition or of uploads and started again on the same folder, and
// odd and extreme image sizes through the composition and the comic strip.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/pool.h"
#include "fakes/fake_services.h"
#include "job_support.h"
#include "process.h"
#include "processes.h"
#include "services/imaging.h"
#include "services/storage.h"
#include "support.h"
#include "util/ids.h"
#include "util/keyed_lock.h"

extern char** environ;

namespace qelvo {
namespace {

namespace fs = std::filesystem;
using fakes::FakeServices;
using fakes::Route;

std::vector<uint8_t> png_array(uint32_t w, uint32_t h, std::vector<uint8_t> colour) {
    const std::string png = imaging::encode_png(imaging::solid(w, h, std::move(colour)));
    return {png.begin(), png.end()};
}

// ---- races ---------------------------------------------------------------------

TEST(Races, TenShotsAddedAtOnceGetTenDistinctIndexes) {
    test::Studio studio;
    const std::string p = studio.ok("create_project", {{"body", {{"name", "并发"}}}})["id"];
    studio.ok("add_shot", {{"projectId", p}, {"body", {{"content", "已有"}}}});
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            studio.ok("add_shot",
                      {{"projectId", p}, {"body", {{"content", "第" + std::to_string(i) + "镜"}}}});
        });
    for (auto& t : threads) t.join();
    std::vector<int> indexes;
    for (const auto& s : studio.ok("list_shots", {{"projectId", p}})) indexes.push_back(s["index"]);
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(Races, TwoNarrationsOfOneProjectTakeTurnsAndNeverDoubleTheTracks) {
    FakeServices fake;
    fake.use_for_studio();
    // A slow speech service keeps the first narration busy while the second
    // one starts.
    fake.respond_with(Route::Tts, [](const fakes::RecordedRequest& r) {
        auto answer = FakeServices::default_tts_reply(r.json_body()["text_prompt"]);
        answer.delay = std::chrono::milliseconds(200);
        return answer;
    });
    test::Studio studio;
    std::string script;
    for (int i = 0; i < 250; ++i) script += "甲";
    script += "。";
    for (int i = 0; i < 60; ++i) script += "乙";
    script += "。";  // two blocks
    const std::string p = test::make_project(studio, "video", script);

    const json args = {{"projectId", p}, {"body", json::object()}, {"apiKey", "speech-key"}};
    const json first = studio.ok("generate_audio", args);
    const json second = studio.ok("generate_audio", args);
    std::vector<json> jobs = {test::wait_job(studio, first["id"]),
                              test::wait_job(studio, second["id"])};
    for (const auto& job : jobs) {
        EXPECT_EQ(job["status"], "done") << job.dump();
        EXPECT_EQ(job["done"], 2);
    }
    EXPECT_EQ(fake.count(Route::Tts), 4u);

    // The project holds the two tracks of whichever narration ran last, and
    // the other's files are gone with its tracks.
    std::set<std::string> track_ids;
    std::vector<int64_t> indexes;
    std::set<std::string> keys;
    test::pool_of(studio)
        .acquire()
        .query(
            "SELECT id, \"index\", storage_key FROM audio_tracks WHERE project_id = ? "
            "ORDER BY \"index\"",
            p)
        .each([&](const db::Row& r) {
            track_ids.insert(r.text("id"));
            indexes.push_back(r.i64("index"));
            keys.insert(r.text("storage_key"));
        });
    EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1}));
    auto ids_of = [](const json& job) {
        std::set<std::string> ids;
        for (const auto& [key, _] : job["results"].items()) ids.insert(key);
        return ids;
    };
    EXPECT_TRUE(track_ids == ids_of(jobs[0]) || track_ids == ids_of(jobs[1]));
    std::set<std::string> stored;
    for (const auto& e : fs::directory_iterator(studio.storage()))
        if (e.path().extension() == ".mp3") stored.insert(e.path().filename().string());
    EXPECT_EQ(stored, keys);
}

// A video project narrated in two blocks by the fake speech service.
std::string narrated_project(const test::Studio& studio) {
    std::string script;
    for (int i = 0; i < 250; ++i) script += "甲";
    script += "。";
    for (int i = 0; i < 60; ++i) script += "乙";
    script += "。";
    const std::string p = test::make_project(studio, "video", script);
    EXPECT_EQ(test::wait_job(
                  studio, studio.ok("generate_audio", {{"projectId", p},
                                                       {"body", json::object()},
                                                       {"apiKey", "speech-key"}})["id"])["status"],
              "done");
    return p;
}

// An answer the test holds back until it lets it go (or a minute passes,
// so that a failed test never holds the fake).
class Held {
public:
    void wait() const { going_.wait_for(std::chrono::minutes(1)); }
    void let_go() { go_.set_value(); }

private:
    std::promise<void> go_;
    std::shared_future<void> going_ = go_.get_future().share();
};

// Starts another narration of `p` and returns its job once it is halfway:
// its first track written, the second block's speech held back by the
// service until `held` lets it go.
std::string narrate_again_until_halfway(FakeServices& fake, const test::Studio& studio,
                                        const std::string& p, std::shared_ptr<Held> held) {
    fake.respond_with(Route::Tts, [held](const fakes::RecordedRequest& r) {
        const std::string text = r.json_body()["text_prompt"];
        if (text.rfind("乙", 0) == 0) held->wait();
        return FakeServices::default_tts_reply(text);
    });
    const size_t before = fake.count(Route::Tts);
    const std::string job =
        studio.ok("generate_audio",
                  {{"projectId", p}, {"body", json::object()}, {"apiKey", "speech-key"}})["id"];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fake.count(Route::Tts) < before + 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fake.count(Route::Tts), before + 2);
    EXPECT_EQ(test::count_rows(studio, "SELECT count(*) FROM audio_tracks WHERE project_id = ?", p),
              1);
    return job;
}

// Lets `held` go once the job `reader` waits for the narration of `p` to
// end (it has joined the narration's lock), or has ended without waiting.
void let_go_once_waiting(const test::Studio& studio, const std::string& p,
                         const std::string& reader, Held& held) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::string status = studio.ok("get_job", {{"jobId", reader}})["status"];
        if (KeyedLock::users("narration/" + p) > 1 || status == "done" || status == "failed") break;
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the job neither waited nor ended";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    held.let_go();
}

TEST(Races, ShotsFromNarrationWaitForARunningNarrationsLastTrack) {
    FakeServices fake;
    fake.use_for_studio();
    test::Studio studio;
    const std::string p = narrated_project(studio);
    const auto held = std::make_shared<Held>();
    const std::string narration = narrate_again_until_halfway(fake, studio, p, held);

    const std::string shots_job =
        studio.ok("regenerate_shots_from_audio", {{"projectId", p}})["id"];
    let_go_once_waiting(studio, p, shots_job, *held);
    const json job = test::wait_job(studio, shots_job);
    EXPECT_EQ(job["status"], "done") << job.dump();
    EXPECT_EQ(test::wait_job(studio, narration)["status"], "done");
    // Both blocks' sentences, not only the one written when the job started.
    const json shots = studio.ok("list_shots", {{"projectId", p}});
    ASSERT_EQ(shots.size(), 2u) << shots.dump();
    EXPECT_EQ(shots[0]["content"].get<std::string>().rfind("甲", 0), 0u);
    EXPECT_EQ(shots[1]["content"].get<std::string>().rfind("乙", 0), 0u);
}

TEST(Races, ACompositionAndANarrationOfOneProjectNeverInterleave) {
    FakeServices fake;
    fake.use_for_studio();
    test::Studio studio;
    const std::string p = narrated_project(studio);
    EXPECT_EQ(test::wait_job(studio, studio.ok("regenerate_shots_from_audio",
                                               {{"projectId", p}})["id"])["status"],
              "done");
    for (const auto& shot : studio.ok("list_shots", {{"projectId", p}}))
        studio.ok("upload_shot_image", {{"shotId", shot["id"]},
                                        {"bytes", png_array(64, 48, {30, 200, 30})},
                                        {"filename", "a.png"}});

    // An FFmpeg that keeps a copy of the audio list it is given and says it
    // has started, then takes a while before it reads the files.
    test::TempDir dir;
    const fs::path kept = dir.path() / "audio.txt", started = dir.path() / "started",
                   wrapper = dir.path() / "ffmpeg";
    std::ofstream(wrapper) << "#!/bin/sh\nfor a; do case $a in */audio.txt) cp \"$a\" '"
                           << kept.string() << "';; esac; done\ntouch '" << started.string()
                           << "'\nsleep 1\nexec ffmpeg \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    test::ScopedEnv ffmpeg("QELVO_FFMPEG", wrapper.string());
    auto tracks_now = [&] {
        std::string files;
        test::pool_of(studio)
            .acquire()
            .query("SELECT storage_key FROM audio_tracks WHERE project_id = ? ORDER BY \"index\"",
                   p)
            .each([&](const db::Row& r) { files += r.text("storage_key") + " "; });
        return files;
    };
    auto listed = [&] {
        std::ifstream in(kept);
        std::string line, files;
        while (std::getline(in, line))
            if (auto slash = line.rfind('/'); slash != std::string::npos)
                files += line.substr(slash + 1, line.size() - slash - 2) + " ";
        return files;
    };
    auto compose = [&] {
        return studio.ok("compose_video", {{"projectId", p}, {"body", json::object()}})["id"]
            .get<std::string>();
    };

    // Started while a narration is halfway, the composition waits for it and
    // composes the whole new narration.
    const auto held = std::make_shared<Held>();
    std::string narration = narrate_again_until_halfway(fake, studio, p, held);
    const std::string composition = compose();
    let_go_once_waiting(studio, p, composition, *held);
    json job = test::wait_job(studio, composition);
    EXPECT_EQ(job["status"], "done") << job.dump();
    EXPECT_EQ(test::wait_job(studio, narration)["status"], "done");
    EXPECT_EQ(listed(), tracks_now());

    // A narration started while FFmpeg runs waits for it to have read the
    // tracks' files before it deletes them.
    fs::remove(started);
    const std::string composing = compose();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string composed_tracks = tracks_now();
    narration = studio.ok("generate_audio", {{"projectId", p}, {"body", json::object()}})["id"];
    job = test::wait_job(studio, composing);
    EXPECT_EQ(job["status"], "done") << job.dump();
    EXPECT_EQ(listed(), composed_tracks);
    EXPECT_EQ(test::wait_job(studio, narration)["status"], "done");
    EXPECT_NE(tracks_now(), composed_tracks);
}

// ---- a server killed in the middle of a composition --------------------------------

// `qelvo serve` on a data folder, spoken to over its loopback bridge.
class Server {
public:
    Server(const fs::path& data_dir, const std::vector<std::pair<std::string, std::string>>& env) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            const std::string name = var.substr(0, var.find('='));
            if (std::none_of(env.begin(), env.end(), [&](auto& kv) { return kv.first == name; }))
                vars.push_back(var);
        }
        for (const auto& [name, value] : env)
            if (!value.empty()) vars.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {QELVO_BINARY, "serve", "--data-dir", data_dir.string(),
                                         "--port",     "0",     "--token",    "fault-token"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // A process group of its own: whatever it starts stays in it, even
        // once orphaned.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        const int rc = posix_spawn(&pid_, QELVO_BINARY, &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn");
        // The one line of standard output: QELVO_READY http://127.0.0.1:<port>/?token=…
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const std::string marker = "http://127.0.0.1:";
        const size_t at = line.find(marker);
        if (line.rfind("QELVO_READY ", 0) != 0 || at == std::string::npos)
            throw std::runtime_error("not ready: " + line);
        port_ = std::stoi(line.substr(at + marker.size()));
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    void kill9() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // Waits up to `limit` for the server to end; its wait status, or nothing
    // when it had to be killed.
    std::optional<int> wait_for_exit(std::chrono::seconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                kill9();
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return status;
    }

    // The reply of a command that must resolve.
    json ok(const std::string& command, const json& args) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60);
        auto res = client.Post("/ipc/" + command, {{"Authorization", "Bearer fault-token"}},
                               args.dump(), "application/json");
        if (!res || res->status != 200) {
            ADD_FAILURE() << command << " -> " << (res ? res->body : "no answer");
            return nullptr;
        }
        return json::parse(res->body);
    }
    json wait_job(const std::string& id) const {
        // A bound on a hang only: a composition on a loaded two-core
        // machine takes minutes.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        for (;;) {
            json job = ok("get_job", {{"jobId", id}});
            if (job.is_null() || job["status"] == "done" || job["status"] == "failed") return job;
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "job never ended: " << job.dump();
                return job;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A video project with placeholder narration of `script` (2.4 s a
// sentence), its shots derived from it and `png` uploaded for the first
// `pictures` of them.
std::string narrated_project(const Server& server, const std::string& script, size_t pictures,
                             const std::vector<uint8_t>& png) {
    const std::string p =
        server.ok("create_project",
                  {{"body", {{"name", "断电"}, {"type", "video"}, {"script", script}}}})["id"];
    for (const char* command : {"generate_audio", "regenerate_shots_from_audio"}) {
        json args = {{"projectId", p}};
        if (std::string(command) == "generate_audio") args["body"] = json::object();
        EXPECT_EQ(server.wait_job(server.ok(command, args)["id"])["status"], "done");
    }
    const json shots = server.ok("list_shots", {{"projectId", p}});
    for (size_t i = 0; i < pictures && i < shots.size(); ++i)
        server.ok("upload_shot_image",
                  {{"shotId", shots[i]["id"]}, {"bytes", png}, {"filename", "a.png"}});
    return p;
}

// The database is whole and the project holds no clip.
void expect_consistent_without_clip(const fs::path& data, const std::string& p) {
    db::Pool pool(data / "qelvo.db");
    auto conn = pool.acquire();
    EXPECT_EQ(conn.query("PRAGMA integrity_check").one<std::string>(), "ok");
    EXPECT_TRUE(conn.query("PRAGMA foreign_key_check").all<std::string>().empty());
    EXPECT_EQ(conn.query("SELECT count(*) FROM video_clips WHERE project_id = ?", p).one<int64_t>(),
              0);
}

// Started again on the same folder, the server lists no unfinished job and
// composes the project.
void expect_composes_again(const fs::path& data, const std::string& p,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    Server again(data, env);
    EXPECT_EQ(again.ok("list_active_jobs", {{"projectId", p}}), json::array());
    const json job = again.wait_job(
        again.ok("compose_video", {{"projectId", p}, {"body", json::object()}})["id"]);
    EXPECT_EQ(job["status"], "done") << job.dump();
    const json clips = again.ok("list_video_clips", {{"projectId", p}});
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(fs::exists(data / "storage" / clips[0]["storage_key"].get<std::string>()));
}

TEST(KilledServer, ACompositionKilledMidwayLeavesAConsistentFolderThatComposesAgain) {
    test::TempDir dir;
    const fs::path data = dir.path() / "data", tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // An ffmpeg that never finishes: it notes its pid and waits.
    const fs::path pid_file = dir.path() / "ffmpeg.pid", slow = dir.path() / "slow-ffmpeg";
    std::ofstream(slow) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 120\n";
    fs::permissions(slow, fs::perms::owner_all);
    const std::vector<std::pair<std::string, std::string>> base = {
        {"TMPDIR", tmp.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qelvo-fault-bus"},
        {"QELVO_ARK_BASE_URL", "http://127.0.0.1:9/api/v3"},
        {"QELVO_TTS_BASE_URL", "http://127.0.0.1:9"},
        {"QELVO_UPDATE_URL", "http://127.0.0.1:9/api/v1/app/latest"}};
    auto with_ffmpeg = base;
    with_ffmpeg.emplace_back("QELVO_FFMPEG", slow.string());
    auto without_ffmpeg = base;
    without_ffmpeg.emplace_back("QELVO_FFMPEG", "");

    std::string p;
    {
        Server server(data, with_ffmpeg);
        p = narrated_project(server, "第一句。第二句！第三句？", 3,
                             png_array(64, 48, {200, 30, 30}));
        ASSERT_EQ(server.ok("list_shots", {{"projectId", p}}).size(), 3u);

        const json job = server.ok("compose_video", {{"projectId", p}, {"body", json::object()}});
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "ffmpeg never started";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(server.ok("get_job", {{"jobId", job["id"]}})["status"], "running");
        server.kill9();
        std::ifstream in(pid_file);
        pid_t ffmpeg_pid = 0;
        in >> ffmpeg_pid;
        if (ffmpeg_pid > 0) kill(ffmpeg_pid, SIGKILL);
    }

    expect_consistent_without_clip(data, p);
    {
        db::Pool pool(data / "qelvo.db");
        auto conn = pool.acquire();
        auto count = [&](const char* table) {
            return conn
                .query(std::string("SELECT count(*) FROM ") + table + " WHERE project_id = ?", p)
                .one<int64_t>();
        };
        EXPECT_EQ(count("shots"), 3);
        EXPECT_EQ(count("audio_tracks"), 1);
    }
    expect_composes_again(data, p, without_ffmpeg);
}

TEST(StoppedServer, SigtermDuringACompositionEndsFfmpegAndLeavesAFolderThatComposesAgain) {
    test::TempDir dir;
    const fs::path data = dir.path() / "data", tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // The real ffmpeg beside the program; while `paced` exists, told to read
    // its frames no faster than they play, so that a composition takes as
    // long as its video however fast this machine is.
    const fs::path real = fs::path(QELVO_BINARY).parent_path() / "ffmpeg";
    const fs::path paced = dir.path() / "paced", wrapper = dir.path() / "paced-ffmpeg";
    std::ofstream(wrapper) << "#!/bin/sh\n[ -e '" << paced.string() << "' ] && exec '"
                           << real.string() << "' -re \"$@\"\nexec '" << real.string()
                           << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"TMPDIR", tmp.string()},
        {"QELVO_FFMPEG", wrapper.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qelvo-fault-bus"},
        {"QELVO_ARK_BASE_URL", "http://127.0.0.1:9/api/v3"},
        {"QELVO_TTS_BASE_URL", "http://127.0.0.1:9"},
        {"QELVO_UPDATE_URL", "http://127.0.0.1:9/api/v1/app/latest"}};

    std::string p;
    {
        Server server(data, env);
        // Twenty sentences: 48 s of video, paced, still encoding when the
        // signal comes.
        std::string script;
        for (int i = 0; i < 20; ++i) script += "这是第" + std::to_string(i + 1) + "句。";
        p = narrated_project(server, script, 1, png_array(640, 360, {30, 90, 200}));
        std::ofstream(paced) << "";
        const json job = server.ok("compose_video", {{"projectId", p}, {"body", json::object()}});
        std::vector<pid_t> ffmpeg;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while ((ffmpeg = test::children_named(server.pid(), "ffmpeg")).empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "ffmpeg never started";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(server.ok("get_job", {{"jobId", job["id"]}})["status"], "running");

        const pid_t group = server.pid();
        kill(server.pid(), SIGTERM);
        // The paced encoding has most of its 48 s to go: only a stop that
        // reaches it ends the server within this bound.
        const auto status = server.wait_for_exit(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << "still running 30 s after SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_TRUE(test::process_gone(ffmpeg[0])) << "ffmpeg " << ffmpeg[0] << " left running";
        EXPECT_TRUE(test::await_group_ended(group, std::chrono::seconds(30)))
            << "a process of its group remains";
        if (!test::process_gone(ffmpeg[0])) kill(ffmpeg[0], SIGKILL);
    }
    fs::remove(paced);

    expect_consistent_without_clip(data, p);
    for (const auto& e : fs::directory_iterator(data / "storage"))
        EXPECT_NE(e.path().extension(), ".mp4") << "a stored clip without its row";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the work folder stayed behind";
    expect_composes_again(data, p, env);
}

// The environment of a server that reaches no outside service.
std::vector<std::pair<std::string, std::string>> offline_env(const fs::path& tmp) {
    return {{"TMPDIR", tmp.string()},
            {"QELVO_FFMPEG", ""},  // the real one, beside the program
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qelvo-fault-bus"},
            {"QELVO_ARK_BASE_URL", "http://127.0.0.1:9/api/v3"},
            {"QELVO_TTS_BASE_URL", "http://127.0.0.1:9"},
            {"QELVO_UPDATE_URL", "http://127.0.0.1:9/api/v1/app/latest"}};
}

// Whether `pid` is still a running (not yet ended) process named `comm`.
bool still_running(pid_t pid, const std::string& comm) {
    std::string name, stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const auto close = stat.rfind(')');
    if (name != comm || close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

TEST(KilledServer, FfmpegDiesWithTheServerAndItsWorkFolderStays) {
    test::TempDir dir;
    const fs::path data = dir.path() / "data", tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // The real ffmpeg beside the program, told to read its frames no faster
    // than they play: the composition's 12 s take 12 s, so it is surely
    // still at work when the server dies, however fast this machine is.
    const fs::path real = fs::path(QELVO_BINARY).parent_path() / "ffmpeg";
    const fs::path paced = dir.path() / "paced-ffmpeg";
    std::ofstream(paced) << "#!/bin/sh\nexec '" << real.string() << "' -re \"$@\"\n";
    fs::permissions(paced, fs::perms::owner_all);
    auto env = offline_env(tmp);
    for (auto& [name, value] : env)
        if (name == "QELVO_FFMPEG") value = paced.string();

    std::string p;
    pid_t ffmpeg = 0;
    {
        Server server(data, env);
        p = narrated_project(server, "第一句。第二句！第三句？第四句。第五句。", 1,
                             png_array(320, 180, {30, 90, 200}));
        server.ok("compose_video", {{"projectId", p}, {"body", json::object()}});
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::vector<pid_t> found;
        while ((found = test::children_named(server.pid(), "ffmpeg")).empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "ffmpeg never started";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ffmpeg = found[0];
        // At work: past its start, it has opened its output.
        auto encoding = [&] {
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(tmp, ec))
                if (e.path().filename() == "out.mp4") return true;
            return false;
        };
        while (!encoding()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "ffmpeg never wrote";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(still_running(ffmpeg, "ffmpeg"));
        server.kill9();
    }
    const auto killed = std::chrono::steady_clock::now();
    while (still_running(ffmpeg, "ffmpeg") &&
           std::chrono::steady_clock::now() - killed < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool orphan = still_running(ffmpeg, "ffmpeg");
    EXPECT_FALSE(orphan) << "ffmpeg " << ffmpeg << " runs on for a server that is gone";
    if (orphan) kill(ffmpeg, SIGKILL);

    size_t work_folders = 0;
    for (const auto& e : fs::directory_iterator(tmp))
        work_folders += e.path().filename().string().starts_with("qelvo_compose_");
    EXPECT_EQ(work_folders, 1u) << "the work folder of a composition cut off stays";
    expect_consistent_without_clip(data, p);
}

// ---- a server killed in the middle of uploads ------------------------------------

// Files of the storage folder that no row names, and keys that rows name
// without their file.
struct Mismatch {
    std::vector<std::string> unrecorded;
    std::vector<std::string> missing;
};

Mismatch files_against_rows(const fs::path& data) {
    std::set<std::string> keys, files;
    {
        db::Pool pool(data / "qelvo.db");
        auto conn = pool.acquire();
        for (const char* sql : {"SELECT storage_key AS k FROM shot_images",
                                "SELECT storage_key AS k FROM character_images",
                                "SELECT storage_key AS k FROM audio_tracks",
                                "SELECT storage_key AS k FROM video_clips",
                                "SELECT preview_storage_key AS k FROM styles"})
            conn.query(sql).each([&](const db::Row& row) { keys.insert(row.text("k")); });
    }
    for (const auto& e : fs::directory_iterator(data / "storage"))
        files.insert(e.path().filename().string());
    Mismatch out;
    std::set_difference(files.begin(), files.end(), keys.begin(), keys.end(),
                        std::back_inserter(out.unrecorded));
    std::set_difference(keys.begin(), keys.end(), files.begin(), files.end(),
                        std::back_inserter(out.missing));
    return out;
}

TEST(KilledServer, UploadsCutAtRandomLeaveNoFileWithoutItsRowAfterARestart) {
    test::TempDir dir;
    const fs::path data = dir.path() / "data", tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const auto env = offline_env(tmp);
    std::vector<std::string> shots;
    {
        Server server(data, env);
        const std::string p = server.ok("create_project", {{"body", {{"name", "上传"}}}})["id"];
        for (int i = 0; i < 4; ++i)
            shots.push_back(
                server.ok("add_shot", {{"projectId", p}, {"body", json::object()}})["id"]);
    }
    // The three ways an upload reaches storage: a form's file part and a
    // JSON array past 1 MB are spooled to a file that is renamed into
    // place; a short JSON array is written from memory.
    auto array_of = [](size_t n) {
        std::string text = "[";
        for (size_t i = 0; i < n; ++i) text += i ? ",7" : "7";
        return text + "]";
    };
    const std::string long_array = array_of(1'300'000), short_array = array_of(3000);
    const std::string form_file(600'000, 'p');
    auto upload = [&](httplib::Client& client, const std::string& shot, int way) {
        const httplib::Headers auth = {{"Authorization", "Bearer fault-token"}};
        const std::string head = R"({"shotId":")" + shot + R"(","filename":"a.png")";
        if (way == 0)
            return client.Post("/ipc/upload_shot_image", auth,
                               httplib::MultipartFormDataItems{{"args", head + "}", "", ""},
                                                               {"bytes", form_file, "a.png", ""}});
        const std::string& array = way == 1 ? long_array : short_array;
        return client.Post("/ipc/upload_shot_image", auth, head + R"(,"bytes":)" + array + "}",
                           "application/json");
    };

    constexpr int kRounds = 30;
    std::mt19937 random(26);
    size_t stored = 0, cut = 0;
    // Each file or key found wrong, with the start that first showed it.
    std::map<std::string, std::string> faults;
    auto check = [&](int round) {
        const Mismatch m = files_against_rows(data);
        for (const auto& name : m.unrecorded)
            faults.emplace(name, "start " + std::to_string(round) + ": no row names " + name);
        for (const auto& key : m.missing)
            faults.emplace(key, "start " + std::to_string(round) + ": no file for " + key);
    };
    for (int round = 0; round < kRounds; ++round) {
        Server server(data, env);
        check(round);
        std::atomic<bool> stop{false};
        std::atomic<size_t> round_stored{0}, round_cut{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 3; ++c)
            clients.emplace_back([&, c] {
                httplib::Client client("127.0.0.1", server.port());
                client.set_connection_timeout(1);
                client.set_read_timeout(10);
                for (int i = 0; !stop; ++i) {
                    auto res = upload(client, shots[(c + i) % shots.size()], (c + i) % 3);
                    ++(res && res->status == 200 ? round_stored : round_cut);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 230));
        // Until one upload is stored, a round lets one through first: a
        // machine too busy for any in the time drawn still stores some.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (stored + round_stored == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;  // no new upload: those under way are cut off
        server.kill9();
        for (auto& t : clients) t.join();
        stored += round_stored;
        cut += round_cut;
    }
    {
        Server last(data, env);
        check(kRounds);
    }
    std::string listed;
    for (const auto& [name, fault] : faults) listed += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << faults.size() << " mismatches in " << kRounds
                                << " rounds:" << listed;
    // The loop did what it is for: uploads stored, and uploads cut off (how
    // many of each depends on the machine's speed; three clients that never
    // pause are surely cut in thirty kills).
    EXPECT_GT(stored, 0u);
    EXPECT_GT(cut, 0u);
    std::cout << "[ kill loop ] " << kRounds << " rounds, " << stored << " uploads stored, " << cut
              << " cut off, " << faults.size() << " mismatches\n";
}

// ---- odd and extreme image sizes -------------------------------------------------

struct Expected {
    std::optional<imaging::Size> size;  // the video's or the strip's picture
    std::string error;                  // else the start of the failure message
};

TEST(OddSizes, ThroughCompositionAndTheComicStrip) {
    // One image per project, its one shot lasting 2.4 s of placeholder speech.
    struct Case {
        uint32_t w, h;
        Expected video;
        Expected strip;  // one column, 800 wide
    };
    const std::string refused = "分镜图尺寸超出视频编码上限(";
    const std::vector<Case> cases = {
        {641, 481, {imaging::Size{640, 480}, ""}, {imaging::Size{800, 600}, ""}},
        {1001, 751, {imaging::Size{1000, 750}, ""}, {imaging::Size{800, 600}, ""}},
        {1, 1, {imaging::Size{2, 2}, ""}, {imaging::Size{800, 800}, ""}},
        {1000, 1, {imaging::Size{1000, 2}, ""}, {imaging::Size{800, 1}, ""}},
        {16385, 3, {imaging::Size{16384, 2}, ""}, {imaging::Size{800, 1}, ""}},
        {100000, 1, {std::nullopt, refused}, {imaging::Size{800, 1}, ""}},
        {3, 20000, {std::nullopt, refused}, {std::nullopt, "长图过大"}},
    };
    test::Studio studio;
    test::TempDir tmp;
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    test::ScopedEnv ffmpeg("QELVO_FFMPEG", std::nullopt);
    const std::string audio =
        save_image(studio.storage(), FakeServices::mp3_bytes(2400), "mp3").key();
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.w) + " × " + std::to_string(c.h);
        const std::string p = test::make_project(studio, "video", "一句。");
        test::pool_of(studio).acquire().execute(
            "INSERT INTO audio_tracks (id, project_id, \"index\", text, storage_key, duration) "
            "VALUES (?, ?, 0, '一句。', ?, 2.4)",
            new_uuid(), p, audio);
        const std::string shot = test::add_shot(studio, p, 0, "一句。");
        test::pool_of(studio).acquire().execute("UPDATE shots SET end_ms = 2400 WHERE id = ?",
                                                shot);
        const json image =
            studio.ok("upload_shot_image", {{"shotId", shot},
                                            {"bytes", png_array(c.w, c.h, {9, 99, 199})},
                                            {"filename", "odd.png"}});

        const json job = test::wait_job(
            studio, studio.ok("compose_video", {{"projectId", p}, {"body", json::object()}})["id"]);
        if (c.video.size) {
            EXPECT_EQ(job["status"], "done") << label << " " << job.dump();
            const json clips = studio.ok("list_video_clips", {{"projectId", p}});
            ASSERT_EQ(clips.size(), 1u) << label;
            ProcessOptions options;
            options.capture_stdout = true;
            const auto probe = run_process(
                {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=width,height", "-of", "csv=p=0:s=x",
                 (studio.storage() / clips[0]["storage_key"].get<std::string>()).string()},
                options);
            EXPECT_EQ(probe.stdout_text, std::to_string(c.video.size->width) + "x" +
                                             std::to_string(c.video.size->height) + "\n")
                << label;
        } else {
            EXPECT_EQ(job["status"], "failed") << label;
            EXPECT_EQ(job["error"].get<std::string>().rfind(
                          c.video.error + image["storage_key"].get<std::string>(), 0),
                      0u)
                << label << " " << job["error"];
        }

        const auto strip = studio.call("export_comic_strip", {{"projectId", p}, {"mode", "strip"}});
        if (c.strip.size) {
            ASSERT_EQ(strip.kind, qelvo::Outcome::Resolved) << label << " " << strip.body;
            const json out = json::parse(strip.body);
            const std::vector<uint8_t> bytes = out["data"];
            const auto png = imaging::decode(std::string(bytes.begin(), bytes.end()));
            EXPECT_EQ(png.size(), *c.strip.size) << label;
        } else {
            ASSERT_EQ(strip.kind, qelvo::Outcome::Failed) << label;
            EXPECT_NE(strip.body.find(c.strip.error), std::string::npos) << label << strip.body;
        }
    }
}

}  // namespace
}  // namespace qelvo
