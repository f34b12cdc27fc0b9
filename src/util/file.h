#pragma once
// Whole-file reads for media that travel as bytes, whole writes, and the
// removal of a folder however deep.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qelvo {

// A file that cannot be opened or read; what() is the system's error text.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole content of a regular file. Throws FileError.
std::string read_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, past short writes and interruptions. The
// count written; `error` is the errno of a failure, else left as it was.
size_t write_all(int fd, std::string_view bytes, int& error);

// Removes `path`: a file, a link (never what it names) or a folder with all it
// holds, however deeply nested, with a few descriptors open at any depth.
// True when nothing of it is left.
bool remove_tree(const std::filesystem::path& path);

}  // namespace qelvo
