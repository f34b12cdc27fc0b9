// The keychain services on the bridge: on a machine without a secret service
// the keys live in the process's memory and nowhere on disk, and the reply
// says so; on a desktop they live in the Secret Service (gnome-keyring here),
// where other clients see them and where they outlast the program; a Secret
// Service that fails is an error, and nothing is stored then.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gio.h>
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

    // No session bus, so no Secret Service: the keys stay in memory. (Only
    // while the test runs: the tests after it in the process keep theirs.)
    test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qelvo-test-bus"};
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

    const std::pair<int, std::string> memory{200, R"("memory")"};
    EXPECT_EQ(post("keychain_set", R"({"entry":"qelvo_provider_key","value":"sk-secret-7f3a"})"),
              memory);
    EXPECT_EQ(post("keychain_set", R"({"entry":"qelvo_tts_api_key","value":"tts 密钥"})"), memory);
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

    EXPECT_EQ(post("keychain_set", R"({"entry":"qelvo_provider_key","value":""})"), memory);
    EXPECT_EQ(post("keychain_get", provider), std::make_pair(200, std::string("null")));
    EXPECT_EQ(post("keychain_set", R"({"entry":"qelvo_tts_api_key","value":null})"), memory);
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

// A desktop session of its own: a private D-Bus session bus that starts no
// services by itself, and gnome-keyring on it when asked, keeping its
// keyrings in a temporary home. Programs started while it lives use it; it
// ends the programs it started, by their ids.
class SecretServiceSession {
public:
    static constexpr const char* kPassword = "test-password";
    // A call to the bus or the keyring that only a hang outlasts.
    static constexpr int kCallTimeoutMs = 60'000;

    SecretServiceSession()
        : home_(dir_.path().string()),
          data_(dir_.path().string() + "/data"),
          runtime_(dir_.path().string() + "/run") {
        mkdir(runtime_.c_str(), 0700);
        // Without <servicedir>s nothing is started on demand: the bus has a
        // Secret Service only while the keyring below runs.
        const std::string config = runtime_ + "/session.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << runtime_
                              << "/bus</listen><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                 "</policy></busconfig>\n";
        bus_ = std::make_unique<test::Child>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
        env_.emplace_back(std::make_unique<test::ScopedEnv>("HOME", home_));
        env_.emplace_back(std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", data_));
        env_.emplace_back(std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", runtime_));
        env_.emplace_back(
            std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->first_line()));
    }
    ~SecretServiceSession() { stop_keyring(); }

    bool bus_up() const { return bus_->first_line().rfind("unix:", 0) == 0; }

    // Starts gnome-keyring. Unlocked: it unlocks (and first creates) the
    // login keyring with the test password. Locked: the login keyring stays
    // locked, and its unlock prompt cannot show (there is no display, and the
    // bus starts no prompter). True once it serves the Secret Service.
    bool start_keyring(bool unlocked) {
        std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground",
                                      "--components=secrets"};
        if (unlocked) argv.emplace_back("--unlock");
        keyring_ = std::make_unique<test::Child>(argv, unlocked ? kPassword : "", false);
        return await_owner(true);
    }
    // Ends the keyring and waits until the bus has seen it go.
    void stop_keyring() {
        if (!keyring_) return;
        keyring_.reset();
        EXPECT_TRUE(await_owner(false)) << "the bus still has a Secret Service";
    }

