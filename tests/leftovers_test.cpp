// Files left by a process that died: a stored file is noted until its row is
// committed, and the next start removes what a note of an ended process
// names when no row names it, and nothing else. A process still at work
// holds a lock, which spares its notes whatever its pid says from here.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "db/pool.h"
#include "error.h"
#include "services/storage.h"
#include "support.h"
#include "util/process_mark.h"
#include "util/spool.h"

namespace qelvo {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// The mark of a process that has ended (and been reaped).
std::string ended_mark() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return std::to_string(child) + "-12345";
}

// This process's pid with another start time: a process that ended, whose
// pid this one was given later.
std::string reused_pid_mark(uint64_t later = 1) {
    const std::string own = own_process_mark() + "-";
    std::string_view view = own;
    const auto mark = take_process_mark(view);
    return std::to_string(mark->pid) + "-" + std::to_string(mark->start + later);
}

TEST(ProcessMark, TellsThisProcessFromEndedOnesAndReusedPids) {
    std::string text = own_process_mark() + "-rest";
    std::string_view view = text;
    const auto own = take_process_mark(view);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->pid, ::getpid());
    EXPECT_NE(own->start, 0u) << "the start time is read from /proc";
    EXPECT_EQ(view, "rest");
    EXPECT_FALSE(process_ended(*own));

    // A child that has ended but is not reaped yet.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);

    struct Case {
        std::string text;
        bool read;
        bool ended;
    };
    const std::vector<Case> cases = {
        {ended_mark() + "-x", true, true},
        {std::to_string(zombie) + "-0-x", true, true},
        {reused_pid_mark() + "-x", true, true},
        // The start unknown: only the pid can tell.
        {std::to_string(::getpid()) + "-0-x", true, false},
        {"1-", false, false},
        {"x-1-", false, false},
        {"0-1-", false, false},
        {"12-34", false, false},
        {"99999999999-1-", false, false},
    };
    for (const auto& c : cases) {
        std::string_view rest = c.text;
        const auto mark = take_process_mark(rest);
        EXPECT_EQ(mark.has_value(), c.read) << c.text;
        if (!mark) {
            EXPECT_EQ(rest, c.text) << "left as it was";
            continue;
        }
        EXPECT_EQ(rest, "x") << c.text;
        EXPECT_EQ(process_ended(*mark), c.ended) << c.text;
    }
    ::waitpid(zombie, nullptr, 0);
}

std::string note_of(const std::string& mark, const std::string& key) {
    return ".intent-" + mark + "-" + key;
}

