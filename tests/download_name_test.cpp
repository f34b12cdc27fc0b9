// Where the desktop window saves a page's download: under the suggested
// name in the download folder, numbered instead of overwriting, and never
// outside that folder.
#include "shell/download_name.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support.h"

namespace qelvo {
namespace {

// The temporary stream closes at the end of the statement, so the file is on disk before the next
// free_download_path call looks for it.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(DownloadName, KeepsOnlyTheLastComponentOfTheSuggestion) {
    test::TempDir dir;
    const struct {
        const char* suggested;
        // A backslash separates components here just as a slash does. When the last component is
        // empty, "." or "..", nothing usable is left and the name falls back to "download".
        const char* saved;
    } cases[] = {
        {"漫画.zip", "漫画.zip"},
        {"0123456789abcdef0123456789abcdef.mp4", "0123456789abcdef0123456789abcdef.mp4"},
        {"../../etc/passwd", "passwd"},
        {"/tmp/x.png", "x.png"},
        {"a\\b\\strip.png", "strip.png"},
        {"sub/", "download"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(free_download_path(dir.path(), c.suggested), dir.path() / c.saved) << c.suggested;
}

TEST(DownloadName, NumbersTheNameInsteadOfOverwriting) {
    test::TempDir dir;
    touch(dir.path() / "漫画.png");
    EXPECT_EQ(free_download_path(dir.path(), "漫画.png"), dir.path() / "漫画 (1).png");
    // The call above returned this name without creating the file, so it has to be created here
    // before the count moves on to 2.
    touch(dir.path() / "漫画 (1).png");
    EXPECT_EQ(free_download_path(dir.path(), "漫画.png"), dir.path() / "漫画 (2).png");

    touch(dir.path() / "notes");
    EXPECT_EQ(free_download_path(dir.path(), "notes"), dir.path() / "notes (1)");
    touch(dir.path() / ".env");
    EXPECT_EQ(free_download_path(dir.path(), ".env"), dir.path() / ".env (1)");
    // The number goes before the last extension, which leaves "a.tar" as the stem. The leading dot
    // of ".env" starts no extension, so there the number goes at the end.
    touch(dir.path() / "a.tar.gz");
    EXPECT_EQ(free_download_path(dir.path(), "a.tar.gz"), dir.path() / "a.tar (1).gz");
}

TEST(DownloadName, TreatsADirectoryOrDanglingLinkAsTaken) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "clip.mp4");
    EXPECT_EQ(free_download_path(dir.path(), "clip.mp4"), dir.path() / "clip (1).mp4");
    // An existence check that follows links would report this name as free, and a save would then
    // write through the link to its target. The link itself has to count as taken.
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "strip.png");
    EXPECT_EQ(free_download_path(dir.path(), "strip.png"), dir.path() / "strip (1).png");
}

}  // namespace
}  // namespace qelvo
