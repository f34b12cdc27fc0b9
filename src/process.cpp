#include "process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qelvo {

namespace {

// Reads both pipes until each reaches end of file.
void drain(int out_fd, std::string* out, int err_fd, std::string* err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open_count = (out_fd >= 0) + (err_fd >= 0);
    char buf[8192];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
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
    drain(out_pipe[0], &result.stdout_text, err_pipe[0], &result.stderr_text);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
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
