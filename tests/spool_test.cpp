// Spool files: bytes written by the spool's own thread as they arrive, kept
// by a rename or removed, failures reported when the spool is finished, and
// files of processes that died removed at the next start, and only theirs.
#include "util/spool.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"
#include "util/file.h"
#include "util/process_mark.h"

namespace qelvo {
namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Spool, KeepsTheBytesInOrderOrRemovesTheFile) {
    test::TempDir dir;
    std::mt19937 gen(5);
    std::string expected;
    {
        Spool spool(dir.path());
        // Beside it, the writer lock that tells a start this process is at work.
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{spool.path().filename().string(),
                                            ".writer-" + own_process_mark()}));
        // More pieces than are let wait at once, of uneven sizes.
        for (int i = 0; i < 40; ++i) {
            std::string piece(gen() % 70000, '\0');
            for (auto& c : piece) c = static_cast<char>(gen());
            spool.write(piece);
            expected += piece;
        }
        spool.write("");
        EXPECT_EQ(spool.finish(), expected.size());
        spool.keep_as(dir.path() / "kept.png");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.png"});
    EXPECT_TRUE(read_file(dir.path() / "kept.png") == expected);

    {
        Spool dropped(dir.path());
        dropped.write(expected);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.png"});
}

TEST(Spool, AFailedWriteIsReportedWithTheSystemsText) {
    test::TempDir dir;
    // A file size limit makes the writes fail with EFBIG rather than stop
    // the process.
    auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    std::string error;
    {
        Spool spool(dir.path());
        spool.write(std::string(10000, 'x'));
        spool.write(std::string(10, 'y'));
        try {
            spool.finish();
        } catch (const FileError& e) {
            error = e.what();
        }
        EXPECT_THROW(spool.keep_as(dir.path() / "kept.png"), FileError);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(error, std::strerror(EFBIG));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Spool, FilesOfProcessesThatEndedAreRemovedAtStart) {
    test::TempDir dir;
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string own = own_process_mark() + "-";
    std::string_view view = own;
    const auto mark = take_process_mark(view);
    ASSERT_TRUE(mark.has_value());
    const std::string dead = std::to_string(child), alive = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool stays;
    };
    const std::vector<Case> cases = {
        {".upload-" + dead + "-77-1.part", false},
        {".upload-" + own + "2.part", true},
        // This pid, but another start: a process that ended before this
        // one was given its pid.
        {".upload-" + alive + "-" + std::to_string(mark->start + 1) + "-3.part", false},
        // Named by an earlier version, with the pid alone.
        {".upload-" + dead + "-4.part", false},
        {".upload-" + alive + "-5.part", true},
        {".upload-x-6.part", true},
        {".upload-" + dead + "-7", true},
        {"a.png", true},
        // Writers whose marks say they ended, or name another process, as
        // a writer in another pid namespace's do, but which hold their
        // locks: still at work.
        {".upload-" + dead + "-78-8.part", true},
        {".upload-" + alive + "-" + std::to_string(mark->start + 2) + "-9.part", true},
        // An ended writer's lock left free.
        {".upload-" + dead + "-79-10.part", false},
    };
    for (const auto& c : cases) std::ofstream(dir.path() / c.name) << "x";
    // Held as another process holds it: by an open file description of its own.
    const std::vector<std::string> held = {dead + "-78",
                                           alive + "-" + std::to_string(mark->start + 2)};
    std::vector<int> holds;
    for (const auto& writer : held) {
        holds.push_back(::open((dir.path() / (".writer-" + writer)).c_str(),
                               O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::flock(holds.back(), LOCK_SH), 0);
    }
    std::ofstream(dir.path() / (".writer-" + dead + "-79"));
    Spool running(dir.path());
    const std::string running_name = running.path().filename().string();
    EXPECT_TRUE(running_name.starts_with(".upload-" + own)) << running_name;

    remove_stale_spools(dir.path());
    for (const int fd : holds) ::close(fd);
    // Locks are left to the storage folder's clean-up.
    std::vector<std::string> left = {running_name, ".writer-" + own_process_mark(),
                                     ".writer-" + dead + "-79"};
    for (const auto& writer : held) left.push_back(".writer-" + writer);
    for (const auto& c : cases)
        if (c.stays) left.push_back(c.name);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir.path()), left);
}

}  // namespace
}  // namespace qelvo
