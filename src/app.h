#pragma once
// Start-up: resolve the data folder, prepare storage and the database, seed
// the built-in styles and make the state that the commands and the bridge
// carry. Every front-end (window, `serve`, `invoke`) runs this once before it
// serves anything.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "state.h"

namespace qelvo {

inline constexpr const char* kBundleId = "com.qelvo.studio";

// A fatal start-up failure; what() is the text for standard error.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --data-dir, else $QELVO_DATA_DIR, else $XDG_DATA_HOME/<bundle id> (absolute
// only), else ~/.local/share/<bundle id>. Throws StartupError
// "无法解析 app_data_dir: …" when none can be formed.
std::filesystem::path resolve_data_dir(const std::optional<std::string>& flag);

// The set-up sequence, in order: data folder, `storage`, pool, migrations,
// seed, state. Throws StartupError on a fatal failure.
AppState start_up(const std::filesystem::path& data_dir);

}  // namespace qelvo
