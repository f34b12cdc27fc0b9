#include "shell/program_folder.h"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"
#include "shell/tar_reader.h"
#include "shell/updater.h"
#include "util/file.h"
#include "util/ids.h"

namespace qelvo::program_folder {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLinkName = "qelvo";
constexpr std::string_view kFolderPrefix = "qelvo-";
// Everything an install makes before the switch starts with this: the fresh
// folder ".qelvo-new-<version>-XXXXXX" and the new link ".qelvo-link-<hex>"
// (after an exchange, the old real folder goes by that name).
constexpr std::string_view kTempPrefix = ".qelvo-";
constexpr std::string_view kNewPrefix = ".qelvo-new-";
constexpr std::string_view kLinkPrefix = ".qelvo-link-";
constexpr size_t kLinkIdLength = 12;
// A folder on its way out takes this name first, so no program starts from
// it half-removed.
constexpr std::string_view kOldPrefix = ".qelvo-old-";
// ".qelvo-retired-<version>": the update switched (or is switching) away from
// the folder "qelvo-<version>", which goes once the link does not name it.
// Dropped when the link names it after all: that switch never came.
constexpr std::string_view kRetiredPrefix = ".qelvo-retired-";
// ".qelvo-made-<version>": the update named the folder "qelvo-<version>". It
// lasts while the folder does, so the folder goes whenever the link does not
// name it, also after another installer switched away from it.
constexpr std::string_view kMadePrefix = ".qelvo-made-";
// The lock that installs, clean-ups and `cmake --install` take on the folder
// of program folders (see CMakeLists.txt): an open file description lock,
// which excludes the installer's POSIX record lock as well as other holders
// in this process. It stays for good: a lock file that goes can be locked by
// two at once.
constexpr const char* kLockName = ".qelvo-lock";
// The descriptor of a folder hold that an exec passes on.
constexpr const char* kHoldVariable = "QELVO_FOLDER_HOLD";
// A program that does not tell its version within this is not a studio's.
constexpr auto kVersionTimeout = 10s;

std::string with_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

std::optional<updater::Version> folder_version(std::string_view name) {
    if (name.substr(0, kFolderPrefix.size()) != kFolderPrefix) return std::nullopt;
    return updater::parse_version(name.substr(kFolderPrefix.size()));
}

bool lstat_is(const fs::path& path, mode_t type) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// One install or clean-up at a time per folder of program folders, and none
// while `cmake --install` writes there.
class FolderLock {
public:
    FolderLock(const fs::path& dir, bool wait)
        : dir_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          fd_(::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) {
        if (!dir_ || !fd_) return;
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        int rc;
        do rc = ::fcntl(fd_.get(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return;
        // Studios built before the lock file lock the folder itself with
        // flock, which the record lock never meets: an update of one of them
        // may still be running beside this studio, so take theirs too.
        do rc = ::flock(dir_.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            whole.l_type = F_UNLCK;
            ::fcntl(fd_.get(), F_OFD_SETLK, &whole);
            return;
        }
        held_ = true;
    }
    bool held() const { return held_; }
    void sync() const { ::fsync(dir_.get()); }

private:
    Fd dir_, fd_;
    bool held_ = false;
};

// What the link names now.
struct Current {
    bool legacy = false;  // a real folder where the link belongs
    std::string name;     // the versioned folder's name, when linked
    fs::path folder;
};

std::optional<Current> current_of(const fs::path& link, std::string& error) {
    if (lstat_is(link, S_IFDIR)) return Current{true, "", link};
    if (!lstat_is(link, S_IFLNK)) {
        error = link.string() + " is neither the program folder's link nor the folder";
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec || target.has_parent_path() || !folder_version(target.string())) {
        error = link.string() + " does not name a versioned folder beside it";
        return std::nullopt;
    }
    return Current{false, target.string(), link.parent_path() / target};
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The names the updater gives its hidden entries (an installer's own
// temporary names, such as ".qelvo-link-install", are not among them).
bool updater_entry(std::string_view name) {
    if (starts_with(name, kNewPrefix) || starts_with(name, kOldPrefix)) return true;
    if (!starts_with(name, kLinkPrefix)) return false;
    const std::string_view id = name.substr(kLinkPrefix.size());
    return id.size() == kLinkIdLength &&
           id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

fs::path retired_mark(const fs::path& dir, const std::string& version) {
    return dir / (std::string(kRetiredPrefix) + version);
}

fs::path made_mark(const fs::path& dir, const std::string& version) {
    return dir / (std::string(kMadePrefix) + version);
}

// Removes the folder `path` unless a program holds it. One of ours with a
// visible name first takes a hidden one, and its `marks` go then: from that
// rename on, no program starts from it (see hold_own_folder).
void remove_unheld(const fs::path& dir, const fs::path& path, const FolderLock& lock,
                   const std::vector<fs::path>& marks = {}) {
    std::error_code ec;
    Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // Gone, or not a folder the update made: the marks have nothing to name.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            for (const auto& mark : marks) fs::remove(mark, ec);
        return;
    }
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return;  // still in use
    fs::path doomed = path;
    if (!starts_with(path.filename().string(), kOldPrefix)) {
        doomed = dir / (std::string(kOldPrefix) + new_hex_id().substr(0, kLinkIdLength));
        if (::rename(path.c_str(), doomed.c_str()) != 0) return;
        for (const auto& mark : marks) fs::remove(mark, ec);
        lock.sync();
    }
    remove_tree(doomed);
}

// The update's hidden entries, and the folders it made or retired that the
// link does not name, all as far as no program holds them.
void remove_leftovers(const fs::path& dir, const std::string& current_name,
                      const FolderLock& lock) {
    std::error_code ec;
    std::vector<fs::path> entries;
    std::map<std::string, std::vector<fs::path>> doomed;  // folder name -> its marks
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (updater_entry(name)) entries.push_back(it->path());
        const bool retired = starts_with(name, kRetiredPrefix);
        if (!retired && !starts_with(name, kMadePrefix)) continue;
        const std::string folder = std::string(kFolderPrefix) +
                                   name.substr((retired ? kRetiredPrefix : kMadePrefix).size());
        if (!folder_version(folder)) continue;
        if (folder != current_name)
            doomed[folder].push_back(it->path());
        else if (retired)  // marked for a switch that did not happen
            fs::remove(it->path(), ec);
    }
    for (const auto& path : entries) {
        if (lstat_is(path, S_IFLNK))  // a new link that was never switched
            fs::remove(path, ec);
        else
            remove_unheld(dir, path, lock);
    }
    for (const auto& [folder, marks] : doomed) remove_unheld(dir, dir / folder, lock, marks);
}

// An entry's name or link target as it would reach the system calls, which
// end it at its first NUL: it is refused, never cut short.
std::string nul_error(const std::string& path) {
    return "an archive entry holds a NUL byte: " + path.substr(0, path.find('\0')) + "\\0…";
}

// Entry names are relative paths inside the folder: "." and empty parts are
// dropped, an absolute name, a ".." part or a NUL byte refused.
std::optional<std::vector<std::string>> entry_parts(const std::string& path, std::string& error) {
    if (path.find('\0') != std::string::npos) {
        error = nul_error(path);
        return std::nullopt;
    }
    if (!path.empty() && path[0] == '/') {
        error = "an archive entry is absolute: " + path;
        return std::nullopt;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        if (part == "..") {
            error = "an archive entry leads out of the folder: " + path;
            return std::nullopt;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

bool has_dotdot(const std::string& path) {
    std::string error;
    return !entry_parts(path.empty() || path[0] != '/' ? path : path.substr(1), error);
}

std::string over_cap(uint64_t cap) { return "the release unpacks to more than " + cap_text(cap); }

// What an unpacking may still make.
class Budget {
public:
    explicit Budget(uint64_t cap) : left_(cap), cap_(cap) {}
    // Takes `bytes` and the room of one entry, or says why it cannot.
    std::string take(uint64_t bytes) {
        constexpr uint64_t kEntry = 4096;
        if (bytes > left_ || left_ - bytes < kEntry) return over_cap(cap_);
        left_ -= bytes + kEntry;
        return {};
    }

private:
    uint64_t left_, cap_;
};

// Opens (making it when missing) the folder `parts[0..n)` below `root`,
// never through a link.
Fd open_parent(int root, const std::vector<std::string>& parts, Budget& budget,
               std::string& error) {
    Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int fd =
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            error = budget.take(0);
            if (!error.empty()) return Fd();
            if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
                error = with_errno("cannot make a folder of the release");
                return Fd();
            }
            fd = ::openat(dir.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            error = "an archive entry lies below something that is not a folder: " + parts[i];
            return Fd();
        }
        dir = Fd(fd);
    }
    return dir;
}

std::string write_file(tar::GzipTarReader& reader, int parent, const std::string& leaf,
                       const tar::Entry& entry) {
    Fd fd(
        ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST) return "an archive entry appears twice: " + entry.path;
        return with_errno("cannot write " + entry.path);
    }
    std::vector<char> buffer(256 * 1024);
    while (const size_t n = reader.read(buffer.data(), buffer.size())) {
        int error = 0;
        if (write_all(fd.get(), std::string_view(buffer.data(), n), error) < n) {
            errno = error;
            return with_errno("cannot write " + entry.path);
        }
    }
    // Nobody but the owner writes a program; no set-id bits.
    if (::fchmod(fd.get(), entry.mode & 0755) != 0 || ::fsync(fd.get()) != 0)
        return with_errno("cannot write " + entry.path);
    return {};
}

// Unpacks the archive read from `archive` into the folder `root`. The
// side-car is not the archive's to give: whatever it holds by that name is
// left out. The cap bounds both what is made (the budget) and the work of
// reading: every byte the archive inflates to, made, skipped or after its
// end, counts (the reader's cap).
std::string unpack(int archive, int root, const InstallHooks& hooks) {
    try {
        tar::GzipTarReader reader(archive, hooks.unpacked_cap);
        Budget budget(hooks.unpacked_cap);
        bool wrote_file = false;
        while (auto entry = reader.next()) {
            std::string error;
            const auto parts = entry_parts(entry->path, error);
            if (!parts) return error;
            if (entry->path.size() > kMaxEntryName)
                return "an archive entry's name is longer than " + std::to_string(kMaxEntryName) +
                       " bytes: " + entry->path.substr(0, 64) + "…";
            if (parts->size() > kMaxEntryDepth)
                return "an archive entry lies deeper than " + std::to_string(kMaxEntryDepth) +
                       " levels: " + entry->path.substr(0, 64) + "…";
            if (parts->empty()) {
                if (entry->type == tar::Entry::Type::Directory) continue;  // "./"
                return "an archive entry has no name";
            }
            if (parts->front() == kSidecar) continue;
            error = budget.take(entry->type == tar::Entry::Type::File ? entry->size : 0);
            if (!error.empty()) return error;
            Fd parent = open_parent(root, *parts, budget, error);
            if (!parent) return error;
            const std::string& leaf = parts->back();
            switch (entry->type) {
                case tar::Entry::Type::Directory: {
                    struct stat st {};
                    if (::mkdirat(parent.get(), leaf.c_str(), 0755) != 0 &&
                        !(errno == EEXIST &&
                          ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISDIR(st.st_mode)))
                        return with_errno("cannot make " + entry->path);
                    break;
                }
                case tar::Entry::Type::File:
                    error = write_file(reader, parent.get(), leaf, *entry);
                    if (!error.empty()) return error;
                    if (!wrote_file && hooks.step) hooks.step("unpacking");
                    wrote_file = true;
                    break;
                case tar::Entry::Type::Symlink: {
                    const std::string& target = entry->link_target;
                    if (target.find('\0') != std::string::npos)
                        return nul_error(entry->path + " -> " + target);
                    if (target.empty() || target[0] == '/' || has_dotdot(target))
                        return "an archive entry links out of the folder: " + entry->path + " -> " +
                               target;
                    if (::symlinkat(target.c_str(), parent.get(), leaf.c_str()) != 0)
                        return errno == EEXIST ? "an archive entry appears twice: " + entry->path
                                               : with_errno("cannot link " + entry->path);
                    break;
                }
            }
        }
    } catch (const tar::TooLarge&) {
        return over_cap(hooks.unpacked_cap);
    } catch (const tar::ArchiveError& e) {
        return e.what();
    }
    return {};
}

// Runs `program --version`; empty when it answers `version`.
std::string check_version(const fs::path& program, const std::string& version) {
    std::stop_source stop;
    std::jthread timer([&stop](std::stop_token done) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, done, kVersionTimeout, [] { return false; });
        if (!done.stop_requested()) stop.request_stop();
    });
    ProcessOptions options;
    options.capture_stdout = true;
    options.stop = stop.get_token();
    options.stop_grace = 1s;
    // Whatever it starts goes with it, also what would hold its output open.
    options.own_group = true;
    const ProcessResult r = run_process({program.string(), "--version"}, options);
    timer.request_stop();
    const std::string name = program.filename().string();
    if (!r.started) return "the release's " + name + " does not start: " + r.start_error;
    if (r.stopped) return "the release's " + name + " does not tell its version";
    const std::string expected = "qelvo " + version + "\n";
    if (r.exit_code != 0 || r.stdout_text != expected)
        return "the release's " + name + " is not version " + version + ": it answers \"" +
               r.stdout_text.substr(0, r.stdout_text.find('\n')) + "\"";
    return {};
}

// Removes what an install made until it is committed; the marks last, so
// that a kill half-way still leaves each folder marked.
struct Undo {
    std::vector<fs::path> paths;
    std::vector<fs::path> marks;
    bool committed = false;
    ~Undo() {
        if (committed) return;
        std::error_code ec;
        for (const auto& p : paths) remove_tree(p);
        for (const auto& p : marks) fs::remove(p, ec);
    }
};

// Makes `mark`; `made` tells whether this call made it (false when it was
// there already).
std::string write_mark(const fs::path& mark, bool& made) {
    Fd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    made = static_cast<bool>(fd);
    if (!fd && errno != EEXIST) return with_errno("cannot write " + mark.string());
    return {};
}

fs::path new_link_beside(const fs::path& dir, const std::string& target, std::string& error) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path temp =
            dir / (std::string(kTempPrefix) + "link-" + new_hex_id().substr(0, 12));
        if (::symlink(target.c_str(), temp.c_str()) == 0) return temp;
        if (errno != EEXIST) break;
    }
    error = with_errno("cannot make the new link beside " + dir.string());
    return {};
}

}  // namespace

