// Fuzz target: a release archive (gzip-compressed tar) of any bytes, read as
// an install reads it, under a small unpack cap. An input that starts with
// gzip's first byte is the archive as it is; any other is a tar that the
// target compresses first (in two gzip members when its length is odd),
// so that mutations reach the tar layer past the gzip checksums.
//
// Checked besides the sanitizers' findings: the reader fails only with its
// own error, hands out exactly each file's announced content and never more
// than the cap in all; unpacking into a folder (every entry checked as an
// install checks it) writes nothing outside that folder and makes no link
// that leads out of it, whether the archive is taken or refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gzip_member.h"
#include "shell/program_folder.h"
#include "shell/tar_reader.h"

namespace {

namespace fs = std::filesystem;

// Small enough that every input is read to its end quickly.
constexpr uint64_t kCap = 1 << 20;

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

// The process's scratch folder, gone at exit: the folder unpacked into
// lies a few levels down, so that an entry climbing out lands in it.
const fs::path& scratch() {
    static const fs::path path = [] {
        std::string dir = (fs::temp_directory_path() / "qelvo-fuzz-release-XXXXXX").string();
        if (!::mkdtemp(dir.data())) finding("cannot make a scratch folder");
        return fs::path(dir);
    }();
    // Registered after `path` is made, so that it runs before `path` goes.
    static const bool removed_at_exit = std::atexit([] {
                                            std::error_code ec;
                                            fs::remove_all(path, ec);
                                        }) == 0;
    (void)removed_at_exit;
    return path;
}

void read_in_memory(std::string_view archive) {
    try {
        qelvo::tar::GzipTarReader reader(archive, kCap);
        uint64_t total = 0;
        while (auto entry = reader.next()) {
            if (entry->type != qelvo::tar::Entry::Type::File) continue;
            char buffer[777];  // not a multiple of the block size
            uint64_t got = 0;
            while (const size_t n = reader.read(buffer, sizeof buffer)) {
                if (n > sizeof buffer) finding("read() gave more than it was asked for");
                got += n;
            }
            if (got != entry->size) finding("a file's content is not its announced size");
            total += got;
            if (total > kCap) finding("the reader gave more than its cap");
        }
    } catch (const qelvo::tar::ArchiveError&) {
    }
}

void unpack(std::string_view archive) {
    const fs::path chain = scratch() / "a" / "b" / "c";
    const fs::path root = chain / "release";
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) finding("cannot make the folder to unpack into");
    const int source = ::memfd_create("archive", MFD_CLOEXEC);
    const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0 || folder < 0) finding("cannot open the archive or the folder");
    for (size_t done = 0; done < archive.size();) {
        const ssize_t n = ::write(source, archive.data() + done, archive.size() - done);
        if (n <= 0) finding("cannot write the archive");
        done += static_cast<size_t>(n);
    }
    ::lseek(source, 0, SEEK_SET);
    qelvo::program_folder::unpack_release(source, folder, kCap);
    ::close(source);
    ::close(folder);

    for (auto it = fs::recursive_directory_iterator(scratch(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        const fs::path inside = p.lexically_relative(root);
        if (inside.empty() || *inside.begin() == "..") {
            if (p != scratch() / "a" && p != scratch() / "a" / "b" && p != chain && p != root)
                finding("an entry landed outside the folder: " + p.string());
            continue;
        }
        if (it->is_symlink(ec)) {
            const fs::path target = fs::read_symlink(p, ec);
            const fs::path reached = (inside.parent_path() / target).lexically_normal();
            if (target.is_absolute() || (!reached.empty() && *reached.begin() == ".."))
                finding("a link leads out of the folder: " + p.string() + " -> " + target.string());
        }
    }
    fs::remove_all(root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string archive;
    if (!input.empty() && input[0] == '\x1f') {
        archive = input;
    } else if (size % 2 == 1) {
        archive = qelvo::test::gzip_member(input.substr(0, size / 2)) +
                  qelvo::test::gzip_member(input.substr(size / 2));
    } else {
        archive = qelvo::test::gzip_member(input);
    }
    read_in_memory(archive);
    unpack(archive);
    return 0;
}
