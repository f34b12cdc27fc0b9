// Starting a child: the program looked up as execvp would, a failed start
// told by the system's text, and a child that gets nothing of this process
// it did not ask for (descriptors, blocked or ignored signals).
#include "process.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "processes.h"
#include "support.h"

namespace qelvo {
namespace {

namespace fs = std::filesystem;

fs::path script(const fs::path& dir, const std::string& name, const std::string& body,
                mode_t mode = 0755) {
    fs::create_directories(dir);
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
}

TEST(ProcessStart, FindsTheProgramOrSaysWhyNot) {
    test::TempDir dir;
    const fs::path empty = dir.path() / "empty", plain = dir.path() / "plain",
                   runs = dir.path() / "runs";
    fs::create_directories(empty);
    script(plain, "tool", "echo plain", 0644);  // not executable
    script(runs, "tool", "echo runs");
    std::ofstream(dir.path() / "garbage") << "\x7f"
                                             "ELF garbage";
    chmod((dir.path() / "garbage").c_str(), 0755);

    struct Case {
        const char* label;
        std::string path_var;  // PATH for the call
        std::string program;
        std::optional<fs::path> cwd;
        std::string error;   // the start error; empty: it ran
        std::string output;  // its standard output when it ran
    };
    const std::string no_such = std::strerror(ENOENT), denied = std::strerror(EACCES);
    const std::vector<Case> cases = {
        {"found in a later folder of PATH", empty.string() + ":" + runs.string(), "tool",
         std::nullopt, "", "runs\n"},
        {"the first executable one wins", plain.string() + ":" + runs.string(), "tool",
         std::nullopt, "", "runs\n"},
        {"only a file that may not run", empty.string() + ":" + plain.string(), "tool",
         std::nullopt, denied, ""},
        {"nowhere on PATH", empty.string(), "tool", std::nullopt, no_such, ""},
        {"an empty PATH entry is the working folder", ":" + empty.string(), "tool", runs, "",
         "runs\n"},
        {"a path is not looked up", runs.string(), (empty / "tool").string(), std::nullopt, no_such,
         ""},
        {"a path to a file that may not run", "", (plain / "tool").string(), std::nullopt, denied,
         ""},
        {"a file that is no program", "", (dir.path() / "garbage").string(), std::nullopt,
         std::strerror(ENOEXEC), ""},
        {"a working folder that is missing", runs.string(), "tool", dir.path() / "gone", no_such,
         ""},
    };
    for (const auto& c : cases) {
        test::ScopedEnv path("PATH", c.path_var);
        ProcessOptions options;
        options.capture_stdout = true;
        options.cwd = c.cwd;
        const ProcessResult r = run_process({c.program}, options);
        EXPECT_EQ(r.started, c.error.empty()) << c.label;
        EXPECT_EQ(r.start_error, c.error) << c.label;
        EXPECT_EQ(r.stdout_text, c.output) << c.label;
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << c.label;
        }
    }
}

TEST(ProcessStart, TheChildGetsNoOtherDescriptorOfThisProcess) {
    test::TempDir dir;
    // Opened without close-on-exec, as a library might.
    const int fd = ::open((dir.path() / "held").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 3);
    const std::string n = std::to_string(fd);
    const ProcessResult r =
        run_process({"sh", "-c", "ls /proc/$$/fd; test -e /proc/$$/fd/" + n + " && echo leaked"},
                    {.capture_stderr = false, .capture_stdout = true});
    ::close(fd);
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("leaked"), std::string::npos) << r.stdout_text;
}

