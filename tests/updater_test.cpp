// The updater: minisign verification, version order, the check and the
// install against a local HTTPS update service with a test authority, and
// the restart into the installed program.
#include "shell/updater.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fake_update.h"
#include "process.h"
#include "shell/minisign.h"
#include "support.h"
#include "util/file.h"

extern char** environ;

namespace qelvo {
namespace {

namespace fs = std::filesystem;
using fakes::FakeUpdateServer;
using fakes::TestSigningKey;

std::string manifest(const std::string& version, const std::string& url, const std::string& minisig,
                     const json& extra = json::object()) {
    json m = {{"version", version},
              {"notes", "修复了若干问题\n新增导出"},
              {"pub_date", "2027-01-05T08:00:00Z"},
              {"platforms",
               {{updater::default_config().platform,
                 {{"url", url}, {"signature", fakes::base64(minisig)}}}}}};
    m.update(extra);
    return m.dump();
}

TEST(Minisign, VerifiesBothFormsAndRefusesEveryAlteration) {
    TestSigningKey key, other;
    const std::string message = "the new program\n";
    const auto pk = minisign::parse_public_key(key.public_key_base64());
    ASSERT_TRUE(pk);
    ASSERT_TRUE(minisign::parse_public_key(key.public_key_file()));

    const std::string good = key.sign(message);
    std::string altered_comment = good;
    altered_comment.replace(altered_comment.find("timestamp"), 9, "Timestamp");
    struct Case {
        const char* what;
        std::string signature;
        std::string message;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"pre-hashed", good, message, true},
        {"legacy", key.sign(message, true), message, true},
        {"other message", good, message + "!", false},
        {"truncated message", good, message.substr(0, 5), false},
        {"foreign key", other.sign(message), message, false},
        {"altered trusted comment", altered_comment, message, false},
        {"no global signature", good.substr(0, good.rfind("trusted comment")), message, false},
        {"empty", "", message, false},
        {"not base64", "untrusted comment: x\n!!!\ntrusted comment: y\n!!!\n", message, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(minisign::verify(*pk, c.signature, c.message), c.valid) << c.what;
}

TEST(Minisign, ReadsTheCompiledInKeyAndSignaturesOfTheMinisignTool) {
    const std::string compiled_in = updater::kPublicKey;
    EXPECT_EQ(compiled_in.size(), 152u);
    EXPECT_TRUE(minisign::parse_public_key(compiled_in));
    EXPECT_FALSE(minisign::parse_public_key(compiled_in.substr(0, 100)));
    EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nRWQ=\n"));

    // The release procedure signs with the minisign program: its files verify.
    test::TempDir dir;
    const fs::path pub = dir.path() / "k.pub", sec = dir.path() / "k.key",
                   file = dir.path() / "qelvo", sig = dir.path() / "qelvo.minisig";
    std::ofstream(file) << "release bytes";
    auto gen = run_process({"minisign", "-G", "-W", "-p", pub, "-s", sec});
    ASSERT_EQ(gen.exit_code, 0) << gen.stderr_text;
    auto sign =
        run_process({"minisign", "-S", "-s", sec, "-m", file, "-x", sig, "-t", "qelvo 1.1.0"});
    ASSERT_EQ(sign.exit_code, 0) << sign.stderr_text;
    const auto key = minisign::parse_public_key(read_file(pub));
    ASSERT_TRUE(key);
    EXPECT_TRUE(minisign::verify(*key, read_file(sig), "release bytes"));
    EXPECT_FALSE(minisign::verify(*key, read_file(sig), "release bytez"));
}

TEST(Updater, ComparesSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    };
    const std::vector<Case> cases = {
        {"1.0.1", "1.0.0", 1},
        {"1.0.0", "1.0.0", 0},
        {"0.9.9", "1.0.0", -1},
        {"1.10.0", "1.9.0", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.0.0-beta", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"1.0.0+build.5", "1.0.0", 0},
        {"1.1.0-rc.1", "1.0.0", 1},
    };
    for (const auto& c : cases) {
        auto a = updater::parse_version(c.a), b = updater::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const auto order = updater::compare(*a, *b);
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    }
    for (const char* bad : {"", "1", "1.0", "v1.0.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01",
                            "1.a.0", "1.0.0-al_pha", " 1.0.0", "99999999999999999999.0.0"})
        EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = dir_.path() / "app" / "qelvo";
        fs::create_directories(program_.parent_path());
        std::ofstream(program_) << "old program";
        fs::permissions(program_, fs::perms(0755));
        use(server_.endpoint(), server_.ca_file());
        server_.set_artifact(release_);
    }

    void use(std::string endpoint, fs::path ca, std::string key = "") {
        updater::Config c = updater::default_config();
        c.endpoint = std::move(endpoint);
        c.ca_file = ca.string();
        c.public_key = key.empty() ? key_.public_key_base64() : key;
        c.executable = program_;
        updater::configure(c, {});
    }

    // check() with the manifest offering `version`, signed as given.
    ojson offer(const std::string& version, const std::string& minisig, std::string url = "") {
        server_.set_manifest(
            manifest(version, url.empty() ? server_.artifact_url() : url, minisig));
        return updater::check();
    }

    void expect_old_program_intact() {
        EXPECT_EQ(read_file(program_), "old program");
        EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), {}), 1)
            << "a temporary file was left beside the program";
    }

    test::TempDir dir_;
    FakeUpdateServer server_{dir_.path() / "pki"};
    TestSigningKey key_;
    fs::path program_;
    const std::string release_ = std::string(200'000, 'x') + "new program";
};

