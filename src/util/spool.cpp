/*
 * Streams bytes into a file through one writer thread, then renames that file into place or
 * removes it. The caller's thread queues copies with write() and the writer takes them out in
 * order; both sides share their state under one mutex and sleep on one condition variable. A
 * failed write is remembered and surfaces in finish(), which keep_as() runs before it closes and
 * renames. Files left by processes that are gone are found by name and swept separately.
 */
#include "util/spool.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "util/file.h"
#include "util/process_mark.h"

namespace qelvo {

namespace {

// ".upload-<pid>-<start>-<random>.part" (the writer's process mark, see
// util/process_mark.h): never a storage key, so never served, and the mark
// names the writer's lock, which tells whether it still runs.
constexpr std::string_view kPrefix = ".upload-";
constexpr std::string_view kSuffix = ".part";
// Copies waiting for the writer, at most: a reader faster than the disk
// waits for it rather than filling memory.
constexpr size_t kMaxInFlight = 8;

}  // namespace

Spool::Spool(const std::filesystem::path& dir) : lock_(dir) {
    std::random_device random;
    // O_EXCL refuses a name already taken, so a clash draws a new number; attempts 0 to 10 make
    // eleven tries, and any other error throws at once.
    for (int attempt = 0; fd_ < 0; ++attempt) {
        path_ = dir / (std::string(kPrefix) + own_process_mark() + "-" + std::to_string(random()) +
                       std::string(kSuffix));
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0 && (errno != EEXIST || attempt == 10)) throw FileError(std::strerror(errno));
    }
    // A constructor that throws runs no destructor, so the file is closed and removed here by
    // hand.
    try {
        writer_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {  // no thread to be had
        ::close(fd_);
        ::unlink(path_.c_str());
        throw FileError(e.what());
    }
}

Spool::~Spool() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    // Joined before the close, since the writer may still be writing to this descriptor.
    writer_.join();
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
}

void Spool::write(std::string_view data) {
    if (data.empty()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return in_flight_ < kMaxInFlight; });
    std::string buffer;
    if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
    }
    // The slot is counted before the unlocked copy, so in_flight_ cannot read zero while the copy
    // is still being made.
    ++in_flight_;
    lock.unlock();
    buffer.assign(data);
    lock.lock();
    queue_.push_back(std::move(buffer));
    changed_.notify_all();
}

void Spool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
        // Closing unkept (a kept file was finished first): the file goes.
        if (closing_) return;
        std::string buffer = std::move(queue_.front());
        queue_.pop_front();
        // After a failure later buffers are dropped unwritten but still counted out, so waiting
        // callers wake.
        const bool failed = error_ != 0;
        lock.unlock();
        int error = 0;
        const size_t done = failed ? 0 : write_all(fd_, buffer, error);
        lock.lock();
        if (error && !error_) error_ = error;
        size_ += done;
        free_.push_back(std::move(buffer));
        --in_flight_;
        changed_.notify_all();
    }
}

size_t Spool::finish() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last buffer leaves it before it is written.
    changed_.wait(lock, [&] { return in_flight_ == 0; });
    if (error_) throw FileError(std::strerror(error_));
    return size_;
}

void Spool::keep_as(const std::filesystem::path& path) {
    finish();
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw FileError(std::strerror(errno));
    }
    fd_ = -1;
    // Until the rename succeeds kept_ stays false, and the destructor removes the file.
    if (::rename(path_.c_str(), path.c_str()) != 0) throw FileError(std::strerror(errno));
    kept_ = true;
}

void remove_stale_spools(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
        std::string_view rest = std::string_view(name).substr(kPrefix.size());
        auto writer = take_process_mark(rest);
        if (!writer) {
            // Named by an earlier version: ".upload-<pid>-<random>.part".
            const auto dash = rest.find('-');
            // With "123-456.part" in rest, dash is 3 and the pid is 123.
            const std::string pid_text(rest.substr(0, dash));
            char* end = nullptr;
            const long pid = std::strtol(pid_text.c_str(), &end, 10);
            if (dash == std::string_view::npos || pid_text.empty() || *end != '\0' || pid <= 0 ||
                pid > INT32_MAX)
                continue;
            writer = ProcessMark{static_cast<pid_t>(pid), 0};
        }
        if (writer_gone(dir, *writer)) std::filesystem::remove(entry.path(), ec);
    }
}

}  // namespace qelvo