std::string cap_text(uint64_t bytes) {
    if (bytes != 0 && bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes != 0 && bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string unpack_release(int archive, int folder, uint64_t cap) {
    InstallHooks hooks;
    hooks.unpacked_cap = cap;
    return unpack(archive, folder, hooks);
}

fs::path link_of(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    const std::string name = folder.filename().string();
    if (name == kLinkName)
        return lstat_is(folder, S_IFDIR) && lstat_is(folder / kLauncher, S_IFREG) ? folder
                                                                                  : fs::path();
    if (!folder_version(name)) return {};
    const fs::path link = folder.parent_path() / kLinkName;
    std::error_code ec;
    if (!lstat_is(link, S_IFLNK) || fs::read_symlink(link, ec) != name || ec) return {};
    return link;
}

std::string install(const fs::path& link, const std::string& version, const Download& download,
                    const InstallHooks& hooks) {
    const auto offered = updater::parse_version(version);
    if (!offered) return "the release's version is not a version: " + version;
    const fs::path dir = link.parent_path();
    FolderLock lock(dir, true);
    if (!lock.held()) return with_errno("cannot lock " + dir.string());
    std::string error;
    const auto current = current_of(link, error);
    if (!current) return error;
    if (!current->legacy && updater::compare(*folder_version(current->name), *offered) >= 0)
        return {};  // installed meanwhile, by another start of the studio
    remove_leftovers(dir, current->name, lock);

    Undo undo;
    std::string fresh = (dir / (std::string(kTempPrefix) + "new-" + version + "-XXXXXX")).string();
    if (!::mkdtemp(fresh.data())) return with_errno("cannot make a folder beside " + link.string());
    undo.paths.push_back(fresh);
    Fd root(::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root || ::fchmod(root.get(), 0755) != 0) return with_errno("cannot prepare " + fresh);

    {
        // The download lives in the hidden folder with no name of its own: no
        // entry can meet it, and it goes with its descriptor.
        const char* kDownloadName = ".download";
        Fd archive(::openat(root.get(), kDownloadName,
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!archive || ::unlinkat(root.get(), kDownloadName, 0) != 0)
            return with_errno("cannot make the download's file in " + fresh);
        error = download(archive.get());
        if (!error.empty()) return error;
        if (::lseek(archive.get(), 0, SEEK_SET) != 0)
            return with_errno("cannot read the download back");
        error = unpack(archive.get(), root.get(), hooks);
        if (!error.empty()) return error;
    }
    for (const char* required : {kLauncher, kWindowProgram, kImagingModule})
        if (!lstat_is(fs::path(fresh) / required, S_IFREG))
            return std::string("the release has no ") + required;
    // The side-car keeps naming this machine's FFmpeg, as the installed one
    // does (none when it has none).
    std::error_code ec;
    const fs::path installed_sidecar = current->folder / kSidecar;
    if (lstat_is(installed_sidecar, S_IFLNK)) {
        const fs::path target = fs::read_symlink(installed_sidecar, ec);
        if (ec) return "cannot read the FFmpeg side-car: " + ec.message();
        if (::symlinkat(target.c_str(), root.get(), kSidecar) != 0)
            return with_errno("cannot link the FFmpeg side-car");
    }
    if (::fsync(root.get()) != 0) return with_errno("cannot write " + fresh);

    for (const char* program : {kLauncher, kWindowProgram}) {
        error = check_version(fs::path(fresh) / program, version);
        if (!error.empty()) return error;
    }
    if (hooks.step) hooks.step("checked");

    // A folder of this version that another install put there (even one it
    // has only begun to fill) is not ours to mark or replace. One an earlier
    // update made is still there only while a studio runs from it.
    const std::string name = std::string(kFolderPrefix) + version;
    const fs::path folder = dir / name;
    const fs::path new_mark = made_mark(dir, version);
    const auto taken = [&] {
        if (lstat_is(new_mark, S_IFREG))
            return folder.string() +
                   " is there already from an earlier update, and a studio still runs from it; "
                   "the update can install once that studio has ended";
        return folder.string() +
               " is there already, put there by another install; the update leaves it be";
    };
    struct stat there {};
    if (::lstat(folder.c_str(), &there) == 0 || errno != ENOENT) return taken();

    // Both folders are marked as the update's before either is named or
    // switched: whichever the link does not name after a kill goes later.
    // (An old folder of an install made before versioned folders needs no
    // mark: it leaves under the new link's hidden name.) The new folder's
    // name is free, so a mark already there for it is stale and becomes
    // ours; an old folder's mark that an earlier update made stays its own.
    const fs::path old_mark = current->legacy
                                  ? fs::path()
                                  : retired_mark(dir, current->name.substr(kFolderPrefix.size()));
    for (const fs::path& mark : {new_mark, old_mark}) {
        if (mark.empty()) continue;
        bool made = false;
        error = write_mark(mark, made);
        if (!error.empty()) return error;
        if (made || mark == new_mark) undo.marks.push_back(mark);
    }
    lock.sync();
    if (hooks.step) hooks.step("marked");

    // Never over a folder that appeared meanwhile: rename(2) would replace
    // an empty one.
    int named = ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE);
    if (named != 0 && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: under the lock, the name
        // was free a moment ago.
        if (::lstat(folder.c_str(), &there) == 0) return taken();
        named = ::rename(fresh.c_str(), folder.c_str());
    }
    if (named != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) return taken();
        return with_errno("cannot name the new folder " + folder.string());
    }
    undo.paths = {folder};
    lock.sync();
    if (hooks.step) hooks.step("named");

    const fs::path temp = new_link_beside(dir, name, error);
    if (temp.empty()) return error;
    undo.paths.push_back(temp);
    if (current->legacy) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0)
            return with_errno(link.string() +
                              " is a folder that this file system cannot swap for a link in "
                              "one step; install the new version with its installer");
    } else if (::rename(temp.c_str(), link.c_str()) != 0) {
        return with_errno("cannot switch " + link.string());
    }
    undo.committed = true;
    lock.sync();
    if (hooks.step) hooks.step("switched");

    // The new folder's mark stays: it is the update's for as long as it is
    // there. The old folder goes now only if no studio runs from it: the one
    // running this install does until it restarts, so mostly it goes at a
    // later start. After an exchange it goes by the temporary link's name.
    if (current->legacy)
        remove_unheld(dir, temp, lock);
    else
        remove_unheld(dir, current->folder, lock,
                      {old_mark, made_mark(dir, current->name.substr(kFolderPrefix.size()))});
    lock.sync();
    return {};
}

