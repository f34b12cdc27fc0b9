/*
 * Fills an empty styles table with the built-in styles and their preview pictures.
 * seed_system_styles counts the rows, stores each embedded preview through save_image, then
 * inserts the rows in one transaction. The StoredFile objects stay in a vector until after the
 * commit, so their notes cover the files as long as no row names them.
 */
#include "services/seed.h"

#include <string>
#include <vector>

#include "embedded.h"
#include "error.h"
#include "log.h"
#include "services/storage.h"
#include "util/ids.h"

namespace qelvo {

namespace {

constexpr BuiltinStyle kBuiltinStyles[] = {
#include "services/builtin_styles.inc"
};

}  // namespace

std::span<const BuiltinStyle> builtin_styles() { return kBuiltinStyles; }

void seed_system_styles(db::Pool& pool, const std::filesystem::path& storage_dir) {
    const int64_t count = db::step("查询画风", [&] {
        return pool.acquire().query("SELECT COUNT(*) FROM styles").one<int64_t>();
    });
    if (count > 0) return;

    // Previews first: a failure here has written no row.
    std::vector<StoredFile> files;
    // The vector is declared outside the try so that the handler can still reach the stored files,
    // and their notes stay in place while it deletes them.
    try {
        for (const auto& style : kBuiltinStyles) {
            auto file =
                embedded::find(embedded::builtin_styles(), "/" + std::string(style.preview_file));
            if (!file)
                throw AppError::make(
                    "内置画风样图缺失: resources/styles/" + std::string(style.preview_file),
                    "error");
            const auto dot = style.preview_file.rfind('.');
            // "ink.png" is stored as "png"; a name without a dot is taken for webp.
            const auto ext =
                dot == std::string_view::npos ? "webp" : style.preview_file.substr(dot + 1);
            files.push_back(save_image(storage_dir, file->bytes(), ext));
        }
        db::step("注入系统画风", [&] {
            auto conn = pool.acquire();
            db::Tx tx(conn);
            // files[i] belongs to kBuiltinStyles[i]: the loop above adds one file per style in
            // order and throws instead of skipping one.
            for (size_t i = 0; i < files.size(); ++i)
                conn.execute(
                    "INSERT INTO styles (id, name, prompt, preview_storage_key, type) VALUES (?, "
                    "?, ?, ?, 'system')",
                    new_uuid(), kBuiltinStyles[i].name, kBuiltinStyles[i].prompt, files[i].key());
            tx.commit();
        });
    } catch (...) {
        // No row refers to these copies; the next start stores its own.
        for (const auto& stored : files) delete_image(storage_dir, stored.key());
        throw;
    }
    log::info("已注入 " + std::to_string(files.size()) + " 个系统预设画风(内置样图)");
}

}  // namespace qelvo
