#pragma once
// Where the desktop window saves a file that a page hands it as a download.

#include <filesystem>
#include <string>

namespace qelvo {

// A path in `folder` for a download the page suggested as `suggested`, that
// names no existing file. Only the suggestion's last path component is used
// (a page never chooses the folder); an empty or dot-only name becomes
// "download". When the name is taken, " (1)", " (2)", … goes before the
// extension, as browsers do.
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& suggested);

}  // namespace qelvo
