#pragma once
// Reads a gzip-compressed tar archive, held in memory or read from a file as
// it goes, entry by entry: the form releases are published in. It knows the ustar layout with the
// GNU (long names) and POSIX (pax headers) extensions that `tar` writes, and nothing more exotic:
// an entry of another kind (hard link, device, fifo, sparse file…) is an error, as is any damage or
// a stream cut short. A stream of several gzip members (what concatenated
// archives are, and what `gzip` and `tar` read whole) is read member after member.
//
// Every byte the stream inflates to counts against the reader's cap:
// headers, content read or skipped, padding, and whatever follows the end
// blocks, so reading an archive to its end costs at most that much work.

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

// The stream inflates to more than the reader's cap.
class TooLarge : public ArchiveError {
public:
    using ArchiveError::ArchiveError;
};

class GzipTarReader {
public:
    // `max_inflated`: the most the whole stream may inflate to; past it, the
    // reader throws TooLarge.
    GzipTarReader(std::string_view compressed, uint64_t max_inflated);
    // Reads the open file `fd` from where it stands to its end; the file
    // stays open and must outlive the reader.
    GzipTarReader(int fd, uint64_t max_inflated);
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
