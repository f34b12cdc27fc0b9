#pragma once
// Bytes written to a file as they arrive, for uploads too large to hold in
// memory first. A thread of the spool's own does the writing, so the file
// fills while the request is still being read. The file is hidden in the
// folder it will be kept in, so keeping it is a rename; dropped unkept, it
// is removed. While the spool lives the process holds its writer lock in
// that folder (util/process_mark.h).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/process_mark.h"

namespace qelvo {

class Spool {
public:
    // A new file in `dir`. Throws FileError when it (or its thread) cannot
    // be made.
    explicit Spool(const std::filesystem::path& dir);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Queues a copy of `data`. Never fails here: a write that fails is
    // reported by finish().
    void write(std::string_view data);
    // Waits for every queued write. The file's size; FileError with the
    // system's text when a write failed.
    size_t finish();
    // Moves the finished file to `path` (in the same folder). FileError.
    void keep_as(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }

private:
    void run();

    WriterLock lock_;  // taken before the file is made, dropped after it goes
    std::filesystem::path path_;
    int fd_ = -1;
    bool kept_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;  // to write, in order
    std::vector<std::string> free_;  // written buffers, kept for reuse
    size_t in_flight_ = 0;           // buffers queued or being written
    bool closing_ = false;
    int error_ = 0;  // the first failed write's errno
    size_t size_ = 0;
    std::thread writer_;
};

// Removes spool files left in `dir` by processes that no longer run (see
// writer_gone).
void remove_stale_spools(const std::filesystem::path& dir);

}  // namespace qelvo