// Whether another process could take the lock file at `path` now (the file
// there, with no holder).
bool lock_is_free(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A writer's lock file in `dir`, made as its writer would make it and held
// with a shared lock while the object lives, as by a writer still at work
// (whatever process the mark names from here): an open file description of
// its own, as another process has.
class HeldWriterLock {
public:
    HeldWriterLock(const fs::path& dir, const std::string& mark)
        : fd_(::open((dir / (".writer-" + mark)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_SH) != 0) ADD_FAILURE() << "cannot hold " << mark;
    }
    ~HeldWriterLock() { ::close(fd_); }
    HeldWriterLock(const HeldWriterLock&) = delete;
    HeldWriterLock& operator=(const HeldWriterLock&) = delete;

private:
    int fd_;
};

TEST(CrashLeftovers, NotesOfEndedProcessesTakeTheirUnrecordedFilesAndNothingElse) {
    test::Studio studio;
    const fs::path storage = studio.storage();
    db::Pool pool(studio.data_dir() / "qelvo.db");
    const std::set<std::string> seeded = names_in(storage);

    const std::string dead = ended_mark(), reused = reused_pid_mark(), own = own_process_mark();
    auto key = [n = 0](const char* ext) mutable {
        char hex[33];
        std::snprintf(hex, sizeof hex, "%032x", ++n);
        return std::string(hex) + "." + ext;
    };
    enum class Lock { None, Held, Free };  // the writer's lock file
    struct Case {
        const char* label;
        std::string file;       // in the storage folder, when not empty
        std::string note;       // in the storage folder, when not empty
        const char* row_table;  // a row naming `file`: "styles", "character_images" or none
        bool file_stays;
        bool note_stays;
        Lock lock = Lock::None;
        std::string mark = {};  // the writer's, when it has a lock file
    };
    std::vector<Case> cases;
    auto add = [&](const char* label, const std::string& file, const std::string& note,
                   const char* row, bool file_stays, bool note_stays) {
        cases.push_back({label, file, note, row, file_stays, note_stays});
    };
    auto add_locked = [&](const char* label, Lock lock, const std::string& mark, bool stays) {
        const std::string k = key("png");
        cases.push_back({label, k, note_of(mark, k), nullptr, stays, stays, lock, mark});
    };
    std::string k;
    k = key("png");
    add("ended process, no row", k, note_of(dead, k), nullptr, false, false);
    k = key("mp4");
    add("ended process, a style names the key", k, note_of(dead, k), "styles", true, false);
    k = key("webp");
    add("ended process, a portrait names the key", k, note_of(dead, k), "character_images", true,
        false);
    k = key("png");
    add("ended process, its file never written", "", note_of(dead, k), nullptr, false, false);
    k = key("");
    add("ended process, a key without extension", k, note_of(dead, k), nullptr, false, false);
    k = key("png");
    add("pid reused by another process, no row", k, note_of(reused, k), nullptr, false, false);
    k = key("png");
    add("running process, no row yet", k, note_of(own, k), nullptr, true, true);
    k = key("png");
    add("no note, no row", k, "", nullptr, true, false);
    add("ended process, a name that is no key", "qelvo.png", note_of(dead, "qelvo.png"), nullptr,
        true, true);
    k = key("png");
    add("a note without a process mark", k, ".intent-" + k, nullptr, true, true);
    k = key("png");
    add("a note with a pid alone", k, ".intent-1-" + k, nullptr, true, true);
    add("other hidden files", ".upload-" + dead + "-1.part", ".hidden", nullptr, true, true);
    // A writer in another pid namespace: its mark names an ended process, or
    // another one, from here; its lock tells that it still runs.
    add_locked("ended process by its mark, its lock held", Lock::Held, ended_mark(), true);
    add_locked("pid of another process by its mark, its lock held", Lock::Held, reused_pid_mark(2),
               true);
    add_locked("ended process, its lock left free", Lock::Free, ended_mark(), false);
    add_locked("this process, its lock left free", Lock::Free, own, true);

    pool.acquire().execute("INSERT INTO characters (id, name, appearance) VALUES ('c', 'C', '')");
    std::vector<std::unique_ptr<HeldWriterLock>> held;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (!c.file.empty()) std::ofstream(storage / c.file) << "bytes";
        if (!c.note.empty()) std::ofstream(storage / c.note);
        if (c.lock == Lock::Held) held.push_back(std::make_unique<HeldWriterLock>(storage, c.mark));
        if (c.lock == Lock::Free) std::ofstream(storage / (".writer-" + c.mark));
        if (!c.row_table) continue;
        const std::string id = "row" + std::to_string(i);
        if (std::string(c.row_table) == "styles")
            pool.acquire().execute(
                "INSERT INTO styles (id, name, prompt, preview_storage_key, type) "
                "VALUES (?, 'S', 'p', ?, 'custom')",
                id, c.file);
        else
            pool.acquire().execute(
                "INSERT INTO character_images (id, character_id, storage_key) VALUES (?, 'c', ?)",
                id, c.file);
    }

    remove_crash_leftovers(pool, storage);

    const std::set<std::string> left = names_in(storage);
    for (const auto& c : cases) {
        if (!c.file.empty()) {
            EXPECT_EQ(left.count(c.file), c.file_stays ? 1u : 0u) << c.label;
        }
        if (!c.note.empty()) {
            EXPECT_EQ(left.count(c.note), c.note_stays ? 1u : 0u) << c.label;
        }
        // A lock goes once its writer has ended; a held one stays.
        if (c.lock != Lock::None) {
            EXPECT_EQ(left.count(".writer-" + c.mark), c.note_stays ? 1u : 0u) << c.label;
        }
    }
    for (const auto& name : seeded) EXPECT_EQ(left.count(name), 1u) << "built-in preview " << name;
}

