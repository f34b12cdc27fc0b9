#include "app.h"

#include <cstdlib>
#include <forward_list>

#include "db/migrate.h"
#include "db/pool.h"
#include "providers/endpoints.h"
#include "services/seed.h"
#include "services/storage.h"
#include "util/spool.h"
#include "util/text.h"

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

namespace {

// An invalid sequence decodes as a one-byte U+FFFD; a real one takes three.
bool is_utf8(std::string_view s) {
    for (auto c : text::code_points(s))
        if (c.cp == U'\uFFFD' && c.bytes.size() != 3) return false;
    return true;
}

}  // namespace

AppState start_up(const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Creation errors are ignored here: a database that cannot be created
    // fails the migrations, an unwritable storage fails each media write.
    fs::create_directories(data_dir, ec);
    const fs::path storage = data_dir / "storage";
    fs::create_directories(storage, ec);
    // Uploads cut off by a crash leave their spool files behind.
    remove_stale_spools(storage);

    // The outside services' addresses are read once, here, never later.
    load_service_bases_from_env();

    const fs::path db_file = data_dir / "qelvo.db";
    if (!is_utf8(db_file.native())) throw StartupError("db 路径必须是 utf-8");
    // Never destroyed: detached connection threads may still use it at exit.
    // Listed from a static so that leak checkers see it held, as it is.
    static auto* const kept_pools = new std::forward_list<db::Pool>();
    db::Pool* pool = &kept_pools->emplace_front(db_file);
    try {
        db::migrate(*pool);
    } catch (const db::MigrateError& e) {
        throw StartupError(e.what());
    }
    // Files stored by a process that died before their rows were committed.
    remove_crash_leftovers(*pool, storage);
    try {
        seed_system_styles(*pool, storage);
    } catch (const AppError& e) {
        throw StartupError(e.message);
    }

    AppState state;
    state.storage_dir = storage;
    state.pool = pool;
    return state;
}

}  // namespace qelvo
