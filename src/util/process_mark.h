#pragma once
// Which process left a file behind. Files a process writes while at work
// (upload spools, notes of files not yet recorded) carry its mark in their
// names, so that a later start can remove what a process that has ended
// left, and leave what a running one is still working on. A pid alone is not
// enough: after a restart the same pid may be given to another process (a
// container's first processes get the same pids every time), so the mark
// also holds the process's start time.

#include <cstdint>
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

}  // namespace qelvo