TEST(CrashLeftovers, AStoredFileIsNotedUntilItsHolderLetsGo) {
    test::TempDir dir;
    const fs::path storage = dir.path() / "storage";
    const std::string note_prefix = ".intent-" + own_process_mark() + "-";
    struct Case {
        const char* label;
        std::function<StoredFile()> store;
    };
    const std::vector<Case> cases = {
        {"bytes in memory", [&] { return save_image(storage, std::string_view("abc"), "PNG"); }},
        {"bytes spooled",
         [&] {
             fs::create_directories(storage);
             Spool spool(storage);
             spool.write("abc");
             return save_image(storage, spool, "webp");
         }},
    };
    const std::string lock = ".writer-" + own_process_mark();
    for (const auto& c : cases) {
        std::string key;
        {
            StoredFile file = c.store();
            key = file.key();
            EXPECT_EQ(names_in(storage), (std::set<std::string>{key, note_prefix + key, lock}))
                << c.label;
            const StoredFile moved = std::move(file);
            EXPECT_EQ(moved.key(), key);
            EXPECT_EQ(names_in(storage).count(note_prefix + key), 1u) << c.label << ": moved";
            EXPECT_FALSE(lock_is_free(storage / lock)) << c.label;
        }
        EXPECT_EQ(names_in(storage), std::set<std::string>{key}) << c.label;
        fs::remove(storage / key);
    }
}

// A studio in another pid namespace can carry this process's very mark and
// so share its lock file: the one that finishes first leaves the file to the
// other, still at work.
TEST(CrashLeftovers, ALockFileSharedWithAnotherHolderStaysWhileItHolds) {
    test::TempDir dir;
    const fs::path lock = dir.path() / (".writer-" + own_process_mark());
    const HeldWriterLock other(dir.path(), own_process_mark());
    { const StoredFile file = save_image(dir.path(), std::string_view("abc"), "png"); }
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_FALSE(lock_is_free(lock));
}

TEST(CrashLeftovers, AProgramStartedWhileAFileIsNotedHoldsNoLock) {
    test::TempDir dir;
    const fs::path lock = dir.path() / (".writer-" + own_process_mark());
    const StoredFile file = save_image(dir.path(), std::string_view("abc"), "png");
    ASSERT_TRUE(fs::exists(lock));
    // A program the studio starts (an ffmpeg) may outlive it, and must not
    // keep its files from the next start. The child's first line comes from
    // the program it runs, so it has left this one by then.
    test::Child child({"sh", "-c", "echo started; exec sleep 120"});
    ASSERT_EQ(child.first_line(), "started");
    const fs::path proc = "/proc/" + std::to_string(child.pid());
    std::error_code ec;
    size_t open_files = 0;
    for (const auto& fd : fs::directory_iterator(proc / "fd")) {
        ++open_files;
        EXPECT_NE(fs::read_symlink(fd.path(), ec), lock);
    }
    EXPECT_GT(open_files, 0u);
    EXPECT_FALSE(lock_is_free(lock));
}

TEST(CrashLeftovers, AFailedWriteLeavesNeitherFileNorNote) {
    test::TempDir dir;
    const fs::path storage = dir.path() / "storage";
    fs::create_directories(storage);
    // A write beyond the file size limit fails with EFBIG part way.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1024;
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::string message;
    try {
        save_image(storage, std::string(64 * 1024, 'x'), "png");
    } catch (const AppError& e) {
        message = e.message;
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(message.starts_with("写入 storage 文件失败: ")) << message;
    EXPECT_TRUE(names_in(storage).empty());
}

}  // namespace
}  // namespace qelvo
