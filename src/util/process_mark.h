#pragma once
// Which process left a file behind. Files a process writes while at work
// (upload spools, notes of files not yet recorded) carry its mark in their
// names, so that a later start can remove what a process that has ended
// left, and leave what a running one is still working on. A pid alone is not
// enough: after a restart the same pid may be given to another process (a
// container's first processes get the same pids every time), so the mark
// also holds the process's start time.
//
// Nor is a pid and start time enough where processes share a folder across
// pid namespaces (a sandbox or a container on the same data folder): there a
// running writer's pid names another process, or none. So while a process
// has such files in a folder it also holds a lock that the kernel keeps for
// it and drops when it ends, however it ends: a shared flock on
// "<folder>/.writer-<pid>-<start>". A file is the leftover of an ended
// process only when its writer's lock can be taken and the mark says it
// ended (files of versions that held no lock are judged by the mark alone).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qelvo {

struct ProcessMark {
    pid_t pid = 0;
    uint64_t start = 0;  // clock ticks after boot, as /proc tells it; 0: not known
};

// "<pid>-<start>" of this process.
const std::string& own_process_mark();

// Reads "<pid>-<start>-" from the front of `text` and drops it from there.
// Nothing (and `text` unchanged) when it is not there.
std::optional<ProcessMark> take_process_mark(std::string_view& text);

// Whether the process has ended. A process that cannot be looked at counts
// as running, so its files stay.
bool process_ended(const ProcessMark& mark);

// This process's hold on its lock in a folder, taken before it puts its mark
// on a file there and kept until that file is gone (or no longer marked).
// The lock file is made with the first hold on the folder and removed with
// the last. Its descriptor is closed on exec, so a program started by this
// process never holds it.
class WriterLock {
public:
    // Throws FileError when the lock file cannot be made or locked.
    explicit WriterLock(const std::filesystem::path& dir);
    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&& other) noexcept;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock();

private:
    // The folder's identity: one lock per folder however its path is spelt.
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool held_ = false;  // false once moved from
};

// Whether the files that `mark` names in `dir` are left over: no process
// holds that mark's lock in `dir` (taken here for a moment to tell), and
// the process has ended.
bool writer_gone(const std::filesystem::path& dir, const ProcessMark& mark);

// Removes the lock files in `dir` of processes that have ended.
void remove_ended_writer_locks(const std::filesystem::path& dir);

}  // namespace qelvo