TEST_F(UpdaterTest, OffersOnlyNewerReleases) {
    const ojson update = offer("1.2.0", key_.sign(release_));
    ASSERT_TRUE(update.is_object()) << update.dump();
    EXPECT_TRUE(update["rid"].is_number_integer());
    EXPECT_EQ(update["currentVersion"], "1.0.0");
    EXPECT_EQ(update["version"], "1.2.0");
    EXPECT_EQ(update["date"], "2027-01-05T08:00:00Z");
    EXPECT_EQ(update["body"], "修复了若干问题\n新增导出");
    EXPECT_EQ(update["rawJson"]["version"], "1.2.0");
    std::vector<std::string> keys;
    for (auto& [k, v] : update.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                              "rawJson"}));

    for (const char* version : {"1.0.0", "0.9.0", "1.0.0-rc.1", "1.0.0+rebuild", "garbage"})
        EXPECT_TRUE(offer(version, key_.sign(release_)).is_null()) << version;

    // A release without notes or date still counts; one for another platform does not.
    server_.set_manifest(json{
        {"version", "1.1.0"},
        {"platforms",
         {{updater::default_config().platform,
           {{"url", server_.artifact_url()}, {"signature", fakes::base64(key_.sign(release_))}}}}}}
                             .dump());
    const ojson bare = updater::check();
    ASSERT_TRUE(bare.is_object());
    EXPECT_EQ(bare["body"], "");
    EXPECT_TRUE(bare["date"].is_null());
    server_.set_manifest(
        json{{"version", "1.1.0"}, {"platforms", {{"windows-x86_64", {}}}}}.dump());
    EXPECT_TRUE(updater::check().is_null());
    server_.set_manifest("{not json");
    EXPECT_TRUE(updater::check().is_null());
    server_.set_manifest("", 204);
    EXPECT_TRUE(updater::check().is_null());
}

TEST_F(UpdaterTest, AFailingCheckIsNoUpdate) {
    server_.set_manifest(manifest("1.2.0", server_.artifact_url(), key_.sign(release_)));
    ASSERT_TRUE(updater::check().is_object());
    struct Case {
        const char* what;
        std::string endpoint;
        fs::path ca;
    };
    const std::string http_endpoint = "http" + server_.endpoint().substr(5);
    const std::vector<Case> cases = {
        {"plain http", http_endpoint, server_.ca_file()},
        {"certificate of an untrusted authority", server_.endpoint(), server_.foreign_ca_file()},
        {"the system's store only", server_.endpoint(), ""},
        {"host name not in the certificate",
         "https://localhost:" + server_.origin().substr(server_.origin().rfind(':') + 1) +
             "/api/v1/app/latest",
         server_.ca_file()},
        {"unreachable", "https://127.0.0.1:9/api/v1/app/latest", server_.ca_file()},
    };
    for (const auto& c : cases) {
        use(c.endpoint, c.ca);
        EXPECT_TRUE(updater::check().is_null()) << c.what;
    }
}

