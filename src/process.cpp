#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qelvo {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd (old kernels) a watched child is looked at this often.
constexpr int kChildCheckMs = 50;

bool failed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

// One run of a started child: its outputs, its end and the stop request.
struct Watch {
    pid_t pid;
    int out_fd;
    int err_fd;
    // Watching the child's end (besides its outputs) is needed to give up on
    // the outputs after a failure, and to see a stopped child go even when it
    // has closed them.
    bool watch_child;
    bool return_on_failure;
    int pidfd = -1;
    int stop_fd = -1;  // readable once the stop fired
    std::chrono::milliseconds grace{0};
};

// Reads both pipes until each reaches end of file; when the child is
// watched, until it has been reaped as well. A failure with
// `return_on_failure`, or a stop, ends the reading early, after what is
// already in the pipes has been taken. Returns whether the child was reaped
// here (`status` then holds its wait status).
bool drain(Watch& w, const std::function<void(std::string_view)>& on_out,
           const std::function<void(std::string_view)>& on_err, int& status, bool& stopped) {
    enum { kOut, kErr, kPid, kStop };
    pollfd fds[4] = {
        {w.out_fd, POLLIN, 0}, {w.err_fd, POLLIN, 0}, {w.pidfd, POLLIN, 0}, {w.stop_fd, POLLIN, 0}};
    const std::function<void(std::string_view)>* sinks[2] = {&on_out, &on_err};
    int open_count = (w.out_fd >= 0) + (w.err_fd >= 0);
    bool reaped = false, killed = false;
    Clock::time_point kill_at{};
    char buf[8192];
    auto reap = [&](int options) {
        const pid_t r = waitpid(w.pid, &status, options);
        if (r == w.pid) reaped = true;
    };
    while (open_count > 0 || (w.watch_child && !reaped)) {
        int timeout = -1;
        if (w.watch_child && fds[kPid].fd < 0 && !reaped) timeout = kChildCheckMs;
        if (stopped && !killed) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(kill_at - Clock::now()).count();
            const int until_kill = static_cast<int>(std::max<int64_t>(0, left));
            timeout = timeout < 0 ? until_kill : std::min(timeout, until_kill);
        }
        const int ready = poll(fds, 4, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[kStop].fd >= 0 && (fds[kStop].revents & POLLIN)) {
            fds[kStop].fd = -1;
            stopped = true;
            if (!reaped) kill(w.pid, SIGTERM);
            kill_at = Clock::now() + w.grace;
        }
        if (stopped && !killed && !reaped && Clock::now() >= kill_at) {
            kill(w.pid, SIGKILL);
            killed = true;
        }
        bool give_up = false;
        if (!reaped && w.watch_child) {
            if (fds[kPid].fd >= 0 && (fds[kPid].revents & POLLIN)) {
                close(fds[kPid].fd);
                fds[kPid].fd = -1;
                reap(0);
            } else if (fds[kPid].fd < 0) {
                reap(WNOHANG);
            }
            // A grandchild may hold the outputs open after the child ended.
            if (reaped && (stopped || (w.return_on_failure && failed(status)))) give_up = true;
        }
        if (reaped && stopped) give_up = true;
        if (give_up) {
            for (int i : {kOut, kErr})
                if (fds[i].fd >= 0)
                    fcntl(fds[i].fd, F_SETFL, fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
        }
        for (int i : {kOut, kErr}) {
            if (fds[i].fd < 0 || !(give_up || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))))
                continue;
            for (;;) {
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (*sinks[i])(std::string_view(buf, static_cast<size_t>(n)));
                    if (give_up) continue;  // empty the pipe before giving up on it
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (!(n < 0 && errno == EAGAIN)) {  // end of file or a read error
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                }
                break;
            }
        }
        if (give_up) break;
    }
    for (int i : {kOut, kErr, kPid})
        if (fds[i].fd >= 0) close(fds[i].fd);
    return reaped;
}

// The child starts clean of what this process set for itself: signals that
// a server blocks to wait for them, and SIGPIPE that it ignores.
void reset_signals(posix_spawnattr_t& attr) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        result.start_error = "empty command";
        return result;
    }
    if (options.stop.stop_requested()) {
        result.start_error = "stopped";
        result.stopped = true;
        return result;
    }
    int err_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {err_pipe[0], err_pipe[1], out_pipe[0], out_pipe[1]})
            if (fd >= 0) close(fd);
    };
    if ((options.capture_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) ||
        (options.capture_stdout && pipe2(out_pipe, O_CLOEXEC) != 0)) {
        result.start_error = std::strerror(errno);
        close_all();
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_stdout)
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.capture_stderr)
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    reset_signals(attr);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Our copies of the write ends go now, so the reads below see end of file.
    for (int* fd : {&err_pipe[1], &out_pipe[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (rc != 0) {
        close_all();
        result.start_error = std::strerror(rc);
        return result;
    }
    result.started = true;

    Watch watch{pid, out_pipe[0], err_pipe[0],
                options.return_on_failure || options.stop.stop_possible(),
                options.return_on_failure};
    watch.grace = options.stop_grace;
    // A pidfd makes the child's end one more thing to poll beside its outputs.
    if (watch.watch_child) watch.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The stop arrives on another thread; it only wakes the poll, so every
    // signal to the child is sent from here, before the child is reaped (its
    // pid cannot have been reused by then).
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (options.stop.stop_possible()) {
        watch.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (watch.stop_fd >= 0)
            on_stop.emplace(options.stop, std::function<void()>([fd = watch.stop_fd] {
                                const uint64_t one = 1;
                                [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
                            }));
    }
    int status = 0;
    const bool reaped = drain(
        watch, [&](std::string_view d) { result.stdout_text.append(d); },
        [&](std::string_view d) {
            if (options.on_stderr)
                options.on_stderr(d);
            else
                result.stderr_text.append(d);
        },
        status, result.stopped);
    on_stop.reset();  // waits for a callback running right now
    if (watch.stop_fd >= 0) close(watch.stop_fd);

    while (!reaped && waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace qelvo
