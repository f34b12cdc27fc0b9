// The bridge under many slow outside calls: while a hundred of them wait on a
// service that does not answer, the commands the interface polls still answer.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_services.h"
#include "shell/bridge.h"
#include "support.h"

namespace qelvo {
namespace {

using namespace std::chrono_literals;

TEST(BridgeSlowCalls, QuickCommandsAnswerWhileAHundredSlowCallsWait) {
    test::Studio studio;
    const auto project = studio.ok("create_project", {{"body", {{"name", "载荷"}}}});
    auto fake = std::make_unique<fakes::FakeServices>();
    fake->use_for_studio();
    // The model service holds every call until the fake goes away.
    fake->respond_with(fakes::Route::Chat, [](const fakes::RecordedRequest&) {
        auto answer = fakes::FakeServices::chat_reply("ok");
        answer.delay = 120s;
        return answer;
    });

    Bridge bridge(&studio.state(), {0, "t"});
    std::string error;
    ASSERT_TRUE(bridge.bind(error)) << error;
    std::thread server([&] { bridge.serve(); });

    constexpr int kSlow = 100;
    std::atomic<int> slow_returned = 0;
    std::vector<std::thread> slow;
    for (int i = 0; i < kSlow; ++i)
        slow.emplace_back([&] {
            httplib::Client client("127.0.0.1", bridge.port());
            client.set_read_timeout(180);
            client.Post("/ipc/test_model", {{"Authorization", "Bearer t"}},
                        R"({"kind":"text","modelId":"m","providerKey":"k"})", "application/json");
            ++slow_returned;
        });
    for (int i = 0; i < 300 && fake->count(fakes::Route::Chat) < kSlow; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake->count(fakes::Route::Chat), size_t(kSlow));

    httplib::Client quick("127.0.0.1", bridge.port());
    quick.set_read_timeout(30);
    const std::string pid = project["id"];
    struct Case {
        std::string command, body;
        int status;
    };
    const std::vector<Case> cases = {
        {"ping", "{}", 200},
        {"list_projects", "{}", 200},
        {"get_project", R"({"projectId":")" + pid + R"("})", 200},
        {"list_active_jobs", R"({"projectId":")" + pid + R"("})", 200},
        {"get_job", R"({"jobId":"0123456789abcdef0123456789abcdef"})", 400},
        {"list_styles", "{}", 200},
    };
    bool answered = true;
    for (int round = 0; round < 3 && answered; ++round)
        for (const auto& c : cases) {
            auto res = quick.Post(("/ipc/" + c.command).c_str(), {{"Authorization", "Bearer t"}},
                                  c.body, "application/json");
            answered = static_cast<bool>(res);
            if (!answered) {
                ADD_FAILURE() << c.command << " got no answer";
                break;
            }
            EXPECT_EQ(res->status, c.status) << c.command << " " << res->body;
        }
    // Every answer above came while all the slow calls were still waiting.
    EXPECT_EQ(slow_returned, 0);

    fake.reset();  // releases the held calls
    for (auto& t : slow) t.join();
    EXPECT_EQ(slow_returned, kSlow);
    bridge.stop();
    server.join();
}

}  // namespace
}  // namespace qelvo
