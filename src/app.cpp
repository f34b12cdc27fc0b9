#include "app.h"

#include <cstdlib>

#include "providers/endpoints.h"

namespace qelvo {

std::filesystem::path resolve_data_dir(const std::optional<std::string>& flag) {
    namespace fs = std::filesystem;
    auto absolute = [](const fs::path& p) {
        std::error_code ec;
        auto a = fs::absolute(p, ec);
        if (ec) throw StartupError("无法解析 app_data_dir: " + ec.message());
        return a;
    };
    if (flag && !flag->empty()) return absolute(*flag);
    if (const char* env = std::getenv("QELVO_DATA_DIR"); env && *env) return absolute(env);
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / kBundleId;
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".local/share" / kBundleId;
    throw StartupError("无法解析 app_data_dir: HOME is not set");
}

AppState start_up(const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Creation errors are ignored here: a database that cannot be created
    // fails the migrations, an unwritable storage fails each media write.
    fs::create_directories(data_dir, ec);
    const fs::path storage = data_dir / "storage";
    fs::create_directories(storage, ec);

    // The outside services' addresses are read once, here, never later.
    load_service_bases_from_env();

    AppState state;
    state.storage_dir = storage;
    // The database steps (pool on qelvo.db, migrations, style seed) come
    // here, in that order, before the storage path is published.
    set_storage_dir(storage);
    return state;
}

}  // namespace qelvo
