// The fake services as a separate program, scripted over its control routes
// the way the browser tests use it.
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "child.h"
#include "error.h"
#include "providers/ark_llm.h"
#include "providers/endpoints.h"
#include "providers/http.h"

namespace qelvo {
namespace {

// Runs the built program as a child process and drives it over HTTP alone, so the control routes,
// the scripted answer and the exit path are tested together.
TEST(FakeServicesProgram, ScriptedOverItsControlRoutes) {
    test::Child child({QELVO_FAKE_SERVICES_BINARY, "--port", "0"});
    // The program prints this line after its server has started, so once it is read, requests can
    // be sent. rfind with position 0 is a prefix test.
    ASSERT_EQ(child.first_line().rfind("FAKE_READY http://127.0.0.1:", 0), 0u)
        << child.first_line();
    const std::string origin = child.first_line().substr(std::string("FAKE_READY ").size());

    auto control = [&](const std::string& path, const std::string& body) {
        return http::perform(http::json_post(origin + path, body, {}, std::chrono::seconds(10)));
    };
    // The 200 is the control route's own status; the 418 waits in the queue for the next chat
    // call.
    EXPECT_EQ(control("/__fake/enqueue", R"({"route":"chat","status":418,"body":"{}"})").status,
              200);
    EXPECT_EQ(control("/__fake/enqueue", R"({"route":"nope"})").status, 400);

    set_service_bases({origin + "/api/v3", origin});
    std::vector<Message> messages = {{"user", "你好"}};
    try {
        // This first call uses up the queued 418, so the second call below finds an empty queue.
        ArkLlmProvider().complete(messages, {}, "k", std::string("m"));
        ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.message, "LLM 服务返回错误（418）");
    }
    // Then the default answer again.
    EXPECT_EQ(ArkLlmProvider().complete(messages, {}, "k", std::string("m")), R"({"ok":true})");

    http::Request list;
    list.url = origin + "/__fake/requests?route=chat";
    http::Response recorded = http::perform(list);
    ASSERT_EQ(recorded.status, 200);
    json requests = json::parse(recorded.body);
    // Control calls are not recorded, so only the two chat calls count, oldest first.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/v3/chat/completions");
    EXPECT_EQ(requests[0]["body"], chat_request_body(messages, {}, "m"));
    EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer k");

    EXPECT_EQ(control("/__fake/reset", "").status, 200);
    recorded = http::perform(list);
    EXPECT_EQ(recorded.body, "[]");

    // The program collects SIGINT or SIGTERM with sigwait and returns 0, so a normal exit is
    // expected here, not death by signal.
    const int status = child.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qelvo
