#pragma once
// The managed application state that every data command receives, and the
// process-wide storage-folder path read by the asset route.

#include <filesystem>
#include <optional>

namespace qelvo {

namespace db {
class Pool;
}

struct AppState {
    std::filesystem::path storage_dir;  // <data folder>/storage, absolute
    db::Pool* pool = nullptr;           // the one pool of qelvo.db, never destroyed
};

// Set once by start-up; empty before that (the asset route then answers 404).
void set_storage_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> storage_dir();

}  // namespace qelvo
