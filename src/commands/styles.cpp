// The art-style library: read-only built-in styles and the user's own styles,
// each with a preview picture in the storage folder.
//
// Preview files are never removed here: not with their style, not when an
// update replaces them, and not when a preview is made and never used.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "db/models.h"
#include "db/pool.h"
#include "db/update.h"
#include "error.h"
#include "json.h"
#include "services/image_provider.h"
#include "services/storage.h"
#include "util/ids.h"

namespace qelvo::styles {
namespace {

ojson to_out(const db::Style& s) {
    ojson out = ojson::object();
    out["id"] = s.id;
    out["name"] = s.name;
    out["prompt"] = s.prompt;
    out["preview_storage_key"] = s.preview_storage_key;
    out["type"] = s.type;
    out["editable"] = s.type == "custom";
    out["created_at"] = s.created_at;
    return out;
}

// --- previews -----------------------------------------------------------------

// Draws one square preview from the prompt exactly as given and stores it;
// keep the file until the row that names it is written.
StoredFile generate_preview(const std::filesystem::path& storage_dir, const std::string& prompt,
                            const std::optional<std::string>& api_key,
                            const std::optional<std::string>& model_id) {
    ImageGenParams params;
    params.aspect_ratio = "1:1";
    auto image = generate_image(api_key, model_id, prompt, params);
    return save_image(storage_dir, image.bytes, image.ext);
}

// Accepts a key the client hands back. The name is checked against the key
// pattern before the folder is asked, so a client text never reaches the
// file system unless it is a bare storage key.
std::optional<std::string> claim_preview_key(const std::filesystem::path& storage_dir,
                                             const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    std::error_code ec;
    if (!is_valid_filename(*key) || !std::filesystem::exists(storage_dir / *key, ec))
        throw AppError::make("预览图无效，请重新生成", "invalid_preview");
    return key;
}

// --- lookups ------------------------------------------------------------------

std::optional<db::Style> find_style(db::Pool& pool, const std::string& id) {
    return db::step("查询画风", [&] {
        return pool.acquire().query("SELECT * FROM styles WHERE id = ?", id).optional<db::Style>();
    });
}

db::Style read_back(db::Pool& pool, const std::string& id) {
    return db::step("读取画风", [&] {
        return pool.acquire().query("SELECT * FROM styles WHERE id = ?", id).one<db::Style>();
    });
}

// --- commands -----------------------------------------------------------------

Reply list_styles(const Call& call) {
    auto& pool = *call.state().pool;
    // "custom" sorts before "system": the user's styles come first.
    auto rows = db::step("查询画风列表", [&] {
        return pool.acquire()
            .query("SELECT * FROM styles ORDER BY type, created_at, rowid")
            .all<db::Style>();
    });
    ojson out = ojson::array();
    for (const auto& s : rows) out.push_back(to_out(s));
    return out;
}

Reply preview_style(const Call& call) {
    // No row names a preview until a style is saved with it: once the key is
    // in the reply, the file is the client's to hand back.
    const StoredFile file =
        generate_preview(call.state().storage_dir, call.text("prompt"),
                         call.opt_text("providerKey"), call.opt_text("imageModelId"));
    ojson out = ojson::object();
    out["preview_storage_key"] = file.key();
    return out;
}

Reply create_style(const Call& call) {
    const auto& state = call.state();
    auto& pool = *state.pool;
    auto body = call.record();
    const std::string prompt = body.text("prompt");
    auto preview = claim_preview_key(state.storage_dir, body.opt_text("preview_storage_key"));
    std::optional<StoredFile> drawn;
    if (!preview) {
        drawn.emplace(generate_preview(state.storage_dir, prompt, call.opt_text("providerKey"),
                                       call.opt_text("imageModelId")));
        preview = drawn->key();
    }
    const std::string id = new_uuid();
    db::step("创建画风", [&] {
        pool.acquire().execute(
            "INSERT INTO styles (id, name, prompt, preview_storage_key, type) "
            "VALUES (?, ?, ?, ?, 'custom')",
            id, body.text("name"), prompt, *preview);
    });
    return to_out(read_back(pool, id));
}

Reply update_style(const Call& call) {
    const auto& state = call.state();
    auto& pool = *state.pool;
    const std::string id = call.text("styleId");
    auto style = find_style(pool, id);
    // Built-in styles are refused before the preview key is even looked at.
    if (!style || style->type != "custom") throw not_found("画风不存在或不可编辑");

    auto body = call.record();
    auto prompt = body.opt_text("prompt");
    auto key = body.opt_text("preview_storage_key");
    std::optional<std::string> new_preview;
    std::optional<StoredFile> drawn;
    if (key) {
        new_preview = claim_preview_key(state.storage_dir, key);
    } else if (prompt && *prompt != style->prompt) {
        drawn.emplace(generate_preview(state.storage_dir, *prompt, call.opt_text("providerKey"),
                                       call.opt_text("imageModelId")));
        new_preview = drawn->key();
    }

    db::Update update("styles", "id", id);
    update.set("updated_at", utc_now_text());
    if (auto name = body.opt_text("name")) update.set("name", *name);
    if (prompt) update.set("prompt", *prompt);
    if (new_preview) update.set("preview_storage_key", *new_preview);
    db::step("更新画风", [&] {
        auto conn = pool.acquire();
        update.run(conn);
    });
    return to_out(read_back(pool, id));
}

Reply delete_style(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string id = call.text("styleId");
    auto style = find_style(pool, id);
    if (!style || style->type != "custom") throw not_found("画风不存在或不可删除");
    // Projects, shots and characters bound to it lose the style through
    // ON DELETE SET NULL; the preview file stays.
    db::step("删除画风", [&] { pool.acquire().execute("DELETE FROM styles WHERE id = ?", id); });
    return Reply::null();
}

}  // namespace
}  // namespace qelvo::styles

namespace qelvo {

std::vector<CommandSpec> style_commands() {
    using namespace styles;
    using K = ArgKind;
    using F = FieldKind;
    return {
        {"list_styles", {}, list_styles},
        {"preview_style",
         {{"prompt", K::Text}, {"providerKey", K::OptText}, {"imageModelId", K::OptText}},
         preview_style},
        {"create_style",
         {{"body", K::Record}, {"providerKey", K::OptText}, {"imageModelId", K::OptText}},
         create_style,
         RecordSpec{"StyleCreate",
                    {{"name", F::Text}, {"prompt", F::Text}, {"preview_storage_key", F::OptText}}}},
        {"update_style",
         {{"styleId", K::Text},
          {"body", K::Record},
          {"providerKey", K::OptText},
          {"imageModelId", K::OptText}},
         update_style,
         RecordSpec{
             "StyleUpdate",
             {{"name", F::OptText}, {"prompt", F::OptText}, {"preview_storage_key", F::OptText}}}},
        {"delete_style", {{"styleId", K::Text}}, delete_style},
    };
}

}  // namespace qelvo
