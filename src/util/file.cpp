#include "util/file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelvo {

std::string read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError(std::strerror(errno));
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw FileError(std::strerror(err));
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

size_t write_all(int fd, std::string_view bytes, int& error) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

namespace {

// Folders open at once while a tree is emptied; what lies deeper is moved up
// to the top of the tree first, so a nesting of any depth needs no more
// descriptors (nor a path longer than the system takes).
constexpr size_t kOpenLevels = 16;

bool unlink_at(int dir, const char* name, int flags) {
    return ::unlinkat(dir, name, flags) == 0 || errno == ENOENT;
}

// Moves the folder `name` of `dir` into `top` under a name of its own.
bool move_up(int dir, const char* name, int top, uint64_t& moved) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string fresh = ".deep-" + std::to_string(moved++);
        if (::renameat2(dir, name, top, fresh.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL) {  // a file system without RENAME_NOREPLACE
            struct stat st {};
            if (::fstatat(top, fresh.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
            return ::renameat(dir, name, top, fresh.c_str()) == 0;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) return false;
    }
    return false;
}

// One walk over the folder `top`: removes what it can, down to kOpenLevels,
// and moves deeper folders up into `top`. True when it removed or moved
// anything.
bool empty_once(int top, uint64_t& moved) {
    struct Level {
        DIR* dir;
        std::string name;  // in the level above
    };
    std::vector<Level> levels;
    const auto open_level = [&](int at, const char* name) {
        const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir && fd >= 0) ::close(fd);
        if (dir) levels.push_back({dir, name});
        return dir != nullptr;
    };
    // A description of its own: each walk reads `top` from its start.
    if (!open_level(top, ".")) return false;
    bool progress = false;
    while (!levels.empty()) {
        DIR* const dir = levels.back().dir;
        const int fd = ::dirfd(dir);
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            // As empty as it gets: the level above takes it out.
            const std::string name = std::move(levels.back().name);
            ::closedir(dir);
            levels.pop_back();
            if (!levels.empty() &&
                ::unlinkat(::dirfd(levels.back().dir), name.c_str(), AT_REMOVEDIR) == 0)
                progress = true;
            continue;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (entry->d_type != DT_DIR) {
            if (::unlinkat(fd, name, 0) == 0) {
                progress = true;
                continue;
            }
            if (errno != EISDIR) continue;  // it stays; the folder's removal fails
        }
        if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) {
            progress = true;
        } else if (errno == ENOTEMPTY || errno == EEXIST) {
            if (levels.size() < kOpenLevels)
                open_level(fd, name);
            else if (move_up(fd, name, top, moved))
                progress = true;
        }
    }
    return progress;
}

}  // namespace

bool remove_tree(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const std::string leaf = path.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    const int at = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return errno == ENOENT;
    bool removed = unlink_at(at, leaf.c_str(), 0);
    if (!removed && errno == EISDIR) {
        const int top = ::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        uint64_t moved = 0;
        for (bool progress = true; top >= 0; progress = empty_once(top, moved)) {
            removed = unlink_at(at, leaf.c_str(), AT_REMOVEDIR);
            if (removed || (errno != ENOTEMPTY && errno != EEXIST) || !progress) break;
        }
        if (top >= 0) ::close(top);
        if (top < 0 && errno == ENOENT) removed = true;
    }
    ::close(at);
    return removed;
}

}  // namespace qelvo
