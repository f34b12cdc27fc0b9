#pragma once
// Child processes started with an argument vector (never a shell). The pipes
// we make are close-on-exec, so they never leak into other children.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo {

struct ProcessResult {
    bool started = false;     // false: the program could not be started
    std::string start_error;  // why not (strerror text)
    int exit_code = -1;       // exit status, or -1 when killed by a signal
    int signal = 0;           // the signal that ended it, if any
    bool stopped = false;     // it was ended because `stop` fired
    std::string stderr_text;  // everything the child wrote to standard error
    std::string stdout_text;  // standard output, when captured
};

struct ProcessOptions {
    std::optional<std::filesystem::path> cwd;
    bool capture_stderr = true;
    bool capture_stdout = false;
    // When set, captured standard error is handed over chunk by chunk as it
    // arrives instead of being gathered in stderr_text.
    std::function<void(std::string_view)> on_stderr;
    // Return as soon as the child ends in failure (a non-zero exit or a
    // signal), with what it had written by then, instead of waiting for its
    // outputs to close (a grandchild may hold them open).
    bool return_on_failure = false;
    // When this fires, the child gets SIGTERM, and SIGKILL if it is still
    // there after `stop_grace`. Either way it is reaped before the call returns.
    std::stop_token stop;
    std::chrono::milliseconds stop_grace{2000};
    // The child leads a process group of its own, and the whole group is
    // killed once the child has ended (before it is reaped) or is stopped:
    // nothing it started outlives the call, nor holds its outputs open.
    bool own_group = false;
};

// Runs `argv[0]` (looked up on PATH when it has no slash) to its end.
// Standard input is /dev/null; an output not captured goes to /dev/null; no
// other descriptor of this process reaches the child. The child starts with
// no signal blocked and SIGPIPE, SIGINT and SIGTERM at their defaults,
// whatever this process has set for itself.
//
// The child dies with this process (SIGKILL, also when this process is
// killed before the child's program has started), so nothing it does runs on
// for nobody. The kernel sends that signal when the *thread* that started the
// child ends; that thread is the one waiting here, so it cannot end first.
// Its own children are not held to that.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace qelvo
