#pragma once
// Whole-file reads for media that travel as bytes.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qelvo {

// A file that cannot be opened or read; what() is the system's error text.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole content of a regular file. Throws FileError.
std::string read_file(const std::filesystem::path& path);

}  // namespace qelvo
