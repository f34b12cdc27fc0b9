#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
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
    bool own_group = false;  // signals go to the child's whole group
    int pidfd = -1;
    int stop_fd = -1;  // readable once the stop fired
    std::chrono::milliseconds grace{0};
};

// Reaps the child if it has ended (waiting for that unless `options` holds
// WNOHANG). The group of a child that leads its own is killed first: while
// the child is not reaped, its pid cannot name another group.
bool reap_child(const Watch& w, int& status, int options) {
    if (w.own_group) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOWAIT | options) != 0 ||
            info.si_pid != w.pid)
            return false;
        kill(-w.pid, SIGKILL);
    }
    return waitpid(w.pid, &status, options) == w.pid;
}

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
    auto reap = [&](int options) { reaped = reap_child(w, status, options); };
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
            if (!reaped) kill(w.own_group ? -w.pid : w.pid, SIGTERM);
            kill_at = Clock::now() + w.grace;
        }
        if (stopped && !killed && !reaped && Clock::now() >= kill_at) {
            kill(w.own_group ? -w.pid : w.pid, SIGKILL);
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

// What the child needs, all made before the fork: in a process with other
// threads the child may only make async-signal-safe calls until its exec
// (no allocation, no locks).
struct Launch {
    std::vector<std::string> programs;  // execve tries each in turn, as execvp would
    std::vector<char*> argv;
    char** envp = nullptr;
    const char* cwd = nullptr;
    int out_fd = -1;  // write ends of the pipes, or -1 for /dev/null
    int err_fd = -1;
    int report_fd = -1;  // close-on-exec: carries the errno of a failed start
    pid_t parent = 0;
    bool own_group = false;
};

// The paths to try for `file`: itself when it has a slash, else each folder
// of PATH (an empty entry is the working folder).
std::vector<std::string> programs_for(const std::string& file) {
    if (file.find('/') != std::string::npos) return {file};
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string_view dir = dirs.substr(at, colon - at);
        out.push_back(dir.empty() ? file : std::string(dir) + "/" + file);
        if (colon == dirs.size()) break;
        at = colon + 1;
    }
    return out;
}

// The child's end when its program cannot be started: the reason goes to
// the parent through the report pipe.
[[noreturn]] void fail_start(int report_fd, int error) {
    while (write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// The child, from its fork to its exec.
[[noreturn]] void launch(const Launch& l) {
    int report = l.report_fd;
    auto fail = [&](int error) { fail_start(report, error); };
    // The child dies with the thread that started it. run_process waits for
    // the child on that thread, so this happens only when the whole process
    // dies. A parent that died before this line is caught by the check.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (getppid() != l.parent) _exit(127);
    if (l.own_group && setpgid(0, 0) != 0) fail(errno);

    // Every signal is blocked since the fork (a handler of the parent's must
    // not run here). Handlers go back to their defaults, as the exec would
    // do; so do SIGPIPE, SIGINT, SIGTERM and SIGHUP when ignored. Then the
    // child starts with no signal blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
        const bool keep_ignored = action.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGINT &&
                                  sig != SIGTERM && sig != SIGHUP;
        if (keep_ignored) continue;
        struct sigaction fresh = {};
        fresh.sa_handler = SIG_DFL;
        sigaction(sig, &fresh, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Standard input, output and error. A pipe end that happens to be 0, 1
    // or 2 is first moved out of the way of the three.
    int sources[3] = {-1, l.out_fd, l.err_fd};
    for (int* fd : {&sources[1], &sources[2], &report})
        if (*fd >= 0 && *fd <= 2 && (*fd = fcntl(*fd, F_DUPFD_CLOEXEC, 3)) < 0) _exit(127);
    for (int target = 0; target <= 2; ++target) {
        int fd = sources[target];
        if (fd < 0) {
            fd = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) fail(errno);
            if (fd == target) continue;
        }
        if (dup2(fd, target) < 0) fail(errno);
        if (sources[target] < 0) close(fd);
    }
    if (l.cwd && chdir(l.cwd) != 0) fail(errno);
    // Nothing else this process has open reaches the program, even what
    // another thread opened without close-on-exec (a listening socket, say).
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    bool denied = false;
    int error = ENOENT;
    for (const auto& program : l.programs) {
        execve(program.c_str(), l.argv.data(), l.envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                   error != ETIMEDOUT) {
            break;
        }
    }
    fail_start(report, denied && (error == ENOENT || error == ENOTDIR || error == ESTALE ||
                                  error == ENODEV || error == ETIMEDOUT)
                           ? EACCES
                           : error);
}

// Starts the child; its pid, or the errno of a failed start.
pid_t start(const Launch& plan, int& error) {
    // Signals stay blocked in the child until it has put back its handlers.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) launch(plan);
    // Also here, so the group exists before anything is sent to it, whichever
    // side runs first (once the child has run its program, this fails
    // harmlessly).
    if (pid > 0 && plan.own_group) setpgid(pid, pid);
    error = pid < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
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

    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        result.start_error = std::strerror(errno);
        close_all();
        return result;
    }
    Launch plan;
    plan.programs = programs_for(argv[0]);
    for (const auto& a : argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    plan.envp = environ;
    plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    plan.out_fd = out_pipe[1];
    plan.err_fd = err_pipe[1];
    plan.report_fd = report[1];
    plan.parent = getpid();
    plan.own_group = options.own_group;

    int error = 0;
    const pid_t pid = start(plan, error);
    // Our copies of the write ends go now, so the reads below see end of file.
    for (int* fd : {&err_pipe[1], &out_pipe[1], &report[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    // End of file on the report pipe: the exec went through.
    if (pid > 0) {
        ssize_t n;
        while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (n != sizeof error) error = 0;
        if (error != 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    close(report[0]);
    if (error != 0) {
        close_all();
        result.start_error = std::strerror(error);
        return result;
    }
    result.started = true;

    Watch watch{pid,
                out_pipe[0],
                err_pipe[0],
                options.return_on_failure || options.stop.stop_possible() || options.own_group,
                options.return_on_failure,
                options.own_group};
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

    while (!reaped && !reap_child(watch, status, 0)) {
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
