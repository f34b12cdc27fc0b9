#pragma once
// A program started by a test: its standard output on a pipe, from which the
// first line (a READY line) is read, unless the program prints none; ended
// with SIGTERM and reaped when the object goes.

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qelvo::test {

// Limits of open files for a child: soft and hard.
struct OpenFiles {
    rlim_t soft = 0, hard = 0;
};

class Child {
public:
    // `input`, when not empty, is written to the child's standard input,
    // which is then closed. With `read_first_line` false the constructor
    // returns at once (for a program that prints no READY line).
    // `open_files`, when not zero, sets the child's soft and hard limits of
    // open files.
    explicit Child(const std::vector<std::string>& argv, const std::string& input = "",
                   bool read_first_line = true, OpenFiles open_files = {}) {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(in[0], STDIN_FILENO);
            for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
            if (open_files.hard) {
                const rlimit limit{open_files.soft, open_files.hard};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
            throw std::runtime_error("write to the child's input");
        close(in[1]);
        char c;
        while (read_first_line && read(out[0], &c, 1) == 1 && c != '\n') first_line_ += c;
        close(out[0]);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& first_line() const { return first_line_; }

    // Sends SIGTERM (unless the child has ended) and returns its wait status.
    int stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    // Waits for the child to end by itself and returns its wait status.
    int wait() {
        if (pid_ > 0) {
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    std::string first_line_;
};

}  // namespace qelvo::test