TEST(ProcessStart, SignalsBlockedOrIgnoredHereStartAtTheirDefaults) {
    // The child sends itself SIGTERM and SIGPIPE: each must end it.
    struct Case {
        const char* label;
        int sig;
        bool block;   // blocked in the starting thread
        bool ignore;  // ignored by this process
        bool handle;  // caught by a handler of this process
    };
    const std::vector<Case> cases = {
        {"SIGTERM blocked", SIGTERM, true, false, false},
        {"SIGTERM ignored", SIGTERM, false, true, false},
        {"SIGTERM handled", SIGTERM, false, false, true},
        {"SIGPIPE ignored", SIGPIPE, false, true, false},
        {"SIGINT blocked and ignored", SIGINT, true, true, false},
    };
    for (const auto& c : cases) {
        struct sigaction old_action {};
        sigaction(c.sig, nullptr, &old_action);
        struct sigaction action {};
        if (c.ignore) action.sa_handler = SIG_IGN;
        if (c.handle) action.sa_handler = [](int) {};
        if (c.ignore || c.handle) sigaction(c.sig, &action, nullptr);
        sigset_t set, old_mask;
        sigemptyset(&set);
        sigaddset(&set, c.sig);
        pthread_sigmask(c.block ? SIG_BLOCK : SIG_UNBLOCK, &set, &old_mask);

        const ProcessResult r =
            run_process({"sh", "-c", "kill -" + std::to_string(c.sig) + " $$; echo survived"},
                        {.capture_stderr = false, .capture_stdout = true});

        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        sigaction(c.sig, &old_action, nullptr);
        EXPECT_EQ(r.signal, c.sig) << c.label;
        EXPECT_EQ(r.stdout_text, "") << c.label;
    }
}

TEST(ProcessGroup, WhatTheChildStartedGoesWithIt) {
    // The child starts a grandchild that holds its output, then either ends
    // or waits for it until told to stop. Either way the call returns at
    // once, not when the grandchild would end by itself.
    using namespace std::chrono;
    struct Case {
        const char* label;
        const char* then;  // what the child does after starting it
        bool stop;         // the call is stopped once the grandchild runs
    };
    const std::vector<Case> cases = {
        {"the child ends", "exit 0", false},
        {"the child is stopped", "wait", true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path pid_file = dir.path() / "grandchild";
        // The grandchild's pid, once the child has written it (0 if it never
        // does within `within`).
        auto grandchild_of = [&](milliseconds within) {
            const auto give_up = steady_clock::now() + within;
            for (;;) {
                pid_t pid = 0;
                std::ifstream(pid_file) >> pid;
                if (pid > 0 || steady_clock::now() > give_up) return pid;
                std::this_thread::sleep_for(milliseconds(5));
            }
        };
        std::stop_source stop;
        std::thread stopper;
        if (c.stop)
            stopper = std::thread([&] {
                grandchild_of(minutes(1));
                stop.request_stop();
            });
        ProcessOptions options;
        options.capture_stdout = true;
        options.own_group = true;
        options.stop = stop.get_token();
        options.stop_grace = milliseconds(100);
        ProcessResult r;
        const bool returned = test::returns_within(
            seconds(60),
            [&] {
                r = run_process(
                    {"sh", "-c",
                     "sleep 600 & echo $! > '" + pid_file.string() + ".tmp'; mv '" +
                         pid_file.string() + ".tmp' '" + pid_file.string() + "'; " + c.then},
                    options);
            },
            [&] {
                // What the call waits for: its grandchild goes (and the child
                // with it, when it waits for that).
                if (const pid_t pid = grandchild_of(seconds(0)); pid > 0) ::kill(pid, SIGKILL);
            });
        if (stopper.joinable()) stopper.join();
        EXPECT_TRUE(returned) << c.label << ": the call waited for the grandchild";
        EXPECT_EQ(r.stopped, c.stop) << c.label;
        const pid_t grandchild = grandchild_of(seconds(0));
        ASSERT_GT(grandchild, 0) << c.label;
        EXPECT_TRUE(test::await_ended(grandchild, seconds(60))) << c.label;
        if (!test::process_ended(grandchild)) ::kill(grandchild, SIGKILL);
    }
}

}  // namespace
}  // namespace qelvo
