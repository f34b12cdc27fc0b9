// The program's command line: `invoke` exit codes and the READY line of
// `serve`.
#include <gtest/gtest.h>

#include "process.h"
#include "support.h"

namespace qelvo {
namespace {

// The cases share one data directory, and each starts the program afresh. The exit status alone
// tells the outcomes apart: 0 for a reply, 2 for a command that is not found, 1 for a command that
// ran and failed. The JSON on standard output ends in a newline in all three.
TEST(Cli, InvokeExitCodesTellReplyErrorAndRejectionApart) {
    test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"ping"}, 0, "\"pong\"\n"},
        {{"ping", R"({"a":1})"}, 0, "\"pong\"\n"},
        {{"ping2"}, 2, "\"Command ping2 not found\"\n"},
        {{"open_external", R"x({"url":"javascript:alert(1)"})x"},
         1,
         R"x({"message":"打开链接失败: 不支持的链接: javascript:alert(1)","code":"error"})x"
         "\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QELVO_BINARY, "invoke"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The data directory goes last, after the command and its optional JSON argument, so a
        // case may have one or two arguments.
        argv.insert(argv.end(), {"--data-dir", dir.path().string()});
        auto r = run_process(argv, {.capture_stderr = true, .capture_stdout = true});
        ASSERT_TRUE(r.started) << r.start_error;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << r.stderr_text;
        EXPECT_EQ(r.stdout_text, c.out) << c.args[0];
    }
}

TEST(Cli, HelpVersionAndBadOptions) {
    auto help = run_process({QELVO_BINARY, "--help"}, {.capture_stdout = true});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.stdout_text.find("qelvo serve"), std::string::npos);
    auto version = run_process({QELVO_BINARY, "--version"}, {.capture_stdout = true});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.stdout_text, "qelvo 1.0.0\n");
    // A port that is not a number ends the program with 2 and leaves standard output empty.
    auto bad = run_process({QELVO_BINARY, "serve", "--port", "x"}, {.capture_stdout = true});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.stdout_text, "");
}

}  // namespace
}  // namespace qelvo
