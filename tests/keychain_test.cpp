// The keychain services on the bridge: on a machine without a secret service
// the keys live in the process's memory and nowhere on disk; on a desktop they
// live in the Secret Service (gnome-keyring here), where other clients see
// them and where they outlast the program.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "child.h"
#include "process.h"
#include "shell/bridge.h"
#include "support.h"

namespace qelvo {
namespace {

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No session bus: libsecret fails at once and the memory store serves.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qelvo-test-bus", 1);
        bridge_ = std::make_unique<Bridge>(&studio_.state(), BridgeOptions{0, "t"});
        std::string error;
        ASSERT_TRUE(bridge_->bind(error)) << error;
        thread_ = std::thread([this] { bridge_->serve(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
    }
    void TearDown() override {
        bridge_->stop();
        thread_.join();
    }

    std::pair<int, std::string> post(const std::string& name, const std::string& body) {
        auto res = client_->Post(("/ipc/" + name).c_str(), {{"Authorization", "Bearer t"}}, body,
                                 "application/json");
        if (!res) return {0, ""};
        return {res->status, res->body};
    }

    test::Studio studio_;
    std::unique_ptr<Bridge> bridge_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(KeychainTest, EntriesRoundTripAndAnEmptyValueDeletes) {
    const std::string provider = R"({"entry":"qelvo_provider_key"})";
    const std::string tts = R"({"entry":"qelvo_tts_api_key"})";
    EXPECT_EQ(post("keychain_get", provider), std::make_pair(200, std::string("null")));

    EXPECT_EQ(post("keychain_set", R"({"entry":"qelvo_provider_key","value":"sk-secret-7f3a"})"),
              std::make_pair(200, std::string("null")));
    EXPECT_EQ(post("keychain_set", R"({"entry":"qelvo_tts_api_key","value":"tts 密钥"})").first,
              200);
    EXPECT_EQ(post("keychain_get", provider),
              std::make_pair(200, std::string(R"("sk-secret-7f3a")")));
    EXPECT_EQ(post("keychain_get", tts), std::make_pair(200, std::string(R"("tts 密钥")")));

    // Nothing of the keys reaches the data folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(studio_.data_dir())) {
        if (!e.is_regular_file()) continue;
        const auto bytes = read_all(e.path());
        EXPECT_EQ(bytes.find("sk-secret-7f3a"), std::string::npos) << e.path();
        EXPECT_EQ(bytes.find("tts 密钥"), std::string::npos) << e.path();
    }

    EXPECT_EQ(post("keychain_set", R"({"entry":"qelvo_provider_key","value":""})").first, 200);
    EXPECT_EQ(post("keychain_get", provider), std::make_pair(200, std::string("null")));
    EXPECT_EQ(post("keychain_set", R"({"entry":"qelvo_tts_api_key","value":null})").first, 200);
    EXPECT_EQ(post("keychain_get", tts), std::make_pair(200, std::string("null")));
}

TEST_F(KeychainTest, OnlyTheTwoEntriesAndWellFormedArgumentsPass) {
    struct Case {
        std::string service, body, rejection;
    };
    const std::vector<Case> cases = {
        {"keychain_get", R"({"entry":"qelvo_theme"})",
         "invalid args `entry` for command `keychain_get`: unknown keychain entry"},
        {"keychain_set", R"({"entry":"../qelvo_provider_key","value":"x"})",
         "invalid args `entry` for command `keychain_set`: unknown keychain entry"},
        {"keychain_get", "{}", "command keychain_get missing required key entry"},
        {"keychain_get", R"({"entry":7})",
         "invalid args `entry` for command `keychain_get`: expected a string"},
        {"keychain_set", R"({"entry":"qelvo_provider_key","value":1})",
         "invalid args `value` for command `keychain_set`: expected a string"},
        {"keychain_set", "[1]",
         "invalid args for command `keychain_set`: the arguments are not a JSON object"},
    };
    for (const auto& c : cases) {
        auto [status, body] = post(c.service, c.body);
        EXPECT_EQ(status, 400) << c.body;
        EXPECT_EQ(json::parse(body, nullptr, false), json(c.rejection)) << c.body;
    }
    // A refused write stored nothing.
    EXPECT_EQ(post("keychain_get", R"({"entry":"qelvo_provider_key"})").second, "null");
    // The services are the shell's: the command table does not know them.
    EXPECT_EQ(studio_.rejection("keychain_get", {{"entry", "qelvo_provider_key"}}),
              "Command keychain_get not found");
}

// A desktop session of its own: a private D-Bus session bus, and
// gnome-keyring on it, unlocked with a test password, keeping its keyrings in
// a temporary home. Programs started while it lives use it.
class SecretServiceSession {
public:
    SecretServiceSession()
        : home_(dir_.path().string()),
          data_(dir_.path().string() + "/data"),
          runtime_(dir_.path().string() + "/run") {
        mkdir(runtime_.c_str(), 0700);
        bus_ = std::make_unique<test::Child>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=" + runtime_ + "/bus"});
        env_.emplace_back(std::make_unique<test::ScopedEnv>("HOME", home_));
        env_.emplace_back(std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", data_));
        env_.emplace_back(std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", runtime_));
        env_.emplace_back(
            std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->first_line()));
        // Unlocks (and first creates) the login keyring, then leaves a daemon
        // behind that ends with the bus.
        test::Child keyring({"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                            "test-password");
        keyring_status_ = keyring.wait();
    }

    bool ready() const {
        return bus_->first_line().rfind("unix:", 0) == 0 && WIFEXITED(keyring_status_) &&
               WEXITSTATUS(keyring_status_) == 0;
    }

    // What another client of the Secret Service finds under our entry.
    static ProcessResult lookup(const std::string& entry) {
        return run_process(
            {"secret-tool", "lookup", "xdg:schema", "com.qelvo.studio.ApiKey", "entry", entry},
            {.capture_stdout = true});
    }
    static int store(const std::string& entry, const std::string& value) {
        test::Child tool({"secret-tool", "store", "--label=stored by hand", "xdg:schema",
                          "com.qelvo.studio.ApiKey", "entry", entry},
                         value);
        return tool.wait();
    }

private:
    test::TempDir dir_;
    std::string home_, data_, runtime_;
    std::unique_ptr<test::Child> bus_;  // declared after dir_: ends first
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    int keyring_status_ = -1;
};

// `qelvo serve` on a data folder, and calls to its bridge.
class ServedStudio {
public:
    explicit ServedStudio(const std::filesystem::path& data_dir)
        : child_({QELVO_BINARY, "serve", "--data-dir", data_dir.string(), "--port", "0", "--token",
                  "t"}) {
        const std::string prefix = "QELVO_READY http://127.0.0.1:";
        if (child_.first_line().rfind(prefix, 0) != 0) return;
        client_ = std::make_unique<httplib::Client>(
            "127.0.0.1", std::stoi(child_.first_line().substr(prefix.size())));
        client_->set_read_timeout(20);
    }
    bool up() const { return client_ != nullptr; }

    std::pair<int, std::string> post(const std::string& name, const std::string& body) {
        auto res = client_->Post(("/ipc/" + name).c_str(), {{"Authorization", "Bearer t"}}, body,
                                 "application/json");
        if (!res) return {0, ""};
        return {res->status, res->body};
    }

private:
    test::Child child_;
    std::unique_ptr<httplib::Client> client_;
};

TEST(KeychainSecretService, KeysLiveInTheKeyringAcrossRestarts) {
    SecretServiceSession session;
    ASSERT_TRUE(session.ready()) << "needs dbus-daemon, gnome-keyring and secret-tool "
                                    "(scripts/deps.sh installs them)";
    test::TempDir data;
    const std::string provider = R"({"entry":"qelvo_provider_key"})";
    const std::string tts = R"({"entry":"qelvo_tts_api_key"})";
    const std::pair<int, std::string> null_reply{200, "null"};
    {
        ServedStudio studio(data.path());
        ASSERT_TRUE(studio.up());
        EXPECT_EQ(studio.post("keychain_get", provider), null_reply);
        EXPECT_EQ(
            studio.post("keychain_set", R"({"entry":"qelvo_provider_key","value":"sk-live-5d1c"})"),
            null_reply);
        EXPECT_EQ(
            studio.post("keychain_set", R"({"entry":"qelvo_tts_api_key","value":"语音 key"})"),
            null_reply);
        // Another client of the Secret Service reads what the studio stored.
        auto found = SecretServiceSession::lookup("qelvo_provider_key");
        EXPECT_EQ(found.exit_code, 0) << found.stderr_text;
        EXPECT_EQ(found.stdout_text, "sk-live-5d1c");
        EXPECT_EQ(SecretServiceSession::lookup("qelvo_tts_api_key").stdout_text, "语音 key");
    }
    // Nothing of the keys reached the data folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(data.path())) {
        if (!e.is_regular_file()) continue;
        const auto bytes = read_all(e.path());
        EXPECT_EQ(bytes.find("sk-live-5d1c"), std::string::npos) << e.path();
    }
    {
        // A new run of the program finds the keys where it left them, and
        // what another client changed meanwhile.
        ASSERT_EQ(SecretServiceSession::store("qelvo_tts_api_key", "changed by hand"), 0);
        ServedStudio studio(data.path());
        ASSERT_TRUE(studio.up());
        EXPECT_EQ(studio.post("keychain_get", provider),
                  std::make_pair(200, std::string(R"("sk-live-5d1c")")));
        EXPECT_EQ(studio.post("keychain_get", tts),
                  std::make_pair(200, std::string(R"("changed by hand")")));

        // An empty value deletes the entry from the keyring itself.
        EXPECT_EQ(studio.post("keychain_set", R"({"entry":"qelvo_provider_key","value":""})"),
                  null_reply);
        auto gone = SecretServiceSession::lookup("qelvo_provider_key");
        EXPECT_NE(gone.exit_code, 0);
        EXPECT_EQ(gone.stdout_text, "");
        EXPECT_EQ(studio.post("keychain_get", provider), null_reply);
        EXPECT_EQ(SecretServiceSession::lookup("qelvo_tts_api_key").stdout_text, "changed by hand");
    }
    ServedStudio studio(data.path());
    ASSERT_TRUE(studio.up());
    EXPECT_EQ(studio.post("keychain_get", provider), null_reply);
}

}  // namespace
}  // namespace qelvo
