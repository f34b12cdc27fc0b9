#include "util/process_mark.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file.h"

namespace qelvo {

namespace {

struct Stat {
    char state = 0;      // field 3: 'Z' for a zombie, 'X' for a dying one
    uint64_t start = 0;  // field 22
};

// Fields of /proc/<pid>/stat. The command name in field 2 may hold blanks
// and parentheses: the fields after it follow its last ')'.
std::optional<Stat> read_stat(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    Stat out;
    size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        at = stat.find_first_not_of(' ', at);
        if (at == std::string::npos) return std::nullopt;
        const size_t end = std::min(stat.find(' ', at), stat.size());
        if (field == 3) out.state = stat[at];
        if (field == 22) {
            for (size_t i = at; i < end; ++i) {
                if (stat[i] < '0' || stat[i] > '9') return std::nullopt;
                out.start = out.start * 10 + static_cast<uint64_t>(stat[i] - '0');
            }
        }
        at = end;
    }
    return out;
}

std::optional<uint64_t> take_number(std::string_view& text) {
    size_t n = 0;
    uint64_t value = 0;
    while (n < text.size() && n < 19 && text[n] >= '0' && text[n] <= '9')
        value = value * 10 + static_cast<uint64_t>(text[n++] - '0');
    if (n == 0 || (n < text.size() && text[n] >= '0' && text[n] <= '9')) return std::nullopt;
    text.remove_prefix(n);
    return value;
}

// ".writer-<pid>-<start>": never a storage key, so never served.
constexpr std::string_view kLockPrefix = ".writer-";

std::string lock_name(const ProcessMark& mark) {
    return std::string(kLockPrefix) + std::to_string(mark.pid) + "-" + std::to_string(mark.start);
}

// Whether `path` still names the file open at `fd`: a start may have removed
// the lock file (as an ended process's) between its open and its lock.
bool still_named(int fd, const std::string& path) {
    struct stat open_file {
    }, named{};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// A descriptor holding a shared lock on the file `path` names, made if need
// be. Throws FileError.
int take_shared_lock(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throw FileError(std::strerror(errno));
        int rc;
        while ((rc = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
        }
        const int error = errno;
        if (rc == 0 && still_named(fd, path)) return fd;
        ::close(fd);
        if (rc != 0) throw FileError(std::strerror(error));
        // Removed by a start in between: made again. A start removes it
        // only while nobody holds it, so this ends once the lock is had.
        if (attempt == 100) throw FileError(std::strerror(ESTALE));
    }
}

// The locks this process holds, one per folder, with the number of holds.
struct HeldLock {
    std::string path;
    int fd = -1;
    size_t holds = 0;
};
using FolderId = std::pair<dev_t, ino_t>;

// Never destroyed: a hold may be dropped by a thread still at work at exit.
std::mutex& held_mutex() {
    static auto* const mutex = new std::mutex();
    return *mutex;
}
std::map<FolderId, HeldLock>& held_locks() {
    static auto* const locks = new std::map<FolderId, HeldLock>();
    return *locks;
}

}  // namespace

const std::string& own_process_mark() {
    static const std::string* const mark =
        new std::string(std::to_string(::getpid()) + "-" +
                        std::to_string(read_stat("self").value_or(Stat{}).start));
    return *mark;
}

std::optional<ProcessMark> take_process_mark(std::string_view& text) {
    std::string_view rest = text;
    const auto pid = take_number(rest);
    if (!pid || *pid == 0 || *pid > INT32_MAX || !rest.starts_with('-')) return std::nullopt;
    rest.remove_prefix(1);
    const auto start = take_number(rest);
    if (!start || !rest.starts_with('-')) return std::nullopt;
    rest.remove_prefix(1);
    text = rest;
    return ProcessMark{static_cast<pid_t>(*pid), *start};
}

bool process_ended(const ProcessMark& mark) {
    if (::kill(mark.pid, 0) != 0 && errno == ESRCH) return true;
    // The pid is there, but it may be a zombie, or another process by now.
    const auto stat = read_stat(std::to_string(mark.pid));
    if (!stat) return false;
    if (stat->state == 'Z' || stat->state == 'X') return true;
    return mark.start != 0 && stat->start != mark.start;
}

WriterLock::WriterLock(const std::filesystem::path& dir) {
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) throw FileError(std::strerror(errno));
    const std::string path = (dir / (std::string(kLockPrefix) + own_process_mark())).string();
    std::lock_guard guard(held_mutex());
    auto& locks = held_locks();
    const FolderId id{folder.st_dev, folder.st_ino};
    auto it = locks.find(id);
    if (it == locks.end()) {
        const int fd = take_shared_lock(path);
        it = locks.emplace(id, HeldLock{path, fd, 0}).first;
    } else if (!still_named(it->second.fd, it->second.path)) {
        // Removed by hand while held: the files marked from now on are
        // covered by a new one.
        const int fd = take_shared_lock(it->second.path);
        ::close(it->second.fd);
        it->second.fd = fd;
    }
    ++it->second.holds;
    dev_ = folder.st_dev;
    ino_ = folder.st_ino;
    held_ = true;
}

WriterLock::WriterLock(WriterLock&& other) noexcept
    : dev_(other.dev_), ino_(other.ino_), held_(std::exchange(other.held_, false)) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        WriterLock dropped(std::move(*this));
        dev_ = other.dev_;
        ino_ = other.ino_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

WriterLock::~WriterLock() {
    if (!held_) return;
    std::lock_guard guard(held_mutex());
    auto& locks = held_locks();
    const auto it = locks.find({dev_, ino_});
    if (it == locks.end() || --it->second.holds > 0) return;
    // Removed while still locked, so no start ever finds it free while this
    // process is at work; and only when no one else holds it (a studio in
    // another pid namespace may carry the same mark and share the file).
    if (::flock(it->second.fd, LOCK_EX | LOCK_NB) == 0 &&
        still_named(it->second.fd, it->second.path))
        ::unlink(it->second.path.c_str());
    ::close(it->second.fd);
    locks.erase(it);
}

bool writer_gone(const std::filesystem::path& dir, const ProcessMark& mark) {
    const std::filesystem::path path = dir / lock_name(mark);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (!free) return false;
    } else if (errno != ENOENT) {
        return false;  // cannot be told: kept
    }
    // No lock held (none was, before versions that lock): the mark decides.
    return process_ended(mark);
}

void remove_ended_writer_locks(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kLockPrefix)) continue;
        const std::string marked = name.substr(kLockPrefix.size()) + "-";
        std::string_view rest = marked;
        const auto mark = take_process_mark(rest);
        if (!mark || !rest.empty()) continue;
        const std::string path = entry.path().string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // Removed while locked here: a process that opened it meanwhile finds
        // it gone once it has its lock, and makes another.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && process_ended(*mark) && still_named(fd, path))
            ::unlink(path.c_str());
        ::close(fd);
    }
}

}  // namespace qelvo
