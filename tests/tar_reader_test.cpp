// The release archive reader against archives that `tar` and `gzip` write.
#include "shell/tar_reader.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gzip_member.h"
#include "process.h"
#include "support.h"
#include "util/file.h"

namespace qelvo {
namespace {

namespace fs = std::filesystem;

struct Read {
    std::string type, content;  // content: a file's bytes, a link's target
    uint32_t mode;
    bool operator==(const Read&) const = default;
};

// Where the reader takes the archive from: memory, or a file it reads as it
// goes (in pieces smaller than the archives below).
enum class Source { Memory, File };

// Every entry of the archive, read to its end; with `skip_content`, no
// file's content is read (next() skips it).
std::map<std::string, Read> read_all(const std::string& archive, Source source,
                                     uint64_t cap = UINT64_MAX, bool skip_content = false) {
    std::map<std::string, Read> out;
    std::optional<tar::GzipTarReader> reader_of;
    int fd = -1;
    if (source == Source::Memory) {
        reader_of.emplace(archive, cap);
    } else {
        fd = ::memfd_create("archive", MFD_CLOEXEC);
        EXPECT_EQ(::write(fd, archive.data(), archive.size()), ssize_t(archive.size()));
        ::lseek(fd, 0, SEEK_SET);
    }
    struct Close {
        int fd;
        ~Close() {
            if (fd >= 0) ::close(fd);
        }
    } close{fd};
    if (source == Source::File) reader_of.emplace(fd, cap);
    tar::GzipTarReader& reader = *reader_of;
    while (auto e = reader.next()) {
        Read r{"", "", e->mode};
        if (e->type == tar::Entry::Type::File) {
            r.type = "file";
            char buf[1000];  // not a multiple of the block size
            if (!skip_content) {
                while (size_t n = reader.read(buf, sizeof buf)) r.content.append(buf, n);
                EXPECT_EQ(r.content.size(), e->size) << e->path;
            }
        } else if (e->type == tar::Entry::Type::Directory) {
            r.type = "folder";
        } else {
            r.type = "link";
            r.content = e->link_target;
        }
        out[e->path] = r;
    }
    return out;
}

void run(const std::vector<std::string>& argv) {
    const auto r = run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.stderr_text;
}

class TarReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.path() / "folder";
        // A name too long for the header's name field, in a folder deep
        // enough that only a long-name extension or the ustar prefix holds it.
        deep_ =
            "./" + std::string(60, 'd') + "/" + std::string(70, 'e') + "/" + std::string(90, 'f');
        fs::create_directories(folder_ / deep_);
        for (fs::path p = folder_ / deep_; p != dir_.path(); p = p.parent_path())
            fs::permissions(p, fs::perms(0755));
        std::ofstream(folder_ / "qelvo", std::ios::binary) << big_;
        fs::permissions(folder_ / "qelvo", fs::perms(0755));
        std::ofstream(folder_ / deep_ / "n.txt") << "deep";
        fs::permissions(folder_ / deep_ / "n.txt", fs::perms(0644));
        std::ofstream(folder_ / "noise", std::ios::binary) << noise_;
        fs::permissions(folder_ / "noise", fs::perms(0644));
        std::ofstream(folder_ / "empty");
        fs::permissions(folder_ / "empty", fs::perms(0600));
        fs::create_symlink("/usr/bin/ffmpeg", folder_ / "ffmpeg");
        fs::create_symlink(std::string(120, 'x') + "/target", folder_ / "long-link");
    }

    std::string archive(const std::string& format) {
        const fs::path out = dir_.path() / (format + ".tar.gz");
        run({"tar", "--format=" + format, "-C", folder_.string(), "-czf", out.string(), "."});
        return read_file(out);
    }

    test::TempDir dir_;
    fs::path folder_;
    std::string deep_;
    // More than a block, not a whole number of them, every byte value.
    const std::string big_ = [] {
        std::string s;
        for (int i = 0; i < 70000; ++i) s.push_back(static_cast<char>(i * 7 + i / 256));
        return s;
    }();
    // Bytes that do not compress: the archive spans many pieces of its file.
    const std::string noise_ = [] {
        std::string s;
        uint64_t x = 88172645463325252u;
        for (int i = 0; i < 300000; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            s.push_back(static_cast<char>(x));
        }
        return s;
    }();
};

TEST_F(TarReaderTest, ReadsWhatTarWritesInEachFormat) {
    std::map<std::string, Read> expected = {
        {"./", {"folder", "", 0755}},
        {"./qelvo", {"file", big_, 0755}},
        {"./ffmpeg", {"link", "/usr/bin/ffmpeg", 0777}},
        {"./long-link", {"link", std::string(120, 'x') + "/target", 0777}},
        {"./empty", {"file", "", 0600}},
        {"./noise", {"file", noise_, 0644}},
        {deep_ + "/n.txt", {"file", "deep", 0644}},
    };
    for (std::string part = deep_; part != "."; part = fs::path(part).parent_path().string())
        expected[part + "/"] = {"folder", "", 0755};
    // ustar's link field holds 100 characters: it cannot store the long link.
    for (const auto source : {Source::Memory, Source::File}) {
        SCOPED_TRACE(source == Source::File ? "from a file" : "from memory");
        for (const char* format : {"gnu", "pax"})
            EXPECT_EQ(read_all(archive(format), source), expected) << format;
    }
    fs::remove(folder_ / "long-link");
    expected.erase("./long-link");
    const std::string ustar = archive("ustar");
    EXPECT_EQ(read_all(ustar, Source::Memory), expected);
    EXPECT_EQ(read_all(ustar, Source::File), expected);
}

