// The loopback bridge over real HTTP: the command route, access checks and
// the embedded interface.
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "shell/bridge.h"
#include "support.h"

namespace qelvo {
namespace {

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_ = std::make_unique<Bridge>(&studio_.state(), BridgeOptions{0, "secret-token"});
        std::string error;
        ASSERT_TRUE(bridge_->bind(error)) << error;
        thread_ = std::thread([this] { bridge_->serve(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
    }
    void TearDown() override {
        bridge_->stop();
        thread_.join();
    }

    httplib::Headers auth(httplib::Headers extra = {}) const {
        extra.emplace("Authorization", "Bearer secret-token");
        return extra;
    }
    httplib::Result post(const std::string& name, const std::string& body,
                         const httplib::Headers& headers) {
        return client_->Post(("/ipc/" + name).c_str(), headers, body, "application/json");
    }

    test::Studio studio_;
    std::unique_ptr<Bridge> bridge_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(BridgeTest, CommandsResolveWith200AndRejectWith400) {
    struct Case {
        std::string name, body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"ping", "", 200, R"("pong")"},
        {"ping", R"({"anything":[1]})", 200, R"("pong")"},
        {"ping2", "{}", 400, R"("Command ping2 not found")"},
        {"open_external", "{}", 400,
         R"("invalid args `url` for command `open_external`: command open_external missing required key url")"},
    };
    for (const auto& c : cases) {
        auto res = post(c.name, c.body, auth());
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(res->body, c.reply) << c.name;
    }
    // An AppError is an object, still with 400.
    auto res = post("open_external", R"({"url":"file:///etc/passwd"})", auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto err = json::parse(res->body);
    EXPECT_EQ(err["code"], "error");
    EXPECT_EQ(err["message"].get<std::string>().rfind("打开链接失败: ", 0), 0u) << res->body;
}

TEST_F(BridgeTest, RequestsWithoutTheTokenOrFromForeignHostsAreRefused) {
    const std::string port = std::to_string(bridge_->port());
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 401},
        {{{"Authorization", "Bearer wrong"}}, 401},
        {{{"Cookie", "qelvo_token=wrong"}}, 401},
        {auth({{"Host", "evil.example:" + port}}), 403},
        {auth({{"Host", "127.0.0.1:1"}}), 403},
        {auth({{"Origin", "http://evil.example"}}), 403},
        {auth({{"Origin", "http://127.0.0.1:" + port}}), 200},
        {{{"Cookie", "other=1; qelvo_token=secret-token"}}, 200},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto res = post("ping", "{}", cases[i].headers);
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, cases[i].status) << "case " << i;
        if (cases[i].status != 200) {
            EXPECT_NE(res->body, R"("pong")");
        }
    }
}

TEST_F(BridgeTest, TokenInThePageUrlSetsAStrictCookieAndRedirects) {
    auto res = client_->Get("/projects?token=secret-token");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/projects");
    const auto cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("qelvo_token=secret-token"), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    auto foreign = client_->Get("//evil.example/?token=secret-token");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->get_header_value("Location"), "/");

    auto wrong = client_->Get("/?token=nope");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
}

TEST_F(BridgeTest, PagesFallBackToTheRootPageAndComeCompressedOnRequest) {
    auto plain = client_->Get("/no/such/page", auth({{"Accept-Encoding", "identity"}}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(plain->body.find("<html"), std::string::npos);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));

    auto br = client_->Get("/", auth({{"Accept-Encoding", "gzip, br"}}));
    ASSERT_TRUE(br);
    EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(br->body.find("<html"), std::string::npos);  // compressed bytes
}

}  // namespace
}  // namespace qelvo