TEST_F(UpdaterTest, AGoodReleaseReplacesTheProgramInOneRename) {
    const ojson update = offer("1.2.0", key_.sign(release_));
    ASSERT_TRUE(update.is_object());
    EXPECT_EQ(updater::download_and_install(update["rid"].get<int64_t>()), "");
    EXPECT_EQ(read_file(program_), release_);
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), {}), 1);
    EXPECT_NE(updater::download_and_install(update["rid"].get<int64_t>() + 100), "");
}

TEST_F(UpdaterTest, ABadDownloadLeavesTheProgramUntouched) {
    TestSigningKey stranger;
    std::string bad_signature = key_.sign(release_);
    bad_signature = key_.sign(release_ + "tampered");
    struct Case {
        const char* what;
        std::string minisig;
        std::string url;
        bool cut = false;
        fs::path ca;
    };
    const std::vector<Case> cases = {
        {"signature of other bytes", bad_signature, ""},
        {"signature by a foreign key", stranger.sign(release_), ""},
        {"missing signature", "", ""},
        {"truncated download", key_.sign(release_), "", true},
        {"redirect to plain http", key_.sign(release_), server_.origin() + "/redirect-to-http"},
        {"plain http artifact", key_.sign(release_), "http" + server_.artifact_url().substr(5)},
        {"unreachable artifact", key_.sign(release_), "https://127.0.0.1:9/files/qelvo"},
    };
    for (const auto& c : cases) {
        server_.set_cut_artifact(c.cut);
        const ojson update = offer("1.2.0", c.minisig, c.url);
        if (update.is_null()) {
            EXPECT_TRUE(c.minisig.empty()) << c.what;  // an unusable entry is no update at all
        } else {
            EXPECT_NE(updater::download_and_install(update["rid"].get<int64_t>()), "") << c.what;
        }
        expect_old_program_intact();
    }
}

// Starts a program with its standard output on a pipe; returns its pid and
// the first line it prints.
std::pair<pid_t, std::string> start_reading_first_line(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    return {pid, line};
}

// The real restart: the window's bridge (a copy of its program in a folder of
// its own) installs a signed release and replaces itself with it, keeping
// its arguments.
TEST(UpdaterRestart, RestartRunsTheInstalledProgramWithTheSameArguments) {
    test::TempDir dir;
    FakeUpdateServer server(dir.path() / "pki");
    TestSigningKey key;
    const fs::path program = dir.path() / "app" / "qelvo_window_bridge";
    fs::create_directories(program.parent_path());
    fs::copy_file(QELVO_WINDOW_BRIDGE_BINARY, program);
    const fs::path marker = dir.path() / "restarted";
    const std::string release =
        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker.string() + "'\n";
    server.set_artifact(release);
    server.set_manifest(manifest("1.0.1", server.artifact_url(), key.sign(release)));

    const std::vector<std::string> args = {
        program.string(),       "--data-dir",  (dir.path() / "data").string(), "--update-url",
        server.endpoint(),      "--update-ca", server.ca_file().string(),      "--update-key",
        key.public_key_base64()};
    auto [pid, ready] = start_reading_first_line(args);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ready.rfind("QELVO_READY http://127.0.0.1:", 0), 0u) << ready;
    const httplib::Params none;
    const std::string url = ready.substr(12);
    const int port = std::stoi(url.substr(17, url.find('/', 17) - 17));
    const std::string token = url.substr(url.find("token=") + 6, 32);
    const std::string secret = url.substr(url.find("shell=") + 6);
    httplib::Client client("127.0.0.1", port);
    const httplib::Headers headers = {
        {"Cookie", "qelvo_token=" + token + "; qelvo_shell=" + secret}};
    auto call = [&](const std::string& encoded, const std::string& body) {
        return client.Post(("/ipc/" + encoded).c_str(), headers, body, "application/json");
    };

    auto check = call("plugin%3Aupdater%7Ccheck", "{}");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->status, 200) << check->body;
    const auto rid = json::parse(check->body)["rid"];
    auto install = call("plugin%3Aupdater%7Cdownload_and_install",
                        json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}.dump());
    ASSERT_TRUE(install);
    EXPECT_EQ(install->status, 200) << install->body;
    EXPECT_EQ(install->body, "null");
    EXPECT_EQ(read_file(program), release);

    auto restart = call("plugin%3Aprocess%7Crestart", "{}");
    EXPECT_FALSE(restart) << "restart answered " << restart->status << " " << restart->body;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(read_file(marker), expected);
}

}  // namespace
}  // namespace qelvo