    // Unlocks the login keyring as a desktop's unlock dialog would, with the
    // password, in the running daemon.
    bool unlock() {
        auto bus = connect();
        if (!bus) return false;
        GVariant* opened = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "OpenSession",
            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        bool done = false;
        if (opened) {
            const gchar* session = nullptr;
            g_variant_get(opened, "(v&o)", nullptr, &session);
            const std::string password = kPassword;
            GVariant* master = g_variant_new(
                "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                "text/plain");
            GVariant* unlocked = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                "UnlockWithMasterPassword",
                g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", master),
                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
            done = unlocked != nullptr;
            if (unlocked) g_variant_unref(unlocked);
            g_variant_unref(opened);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return done;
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
    GDBusConnection* connect() const {
        return g_dbus_connection_new_for_address_sync(
            bus_->first_line().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    // Waits until the bus has (or has no) Secret Service, up to a bound that
    // only a daemon that never comes or never goes outlasts.
    bool await_owner(bool owned) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (name_has_owner() != owned) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool name_has_owner() const {
        auto bus = connect();
        if (!bus) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return owned;
    }

    test::TempDir dir_;
    std::string home_, data_, runtime_;
    std::unique_ptr<test::Child> bus_;  // declared after dir_: ends first
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    std::unique_ptr<test::Child> keyring_;  // ends before the bus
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
        client_->set_read_timeout(60);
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

const std::string kProvider = R"({"entry":"qelvo_provider_key"})";
const std::string kTts = R"({"entry":"qelvo_tts_api_key"})";
const std::pair<int, std::string> kNull{200, "null"};

std::string set_body(const std::string& entry, const std::string& value) {
    return dump(json{{"entry", entry}, {"value", value}});
}

// Whether any file under `dir` holds `text`.
bool folder_holds(const std::filesystem::path& dir, const std::string& text) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() && read_all(e.path()).find(text) != std::string::npos) return true;
    return false;
}

// The AppError of a failed reply: its code, and whether its message names
// the step and the service's reason.
void expect_keychain_error(const std::pair<int, std::string>& reply, const std::string& step,
                           const std::string& reason) {
    EXPECT_EQ(reply.first, 400) << reply.second;
    const auto error = json::parse(reply.second, nullptr, false);
    ASSERT_TRUE(error.is_object()) << reply.second;
    EXPECT_EQ(error.value("code", ""), "error");
    EXPECT_EQ(error.value("message", ""), step + "失败: " + reason);
}

#define NEEDS_SESSION(session)                                                 \
    ASSERT_TRUE((session).bus_up()) << "needs dbus-daemon, gnome-keyring and " \
                                       "secret-tool (scripts/deps.sh installs them)"

TEST(KeychainSecretService, KeysLiveInTheKeyringAcrossRestarts) {
    SecretServiceSession session;
    NEEDS_SESSION(session);
    ASSERT_TRUE(session.start_keyring(true));
    test::TempDir data;
    {
        ServedStudio studio(data.path());
        ASSERT_TRUE(studio.up());
        EXPECT_EQ(studio.post("keychain_get", kProvider), kNull);
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_provider_key", "sk-live-5d1c")),
                  kNull);
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_tts_api_key", "语音 key")), kNull);
        // Another client of the Secret Service reads what the studio stored.
        auto found = SecretServiceSession::lookup("qelvo_provider_key");
        EXPECT_EQ(found.exit_code, 0) << found.stderr_text;
        EXPECT_EQ(found.stdout_text, "sk-live-5d1c");
        EXPECT_EQ(SecretServiceSession::lookup("qelvo_tts_api_key").stdout_text, "语音 key");
    }
    EXPECT_FALSE(folder_holds(data.path(), "sk-live-5d1c"));
    {
        // A new run of the program finds the keys where it left them, and
        // what another client changed meanwhile.
        ASSERT_EQ(SecretServiceSession::store("qelvo_tts_api_key", "changed by hand"), 0);
        ServedStudio studio(data.path());
        ASSERT_TRUE(studio.up());
        EXPECT_EQ(studio.post("keychain_get", kProvider),
                  std::make_pair(200, std::string(R"("sk-live-5d1c")")));
        EXPECT_EQ(studio.post("keychain_get", kTts),
                  std::make_pair(200, std::string(R"("changed by hand")")));

        // An empty value deletes the entry from the keyring itself.
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_provider_key", "")), kNull);
        auto gone = SecretServiceSession::lookup("qelvo_provider_key");
        EXPECT_NE(gone.exit_code, 0);
        EXPECT_EQ(gone.stdout_text, "");
        EXPECT_EQ(studio.post("keychain_get", kProvider), kNull);
        EXPECT_EQ(SecretServiceSession::lookup("qelvo_tts_api_key").stdout_text, "changed by hand");
    }
    ServedStudio studio(data.path());
    ASSERT_TRUE(studio.up());
    EXPECT_EQ(studio.post("keychain_get", kProvider), kNull);
}

// A keyring that is locked and cannot ask for its password refuses every
// call, and the studio keeps the value nowhere else: not in the keyring, not
// in its memory, not in a file.
TEST(KeychainSecretService, ALockedKeyringIsAnErrorAndNothingIsStored) {
    SecretServiceSession session;
    NEEDS_SESSION(session);
    ASSERT_TRUE(session.start_keyring(true));
    ASSERT_EQ(SecretServiceSession::store("qelvo_provider_key", "sk-before"), 0);
    session.stop_keyring();
    ASSERT_TRUE(session.start_keyring(false));

    test::TempDir data;
    ServedStudio studio(data.path());
    ASSERT_TRUE(studio.up());
    const std::string locked = "钥匙串已锁定，且未能解锁";
    expect_keychain_error(studio.post("keychain_get", kProvider), "读取系统钥匙串", locked);
    expect_keychain_error(studio.post("keychain_set", set_body("qelvo_provider_key", "sk-after")),
                          "保存密钥到系统钥匙串", "Cannot create an item in a locked collection");
    expect_keychain_error(studio.post("keychain_set", set_body("qelvo_provider_key", "")),
                          "删除系统钥匙串中的密钥", locked);
    EXPECT_FALSE(folder_holds(data.path(), "sk-after"));

    // Without any Secret Service the studio would answer from its memory:
    // the refused value is not there.
    session.stop_keyring();
    EXPECT_EQ(studio.post("keychain_get", kProvider), kNull);

    // The keyring kept what it held.
    ASSERT_TRUE(session.start_keyring(true));
    EXPECT_EQ(SecretServiceSession::lookup("qelvo_provider_key").stdout_text, "sk-before");
}

// One failure does not send the studio to its memory: once the keyring is
// unlocked, the next key goes there and outlasts the program.
TEST(KeychainSecretService, AfterAFailureTheNextCallUsesTheUnlockedKeyring) {
    SecretServiceSession session;
    NEEDS_SESSION(session);
    ASSERT_TRUE(session.start_keyring(true));
    ASSERT_EQ(SecretServiceSession::store("qelvo_provider_key", "sk-old"), 0);
    session.stop_keyring();
    ASSERT_TRUE(session.start_keyring(false));

    test::TempDir data;
    {
        ServedStudio studio(data.path());
        ASSERT_TRUE(studio.up());
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_provider_key", "sk-first")).first,
                  400);
        ASSERT_TRUE(session.unlock());
        EXPECT_EQ(studio.post("keychain_get", kProvider),
                  std::make_pair(200, std::string(R"("sk-old")")));
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_provider_key", "sk-new")), kNull);
        EXPECT_EQ(SecretServiceSession::lookup("qelvo_provider_key").stdout_text, "sk-new");
    }
    ServedStudio studio(data.path());
    ASSERT_TRUE(studio.up());
    EXPECT_EQ(studio.post("keychain_get", kProvider),
              std::make_pair(200, std::string(R"("sk-new")")));
}

// A session bus on which nothing owns or can start the Secret Service: the
// keys live in the studio's memory, the reply says so, and they end with the
// program. A keyring that starts later serves the very next call.
TEST(KeychainSecretService, WithoutAProviderKeysLiveInMemoryUntilExit) {
    SecretServiceSession session;
    NEEDS_SESSION(session);
    test::TempDir data;
    const std::pair<int, std::string> memory{200, R"("memory")"};
    {
        ServedStudio studio(data.path());
        ASSERT_TRUE(studio.up());
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_provider_key", "sk-mem-91b2")),
                  memory);
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_tts_api_key", "tts-mem")), memory);
        EXPECT_EQ(studio.post("keychain_get", kProvider),
                  std::make_pair(200, std::string(R"("sk-mem-91b2")")));
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_tts_api_key", "")), memory);
        EXPECT_EQ(studio.post("keychain_get", kTts), kNull);
        EXPECT_FALSE(folder_holds(data.path(), "sk-mem-91b2"));

        ASSERT_TRUE(session.start_keyring(true));
        // The keyring answers now; the key held in memory is not its.
        EXPECT_EQ(studio.post("keychain_get", kProvider), kNull);
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_provider_key", "sk-ring")), kNull);
        EXPECT_EQ(SecretServiceSession::lookup("qelvo_provider_key").stdout_text, "sk-ring");

        // Gone again: the older copy in memory does not come back.
        session.stop_keyring();
        EXPECT_EQ(studio.post("keychain_get", kProvider), kNull);
        EXPECT_EQ(studio.post("keychain_set", set_body("qelvo_tts_api_key", "tts-mem-2")), memory);
    }
    EXPECT_FALSE(folder_holds(data.path(), "tts-mem-2"));
    ServedStudio studio(data.path());
    ASSERT_TRUE(studio.up());
    EXPECT_EQ(studio.post("keychain_get", kTts), kNull);
}

}  // namespace
}  // namespace qelvo