TEST_F(TarReaderTest, RefusesDamageAndAStreamCutShort) {
    const std::string whole = archive("gnu");
    // The uncompressed archive with one byte of its first name changed, and
    // compressed again: the header no longer matches its checksum.
    run({"sh", "-c",
         "gzip -dc '" + (dir_.path() / "gnu.tar.gz").string() + "' > '" +
             (dir_.path() / "plain.tar").string() + "'"});
    std::string plain = read_file(dir_.path() / "plain.tar");
    plain[0] = 'X';
    std::ofstream(dir_.path() / "damaged.tar", std::ios::binary) << plain;
    run({"gzip", "-f", (dir_.path() / "damaged.tar").string()});

    struct Case {
        const char* what;
        std::string archive;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"cut in the compressed stream", whole.substr(0, whole.size() / 2), "cut short"},
        {"cut before the gzip trailer", whole.substr(0, whole.size() - 4), "cut short"},
        {"a damaged header", read_file(dir_.path() / "damaged.tar.gz"), "damaged"},
        {"damaged compressed data",
         whole.substr(0, 20) + std::string(200, '\x55') + whole.substr(220), "damaged"},
        {"bytes after the end that are no gzip member", whole + "trailing", "after its end"},
        {"a second member cut short", whole + whole.substr(0, whole.size() / 2), "cut short"},
        {"a second member of an unknown method",
         whole + std::string("\x1f\x8b\x07\x00", 4) + std::string(16, 'x'), "damaged"},
        {"empty", "", "not gzip"},
        {"not compressed", plain, "not gzip"},
    };
    for (const auto source : {Source::Memory, Source::File}) {
        SCOPED_TRACE(source == Source::File ? "from a file" : "from memory");
        for (const auto& c : cases) {
            try {
                read_all(c.archive, source);
                ADD_FAILURE() << c.what << ": read without an error";
            } catch (const tar::ArchiveError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                    << c.what << ": " << e.what();
            }
        }
    }
}

// A stream of several gzip members is one archive, as `gzip -t` and `tar`
// take it: an archive split anywhere (inside a header, inside a file's
// content) and compressed in pieces reads as the whole.
TEST_F(TarReaderTest, ReadsAStreamOfSeveralMembersWhole) {
    const std::string whole = archive("gnu");
    const auto expected = read_all(whole, Source::Memory);
    run({"sh", "-c",
         "gzip -dc '" + (dir_.path() / "gnu.tar.gz").string() + "' > '" +
             (dir_.path() / "plain.tar").string() + "'"});
    const std::string plain = read_file(dir_.path() / "plain.tar");
    std::string three = test::gzip_member(plain.substr(0, 700)) +
                        test::gzip_member(plain.substr(700, 150000)) +
                        test::gzip_member(plain.substr(150700));
    // An empty member between two others changes nothing either.
    std::string with_empty = test::gzip_member(plain.substr(0, 512 * 3)) + test::gzip_member("") +
                             test::gzip_member(plain.substr(512 * 3));
    for (const auto source : {Source::Memory, Source::File}) {
        SCOPED_TRACE(source == Source::File ? "from a file" : "from memory");
        EXPECT_EQ(read_all(three, source), expected);
        EXPECT_EQ(read_all(with_empty, source), expected);
        EXPECT_EQ(read_all(whole + whole, source), expected);  // the second is read, not parsed
    }
}

// Every byte the stream inflates to counts against the cap, whether it is
// read, skipped or after the end: the cap is the work of reading to the end.
TEST_F(TarReaderTest, EveryInflatedByteCountsAgainstTheCap) {
    const std::string whole = archive("gnu");
    run({"sh", "-c",
         "gzip -dc '" + (dir_.path() / "gnu.tar.gz").string() + "' > '" +
             (dir_.path() / "plain.tar").string() + "'"});
    const std::string plain = read_file(dir_.path() / "plain.tar");
    const std::string zeros(1 << 20, '\0');
    struct Case {
        const char* what;
        std::string archive;
        uint64_t inflated;  // what the whole stream inflates to
    };
    const std::vector<Case> cases = {
        {"the archive as tar wrote it", whole, plain.size()},
        {"zeros after the end blocks", test::gzip_member(plain + zeros),
         plain.size() + zeros.size()},
        {"a member of zeros after the archive's", whole + test::gzip_member(zeros),
         plain.size() + zeros.size()},
    };
    for (const auto source : {Source::Memory, Source::File}) {
        SCOPED_TRACE(source == Source::File ? "from a file" : "from memory");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            for (const bool skip : {false, true}) {
                SCOPED_TRACE(skip ? "content skipped" : "content read");
                EXPECT_NO_THROW(read_all(c.archive, source, c.inflated, skip));
                EXPECT_THROW(read_all(c.archive, source, c.inflated - 1, skip), tar::TooLarge);
            }
        }
    }
}

}  // namespace
}  // namespace qelvo
