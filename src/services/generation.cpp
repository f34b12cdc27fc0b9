#include "services/generation.h"

#include <algorithm>

#include <openssl/evp.h>

#include "error.h"
#include "providers/base.h"
#include "services/image_provider.h"
#include "services/prompt.h"
#include "services/storage.h"
#include "util/file.h"
#include "util/ids.h"
#include "util/text.h"

namespace qelvo {

namespace {

// Bound characters in name order; the id settles equal names so that the
// prompt, the references and the shot reply agree.
constexpr const char* kBoundAppearances =
    "SELECT c.appearance FROM characters c JOIN shot_characters sc ON sc.character_id = c.id "
    "WHERE sc.shot_id = ? ORDER BY c.name, c.id";
constexpr const char* kBoundCharacterIds =
    "SELECT c.id FROM characters c JOIN shot_characters sc ON sc.character_id = c.id "
    "WHERE sc.shot_id = ? ORDER BY c.name, c.id";

std::optional<std::string> style_prompt_for(db::Conn& conn, const db::Shot& shot) {
    if (shot.style_id) {
        auto prompt = db::step("查询分镜画风", [&] {
            return conn.query("SELECT prompt FROM styles WHERE id = ?", *shot.style_id)
                .optional<std::string>();
        });
        if (prompt) return prompt;
    }
    if (shot.style_hint && !shot.style_hint->empty()) return shot.style_hint;
    return db::step("查询项目画风", [&] {
        return conn
            .query(
                "SELECT s.prompt FROM styles s JOIN projects p ON p.style_id = s.id WHERE p.id = ?",
                shot.project_id)
            .optional<std::string>();
    });
}

std::string aspect_ratio_for(db::Conn& conn, const db::Shot& shot, const GenerateIn& overrides) {
    if (overrides.aspect_ratio && !overrides.aspect_ratio->empty()) return *overrides.aspect_ratio;
    auto ratio = db::step("查询项目比例", [&] {
        return conn.query("SELECT aspect_ratio FROM projects WHERE id = ?", shot.project_id)
            .optional<std::string>();
    });
    return ratio && !ratio->empty() ? *ratio : "1:1";
}

// The step whose lookup comes first for this shot: a failure to get the
// connection for the reads is reported as that step's.
const char* first_read_step(const db::Shot& shot) {
    if (shot.style_id) return "查询分镜画风";
    if (shot.style_hint && !shot.style_hint->empty()) return "查询分镜角色";
    return "查询项目画风";
}

// The storage keys of the bound characters' portraits in name order; a
// character whose lookups fail has none, and when the list itself fails
// there are none at all.
std::vector<std::string> reference_keys(db::Conn& conn, const std::string& shot_id) {
    std::vector<std::string> keys;
    try {
        const auto ids = conn.query(kBoundCharacterIds, shot_id).all<std::string>();
        for (const auto& id : ids) {
            std::optional<std::string> key;
            try {
                key = conn.query(
                              "SELECT storage_key FROM character_images "
                              "WHERE character_id = ? AND is_primary = 1 LIMIT 1",
                              id)
                          .optional<std::string>();
            } catch (const std::exception&) {
            }
            if (!key) {
                // created_at has one-second resolution; rowid picks the later insert.
                try {
                    key = conn.query(
                                  "SELECT storage_key FROM character_images WHERE character_id = ? "
                                  "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                                  id)
                              .optional<std::string>();
                } catch (const std::exception&) {
                }
            }
            if (key) keys.push_back(std::move(*key));
        }
    } catch (const std::exception&) {
        keys.clear();
    }
    return keys;
}

std::vector<std::string> data_urls_of(const std::filesystem::path& storage_dir,
                                      const std::vector<std::string>& keys) {
    std::vector<std::string> urls;
    for (const auto& key : keys) {
        try {
            urls.push_back(data_url(key, read_file(storage_dir / key)));
        } catch (const FileError&) {
        }
    }
    return urls;
}

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock takes an int length and adds no line breaks; whole
    // groups of three bytes per chunk keep the pieces joinable.
    constexpr size_t kChunk = 3 * (1 << 20);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::string buf;
    for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
        const size_t n = std::min(kChunk, bytes.size() - pos);
        buf.resize((n + 2) / 3 * 4 + 1);
        const int written = EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(buf.data()),
            reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(n));
        out.append(buf.data(), static_cast<size_t>(written));
    }
    return out;
}

}  // namespace

