#pragma once
// Looking at processes by pid, never by name across the machine: the
// children of one process, what the kernel says of one, and whether a pid
// is gone; and a bound on a call that waits for one.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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

// What the kernel says of a process: a line of /proc/<pid>/status (VmRSS,
// VmHWM…) in kB; -1 when it has no such line.
inline long status_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// True once no process has this pid (an unreaped zombie still counts).
inline bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// True once the process has ended: gone, or a zombie its parent has not
// reaped yet (an orphan's parent is whatever reaps orphans here, which may
// be slow to or never do so).
inline bool process_ended(pid_t pid) {
    if (process_gone(pid)) return true;
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Waits up to `within` for process_ended(pid).
inline bool await_ended(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits up to `within` until every process of the group has ended (gone,
// or a zombie that whatever reaps orphans here has not reaped yet).
inline bool await_group_ended(pid_t group, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    auto running = [group] {
        if (kill(-group, 0) != 0 && errno == ESRCH) return false;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            std::string stat;
            std::getline(std::ifstream(entry.path() / "stat"), stat);
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size()) continue;
            // After the name: state, parent, process group.
            char state = 0;
            long parent = 0, pgrp = 0;
            if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &parent, &pgrp) != 3)
                continue;
            if (pgrp == group && state != 'Z') return true;
        }
        return false;
    };
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs `work` here and tells whether it returned within `within`. When it
// has not by then, `release` runs on another thread to end what `work`
// waits for (a process holding its pipe, say), so that a call that hangs
// fails the test at the bound instead of holding it as long as the hang.
inline bool returns_within(std::chrono::milliseconds within, const std::function<void()>& work,
                           const std::function<void()>& release) {
    std::atomic<bool> released = false;
    {
        std::jthread watchdog([&](std::stop_token returned) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait_for(lock, returned, within, [] { return false; });
            if (returned.stop_requested()) return;
            released = true;
            release();
        });
        work();
    }  // the watchdog is told that `work` returned, and joined
    return !released;
}

}  // namespace qelvo::test
