// The fake services as a separate program, scripted over its control routes
// the way the browser tests use it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "error.h"
#include "providers/ark_llm.h"
#include "providers/endpoints.h"
#include "providers/http.h"

namespace qelvo {
namespace {

struct Child {
    pid_t pid = -1;
    std::string first_line;
};

// Starts the program with its standard output on a pipe and reads one line.
Child start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') child.first_line += c;
    close(fds[0]);
    return child;
}

TEST(FakeServicesProgram, ScriptedOverItsControlRoutes) {
    Child child = start({QELVO_FAKE_SERVICES_BINARY, "--port", "0"});
    ASSERT_EQ(child.first_line.rfind("FAKE_READY http://127.0.0.1:", 0), 0u) << child.first_line;
    const std::string origin = child.first_line.substr(std::string("FAKE_READY ").size());

    auto control = [&](const std::string& path, const std::string& body) {
        return http::perform(http::json_post(origin + path, body, {}, std::chrono::seconds(10)));
    };
    EXPECT_EQ(control("/__fake/enqueue", R"({"route":"chat","status":418,"body":"{}"})").status,
              200);
    EXPECT_EQ(control("/__fake/enqueue", R"({"route":"nope"})").status, 400);

    set_service_bases({origin + "/api/v3", origin});
    std::vector<Message> messages = {{"user", "你好"}};
    try {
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
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/v3/chat/completions");
    EXPECT_EQ(requests[0]["body"], chat_request_body(messages, {}, "m"));
    EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer k");

    EXPECT_EQ(control("/__fake/reset", "").status, 200);
    recorded = http::perform(list);
    EXPECT_EQ(recorded.body, "[]");

    kill(child.pid, SIGTERM);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qelvo
