// The keychain services on the bridge, on a machine without a secret service:
// the keys live in the process's memory and nowhere on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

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
    EXPECT_EQ(post("keychain_set", R"({"entry":"qelvo_tts_api_key","value":"tts 密钥"})").first, 200);
    EXPECT_EQ(post("keychain_get", provider), std::make_pair(200, std::string(R"("sk-secret-7f3a")")));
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

}  // namespace
}  // namespace qelvo