std::string data_url(std::string_view name, std::string_view bytes) {
    const auto dot = name.rfind('.');
    // Extensions that name an image type are ASCII, so ASCII lower-casing
    // decides the type exactly as full Unicode lower-casing would.
    std::string ext = dot == std::string_view::npos ? "png" : std::string(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const char* type = ext == "jpg" || ext == "jpeg" ? "image/jpeg"
                       : ext == "webp"               ? "image/webp"
                       : ext == "svg"                ? "image/svg+xml"
                                                     : "image/png";
    return std::string("data:") + type + ";base64," + base64(bytes);
}

std::vector<std::string> reference_data_urls(db::Pool& pool,
                                             const std::filesystem::path& storage_dir,
                                             const std::string& shot_id) {
    std::vector<std::string> keys;
    try {
        auto conn = pool.acquire();
        keys = reference_keys(conn, shot_id);
    } catch (const std::exception&) {
    }
    return data_urls_of(storage_dir, keys);
}

db::ShotImage generate_for_shot(db::Pool& pool, const std::filesystem::path& storage_dir,
                                const db::Shot& shot, const GenerateIn& overrides,
                                const std::optional<std::string>& api_key,
                                const std::optional<std::string>& image_model_id) {
    // Every read on one connection, let go before the files are read and the
    // image service is called: a batch beside busy callers waits in line once
    // per stage, not once per lookup.
    std::optional<std::string> style_prompt;
    std::vector<std::string> appearances, reference_keys_found;
    std::string aspect_ratio, project_type;
    {
        auto conn = db::step(first_read_step(shot), [&] { return pool.acquire(); });
        style_prompt = style_prompt_for(conn, shot);
        appearances = db::step("查询分镜角色", [&] {
            return conn.query(kBoundAppearances, shot.id).all<std::string>();
        });
        aspect_ratio = aspect_ratio_for(conn, shot, overrides);
        project_type = db::step("查询项目类型", [&] {
            return conn.query("SELECT type FROM projects WHERE id = ?", shot.project_id)
                .optional<std::string>()
                .value_or("comic");
        });
        reference_keys_found = reference_keys(conn, shot.id);
    }
    const std::string prompt =
        build_shot_prompt(shot.prompt, shot.content, appearances, style_prompt);

    ImageGenParams params;
    params.seed = overrides.seed;
    params.ref_strength = overrides.ref_strength;
    params.reference_images = data_urls_of(storage_dir, reference_keys_found);
    params.aspect_ratio = aspect_ratio;
    if (project_type == "video") params.negative_prompt = std::string(kVideoNegativePrompt);

    const GeneratedImage image = generate_image(api_key, image_model_id, prompt, params);
    const StoredFile file = save_image(storage_dir, image.bytes, image.ext);
    const std::string& key = file.key();

    // Later members replace earlier ones; the text is written with sorted keys.
    json stored = json::object();
    stored["aspect_ratio"] = aspect_ratio;
    stored["reference_images"] = params.reference_images;
    if (overrides.seed) stored["seed"] = *overrides.seed;
    if (overrides.ref_strength) stored["ref_strength"] = *overrides.ref_strength;
    if (image.meta.is_object())
        for (const auto& [k, v] : image.meta.items()) stored[k] = v;
    const std::string image_id = new_uuid();

    // The write and its read-back share one connection, taken once.
    auto conn = db::step("开启事务", [&] { return pool.acquire(); });
    {
        std::optional<db::Tx> tx;
        db::step("开启事务", [&] { tx.emplace(conn); });
        db::step("取消旧选用", [&] {
            conn.execute("UPDATE shot_images SET is_selected = 0 WHERE shot_id = ?", shot.id);
        });
        db::step("写入生成图", [&] {
            conn.execute(
                "INSERT INTO shot_images (id, shot_id, storage_key, prompt, params, is_selected) "
                "VALUES (?, ?, ?, ?, ?, 1)",
                image_id, shot.id, key, prompt, dump(stored));
        });
        db::step("更新分镜选用", [&] {
            conn.execute(
                "UPDATE shots SET selected_image_id = ?, status = 'generated', updated_at = ? "
                "WHERE id = ?",
                image_id, utc_now_text(), shot.id);
        });
        db::step("提交生图", [&] { tx->commit(); });
    }
    return db::step("读取生成图", [&] {
        return conn.query("SELECT * FROM shot_images WHERE id = ?", image_id).one<db::ShotImage>();
    });
}

}  // namespace qelvo
