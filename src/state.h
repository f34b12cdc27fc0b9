#pragma once
// The managed application state that every data command receives, and that
// the bridge's asset route serves the storage folder of.

#include <filesystem>

namespace qelvo {

namespace db {
class Pool;
}

struct AppState {
    std::filesystem::path storage_dir;  // <data folder>/storage, absolute
    db::Pool* pool = nullptr;           // the one pool of qelvo.db, never destroyed
};

}  // namespace qelvo
