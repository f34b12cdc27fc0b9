#pragma once
// Looking at processes by pid, never by name across the machine: the
// children of one process, and whether a pid is gone.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace qelvo::test {

// The children of `pid` (of any of its threads) whose command name is `comm`.
inline std::vector<pid_t> children_named(pid_t pid, std::string_view comm) {
    namespace fs = std::filesystem;
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            std::string name;
            std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), name);
            if (name == comm) out.push_back(child);
        }
    }
    return out;
}

// True once no process has this pid (an unreaped zombie still counts).
inline bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace qelvo::test
