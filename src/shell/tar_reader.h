#pragma once
// Reads a gzip-compressed tar archive, held in memory or read from a file as
// it goes, entry by entry: the form releases are published in. It knows the ustar layout with the
// GNU (long names) and POSIX (pax headers) extensions that `tar` writes, and nothing more exotic:
// an entry of another kind (hard link, device, fifo, sparse file…) is an error, as is any damage or
// a stream cut short.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qelvo::tar {

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Entry {
    enum class Type { File, Directory, Symlink };
    Type type = Type::File;
    std::string path;  // as stored: the reader neither cleans nor checks it
    uint32_t mode = 0;
    uint64_t size = 0;        // of a file's content
    std::string link_target;  // of a symbolic link
};

class GzipTarReader {
public:
    explicit GzipTarReader(std::string_view compressed);
    // Reads the open file `fd` from where it stands to its end; the file
    // stays open and must outlive the reader.
    explicit GzipTarReader(int fd);
    ~GzipTarReader();
    GzipTarReader(const GzipTarReader&) = delete;
    GzipTarReader& operator=(const GzipTarReader&) = delete;

    // The next entry (what is left of the current one is skipped), or
    // nothing once the archive has ended properly. Throws ArchiveError.
    std::optional<Entry> next();

    // Up to `n` bytes of the current file's content; 0 once it is all read.
    // Throws ArchiveError.
    size_t read(char* out, size_t n);

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    uint64_t left_ = 0;     // unread content of the current entry
    uint64_t padding_ = 0;  // zeros after it, up to the next 512-byte block
    bool ended_ = false;
};

}  // namespace qelvo::tar
