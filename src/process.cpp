#include "process.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qelvo {

namespace {

bool failed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

// Reads both pipes until each reaches end of file. With a pidfd, the child's
// end is watched too: when it ends in failure, what is already in the pipes
// is taken and the reading stops (`status` then holds its wait status).
// Returns whether the child was reaped here.
bool drain(int out_fd, const std::function<void(std::string_view)>& on_out, int err_fd,
           const std::function<void(std::string_view)>& on_err, int pidfd, pid_t pid, int& status) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const std::function<void(std::string_view)>* sinks[2] = {&on_out, &on_err};
    int open_count = (out_fd >= 0) + (err_fd >= 0);
    bool reaped = false;
    char buf[8192];
    while (open_count > 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool stop = false;
        if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) {
            close(fds[2].fd);
            fds[2].fd = -1;
            if (waitpid(pid, &status, 0) == pid) {
                reaped = true;
                if (failed(status)) {
                    stop = true;
                    for (int i = 0; i < 2; ++i)
                        if (fds[i].fd >= 0)
                            fcntl(fds[i].fd, F_SETFL, fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
                }
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(stop || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))))
                continue;
            for (;;) {
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (*sinks[i])(std::string_view(buf, static_cast<size_t>(n)));
                    if (stop) continue;  // empty the pipe before giving up on it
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
        if (stop) break;
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    return reaped;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        result.start_error = "empty command";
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

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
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
    // A pidfd makes the child's end one more thing to poll beside its
    // outputs; without one (old kernels) the outputs are read to their end.
    const int pidfd =
        options.return_on_failure ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    int status = 0;
    const bool reaped = drain(
        out_pipe[0], [&](std::string_view d) { result.stdout_text.append(d); }, err_pipe[0],
        [&](std::string_view d) {
            if (options.on_stderr)
                options.on_stderr(d);
            else
                result.stderr_text.append(d);
        },
        pidfd, pid, status);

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
