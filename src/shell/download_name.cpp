#include "shell/download_name.h"

#include <system_error>

namespace qelvo {

namespace {

std::string last_component(const std::string& suggested) {
    std::string name = suggested;
    // Both separators: a page may suggest a Windows-style path too.
    if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) return "download";
    return name;
}

bool taken(const std::filesystem::path& path) {
    std::error_code ec;
    // A dangling link counts as taken: writing through it would land elsewhere.
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
}

}  // namespace

std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& suggested) {
    const std::string name = last_component(suggested);
    std::filesystem::path candidate = folder / name;
    if (!taken(candidate)) return candidate;

    // "clip.mp4" -> "clip (1).mp4"; a leading dot is part of the stem (".env" -> ".env (1)").
    auto dot = name.find_last_of('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    const std::string stem = name.substr(0, dot);
    const std::string extension = name.substr(dot);
    for (unsigned n = 1;; ++n) {
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
        if (!taken(candidate)) return candidate;
    }
}

}  // namespace qelvo