void clean_leftovers(const fs::path& link) {
    if (link.empty()) return;
    FolderLock lock(link.parent_path(), false);
    if (!lock.held()) return;  // an install is running: it cleans up itself
    std::string error;
    if (const auto current = current_of(link, error))
        remove_leftovers(link.parent_path(), current->name, lock);
}

namespace {

// Process-wide, held until exit.
int held_folder = -1;
std::mutex held_mutex;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor an exec passed on, when it is a folder that `folder` names.
int passed_hold(const fs::path& folder) {
    const char* text = std::getenv(kHoldVariable);
    if (!text) return -1;
    int fd = -1;
    const std::string_view digits(text);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    ::unsetenv(kHoldVariable);  // not for the programs this one starts
    struct stat passed {
    }, named{};
    if (ec != std::errc() || end != digits.data() + digits.size() || fd < 3 ||
        ::fstat(fd, &passed) != 0)
        return -1;
    // Taken or not, it passes to no program this one starts.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (::stat(folder.c_str(), &named) != 0 || !S_ISDIR(passed.st_mode) ||
        !same_file(passed, named)) {
        // The hold of another folder would keep that folder from its removal
        // for as long as this program runs.
        if (S_ISDIR(passed.st_mode)) ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string hold_own_folder() {
    std::lock_guard guard(held_mutex);
    if (held_folder >= 0) return {};
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const fs::path folder = self.parent_path();
    const std::string removed =
        "this program's folder " + folder.string() + " was removed as it started; start it again";
    Fd held(passed_hold(folder));
    if (!held) held = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held) return errno == ENOENT ? removed : std::string();
    int rc;
    do rc = ::flock(held.get(), LOCK_SH);  // waits out a removal under way
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return {};
    // A removal renames the folder before it takes anything out of it.
    struct stat mine {
    }, named{};
    if (starts_with(folder.filename().string(), kOldPrefix) || ::fstat(held.get(), &mine) != 0 ||
        ::stat(folder.c_str(), &named) != 0 || !same_file(mine, named))
        return removed;
    held_folder = held.release();
    return {};
}

void pass_hold_on_exec() {
    std::lock_guard guard(held_mutex);
    if (held_folder < 0) return;
    ::fcntl(held_folder, F_SETFD, 0);
    ::setenv(kHoldVariable, std::to_string(held_folder).c_str(), 1);
}

}  // namespace qelvo::program_folder
