// Shot list, shot update and character bindings, shot images and single-shot
// generation. Writes that touch several rows run in one transaction on one
// connection; replies are built after the commit.
#include "commands/shots.h"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/registry.h"
#include "db/queries.h"
#include "db/update.h"
#include "error.h"
#include "services/generation.h"
#include "services/storage.h"
#include "util/file.h"
#include "util/ids.h"
#include "util/spool.h"

namespace qelvo::shots {

namespace {

// Accepted upload extensions, in the order the refusal lists them.
constexpr std::string_view kUploadExtensions[] = {"png", "jpg", "jpeg", "webp"};

// Runs `read`, leaving its target at the fallback when any lookup fails.
template <class F>
void fallback(F&& read) {
    // Whatever `read` assigned before it threw stays assigned. A caller that fills a list row by
    // row must therefore clear it itself if a partial one is not acceptable.
    try {
        read();
    } catch (const std::exception&) {
    }
}

// Picks a character's portrait in two steps, the second only if the first found nothing. Both
// share one fallback, so a failing first lookup skips the second, and the result is none rather
// than a picture that may not be the primary one.
std::optional<std::string> portrait_key(db::Conn& conn, const std::string& character_id) {
    std::optional<std::string> key;
    fallback([&] {
        key = conn.query(
                      "SELECT storage_key FROM character_images "
                      "WHERE character_id = ? AND is_primary = 1 LIMIT 1",
                      character_id)
                  .optional<std::string>();
        // Only a lookup that worked and found no primary falls back to the
        // newest; created_at has one-second resolution, rowid settles ties.
        if (!key)
            key = conn.query(
                          "SELECT storage_key FROM character_images WHERE character_id = ? "
                          "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                          character_id)
                      .optional<std::string>();
    });
    return key;
}

// The transaction of a picture writer: a connection, BEGIN (its failure is
// "开启事务失败"), the caller's steps, then COMMIT under the caller's step name.
template <class F>
void in_transaction(db::Pool& pool, std::string_view commit_step, F&& steps) {
    auto conn = db::step("开启事务", [&] { return pool.acquire(); });
    // Declared after the connection, so it is destroyed before it. When a step throws, the
    // transaction ends uncommitted while its connection is still held.
    std::optional<db::Tx> tx;
    db::step("开启事务", [&] { tx.emplace(conn); });
    // The steps receive this connection and must run their statements on it. A statement sent
    // through the pool would run on another connection, outside this transaction.
    steps(conn);
    db::step(commit_step, [&] { tx->commit(); });
}

// Reads a picture back after a write. one() expects the row to exist, so this belongs after the
// commit, and it takes a connection of its own once the writer has given its back.
db::ShotImage read_image(db::Pool& pool, std::string_view step, const std::string& id) {
    return db::step(step, [&] {
        auto conn = pool.acquire();
        return conn.query("SELECT * FROM shot_images WHERE id = ?", id).one<db::ShotImage>();
    });
}

// What a ShotOut takes from beyond its own row.
struct CharacterRef {
    std::string id, name;
    std::optional<std::string> portrait;
};
// The default members are also the fallbacks: empty lists, no key, a count of 0 and no style name.
// A shot whose lookups fail or find nothing is described by a ShotExtras{} as it stands.
struct ShotExtras {
    std::vector<CharacterRef> characters;  // by name, then id
    std::optional<std::string> selected_key;
    int64_t image_count = 0;
    std::optional<std::string> style_name;  // none when the style cannot be read
};

// The ShotOut of a row and its lookups.
ojson shot_json(const db::Shot& shot, ShotExtras extras) {
    // Two arrays are filled in one loop, so position n in both refers to the same character.
    ojson character_ids = ojson::array();
    ojson characters = ojson::array();
    for (auto& c : extras.characters) {
        ojson ref = ojson::object();
        // The id is copied here because it is moved into the other array below. Moving it here
        // would leave character_ids with a moved-from string.
        ref["id"] = c.id;
        ref["name"] = std::move(c.name);
        ref["primary_image_storage_key"] = nullable(c.portrait);
        character_ids.push_back(std::move(c.id));
        characters.push_back(std::move(ref));
    }
    // The name of a style that cannot be read is "", not null.
    std::optional<std::string> style_name;
    // A shot without a style keeps null. A shot whose style_id is set but whose name was not found
    // gets "", so a reader of the reply can tell the two apart.
    if (shot.style_id) style_name = extras.style_name.value_or("");

    ojson out = ojson::object();
    out["id"] = shot.id;
    out["project_id"] = shot.project_id;
    out["index"] = shot.index;
    out["content"] = shot.content;
    out["prompt"] = nullable(shot.prompt);
    out["style_hint"] = nullable(shot.style_hint);
    out["style_id"] = nullable(shot.style_id);
    out["style_name"] = nullable(style_name);
    out["status"] = shot.status;
    out["character_ids"] = std::move(character_ids);
    out["characters"] = std::move(characters);
    out["selected_image_storage_key"] = nullable(extras.selected_key);
    out["image_count"] = extras.image_count;
    out["created_at"] = shot.created_at;
    out["updated_at"] = shot.updated_at;
    return out;
}

// The lookups of every shot of a project, by shot id, in one statement per
// kind of lookup. Each kind falls back on its own, as a single shot's would.
std::unordered_map<std::string, ShotExtras> read_project_extras(db::Conn& conn,
                                                                const std::string& project_id) {
    // Entries appear through operator[] when a row first mentions a shot. A shot with no bindings,
    // pictures or style has no entry at all, and the caller has to supply the default for it.
    std::unordered_map<std::string, ShotExtras> extras;
    try {
        // Rows are gathered first and handed out to their shots later. The query sorts the whole
        // project by name and id, and going through the rows in that order leaves each shot's own
        // list sorted the same way.
        std::vector<std::pair<std::string, CharacterRef>> bound;
        conn.query(
                "SELECT sc.shot_id AS shot_id, c.id AS id, c.name AS name FROM shots s "
                "JOIN shot_characters sc ON sc.shot_id = s.id "
                "JOIN characters c ON c.id = sc.character_id "
                "WHERE s.project_id = ? ORDER BY c.name, c.id",
                project_id)
            .each([&](const db::Row& r) {
                bound.push_back({r.text("shot_id"), {r.text("id"), r.text("name"), std::nullopt}});
            });
        std::unordered_map<std::string, std::optional<std::string>> portraits;
        // Nested in the outer try on purpose: when the portraits cannot be read, the characters
        // are still listed, without pictures. Letting the exception out would empty the lists of
        // every shot.
        fallback([&] {
            // A primary picture, else the newest: the same two lookups as a
            // single character's, once per bound character.
            conn.query(
                    "SELECT b.id AS id, COALESCE("
                    "(SELECT storage_key FROM character_images "
                    "WHERE character_id = b.id AND is_primary = 1 LIMIT 1), "
                    "(SELECT storage_key FROM character_images WHERE character_id = b.id "
                    "ORDER BY created_at DESC, rowid DESC LIMIT 1)) AS storage_key "
                    "FROM (SELECT DISTINCT sc.character_id AS id FROM shots s "
                    "JOIN shot_characters sc ON sc.shot_id = s.id WHERE s.project_id = ?) b",
                    project_id)
                .each(
                    [&](const db::Row& r) { portraits[r.text("id")] = r.opt_text("storage_key"); });
        });
        for (auto& [shot_id, ref] : bound) {
            // find is used because a failed or incomplete portrait lookup leaves ids out of the
            // map. An entry can also hold none, for a character that has no pictures.
            if (auto p = portraits.find(ref.id); p != portraits.end()) ref.portrait = p->second;
            // `ref` is moved out, so `bound` is spent after this loop. The portrait has to be set
            // before the move.
            extras[shot_id].characters.push_back(std::move(ref));
        }
    } catch (const std::exception&) {
        // Clearing the whole map is right only because this block runs first and nothing else has
        // been stored yet. Placed after the lookups below, it would wipe their results too.
        extras.clear();  // no shot's lists, never a partial list
    }
    // The inner join returns no row for a shot without a selected picture, so its key stays none.
    fallback([&] {
        conn.query(
                "SELECT s.id AS id, i.storage_key AS storage_key FROM shots s "
                "JOIN shot_images i ON i.id = s.selected_image_id WHERE s.project_id = ?",
                project_id)
            .each([&](const db::Row& r) {
                extras[r.text("id")].selected_key = r.text("storage_key");
            });
    });
    // A shot without pictures yields no group, and its count stays at the default. With three
    // pictures on shot A and none on shot B, one row comes back, A gets 3 and B remains 0.
    fallback([&] {
        conn.query(
                "SELECT s.id AS id, COUNT(*) AS n FROM shots s "
                "JOIN shot_images i ON i.shot_id = s.id WHERE s.project_id = ? GROUP BY s.id",
                project_id)
            .each([&](const db::Row& r) { extras[r.text("id")].image_count = r.i64("n"); });
    });
    // Again an inner join: a style_id that matches no style gives no row, and shot_json then
    // writes "" for the name.
    fallback([&] {
        conn.query(
                "SELECT s.id AS id, st.name AS name FROM shots s "
                "JOIN styles st ON st.id = s.style_id WHERE s.project_id = ?",
                project_id)
            .each([&](const db::Row& r) { extras[r.text("id")].style_name = r.text("name"); });
    });
    return extras;
}

// --- shot list ------------------------------------------------------------------

Reply list_shots(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string project_id = call.text("projectId");
    // The whole list is read on one connection in a few statements for all
    // its shots, and the reply is built once the connection is back: taking
    // one per shot, or one statement per shot and lookup, would hold the
    // connection (or the line of waiters) for as long as the list is long.
    std::vector<db::Shot> rows;
    std::unordered_map<std::string, ShotExtras> extras;
    {
        auto conn = db::step("查询项目", [&] { return pool.acquire(); });
        // Declared after the connection, so it is destroyed first when the block ends, before the
        // connection is released.
        std::optional<db::ReadTx> reading;
        db::step("查询项目", [&] { reading.emplace(conn); });
        // Uses the connection already held. The pool form would ask for a second one while this
        // one is still out.
        db::ensure_project(conn, project_id);
        // Shots are sorted by index, with rowid deciding between equal ones, so the list keeps a
        // fixed order even if two shots share a number.
        rows = db::step("查询分镜列表", [&] {
            return conn
                .query("SELECT * FROM shots WHERE project_id = ? ORDER BY \"index\", rowid",
                       project_id)
                .all<db::Shot>();
        });
        // An empty project needs no lookups, so their statements are skipped and the reply is an
        // empty array.
        if (!rows.empty()) extras = read_project_extras(conn, project_id);
    }
    ojson out = ojson::array();
    for (const auto& row : rows) {
        // A shot missing from the map gets the defaults; one that is found has its extras moved
        // out, so the map is spent after this loop.
        auto found = extras.find(row.id);
        out.push_back(
            shot_json(row, found == extras.end() ? ShotExtras{} : std::move(found->second)));
    }
    return out;
}

Reply add_shot(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string project_id = call.text("projectId");
    const auto body = call.record();
    db::ensure_project(pool, project_id);
    // The next number is read and taken inside one immediate transaction:
    // read and insert as two statements, calls made at once would read the
    // same highest number and give their shots the same index.
    const std::string id = new_uuid();
    in_transaction(pool, "新增分镜", [&](db::Conn& conn) {
        // The highest number is taken rather than the count, since deleting leaves gaps. With
        // shots 0, 1 and 2 and shot 1 deleted, the count would give 2 again, while the highest
        // gives 3.
        const auto highest = db::step("查询分镜序号", [&] {
            return conn
                .query(
                    "SELECT \"index\" FROM shots WHERE project_id = ? "
                    "ORDER BY \"index\" DESC LIMIT 1",
                    project_id)
                .optional<int32_t>();
        });
        // An empty project starts at 0; a highest index of 4 gives 5. The value is widened to 64
        // bits before adding, so the addition cannot overflow an int32.
        const int64_t index = highest ? int64_t{*highest} + 1 : 0;
        db::step("新增分镜", [&] {
            // Absent content is stored as an empty string, while an absent prompt is bound as an
            // empty optional and shows as null in the reply.
            conn.execute(
                "INSERT INTO shots (id, project_id, \"index\", content, prompt, status) "
                "VALUES (?, ?, ?, ?, ?, 'pending')",
                id, project_id, index, body.opt_text("content").value_or(""),
                body.opt_text("prompt"));
        });
    });
    // Loaded again so the reply carries the columns the INSERT did not name, such as the
    // timestamps.
    return shot_to_out(pool, load_shot(pool, id));
}

// Whether `order` names every current shot exactly once.
bool is_permutation_of(const std::vector<std::string>& order,
                       const std::vector<std::string>& current) {
    // With equal sizes, it is enough that each id is known and none repeats. Against a, b, c the
    // order a, a, b fails at the second a, and a, b, d fails at d. Two empty lists match.
    if (order.size() != current.size()) return false;
    const std::set<std::string> known(current.begin(), current.end());
    std::set<std::string> seen;
    for (const auto& id : order)
        if (!known.count(id) || !seen.insert(id).second) return false;
    return true;
}

Reply reorder_shots(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string project_id = call.text("projectId");
    const auto order = call.record().text_list("shot_ids");
    db::ensure_project(pool, project_id);
    const auto current = db::step("查询分镜", [&] {
        auto conn = pool.acquire();
        return conn.query("SELECT id FROM shots WHERE project_id = ?", project_id)
            .all<std::string>();
    });
    // Refused before anything is written. A partial order would renumber the shots it names and
    // leave the others on old numbers that may collide with the new ones.
    if (!is_permutation_of(order, current))
        throw AppError::make("分镜顺序与当前分镜不一致", "order_mismatch");

    in_transaction(pool, "提交重排", [&](db::Conn& conn) {
        // Taken once, so the reordered shots share one updated_at.
        const std::string now = utc_now_text();
        db::step("重排分镜", [&] {
            // Each shot's index becomes its position in the request: c, a, b gives c 0, a 1 and b
            // 2. This also closes gaps left by deleted shots.
            for (size_t i = 0; i < order.size(); ++i)
                conn.execute("UPDATE shots SET \"index\" = ?, updated_at = ? WHERE id = ?",
                             static_cast<int64_t>(i), now, order[i]);
        });
    });
    // The transaction has returned its connection by now. One new connection serves the whole
    // reply, which follows the requested order and needs no sorting.
    auto conn = db::step("查询分镜", [&] { return pool.acquire(); });
    ojson out = ojson::array();
    for (const auto& id : order) out.push_back(shot_to_out(conn, load_shot(conn, id)));
    return out;
}

Reply delete_shot(const Call& call) {
    const auto& state = call.state();
    auto& pool = *state.pool;
    const std::string id = call.text("shotId");
    // Called for its check alone: an unknown shot ends here with "分镜不存在" instead of a DELETE that
    // matches nothing.
    load_shot(pool, id);
    // The file keys must be read while the picture rows still exist, because the cascade below
    // takes those rows away.
    const auto keys = db::step("收集分镜图", [&] {
        auto conn = pool.acquire();
        return conn.query("SELECT storage_key FROM shot_images WHERE shot_id = ?", id)
            .all<std::string>();
    });
    // Images and character bindings go by cascade; files only once the rows are gone.
    db::step("删除分镜", [&] {
        auto conn = pool.acquire();
        conn.execute("DELETE FROM shots WHERE id = ?", id);
    });
    // Reached only if the DELETE went through; when it throws, rows and files both stay.
    for (const auto& key : keys) delete_image(state.storage_dir, key);
    return Reply::null();
}

// --- shot update ------------------------------------------------------------------

Reply update_shot(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string id = call.text("shotId");
    const auto body = call.record();
    // The checks from here to the bindings come before the transaction, so a bad shot, style or
    // character is refused with nothing changed.
    load_shot(pool, id);

    const auto style = body.nullable_text("style_id");
    std::optional<std::string> style_id;
    if (style) style_id = db::resolve_style_id(pool, *style);

    // Absent or null leaves the bindings as they are, an empty list removes them all, and a filled
    // list replaces them.
    const auto characters = body.opt_text_list("character_ids");
    if (characters) {
        // One connection serves the whole list, and the check stops at the first unknown id. An
        // empty list passes, which is what allows the bindings to be cleared.
        const bool all_exist = db::step("校验角色", [&] {
            auto conn = pool.acquire();
            for (const auto& cid : *characters)
                if (!conn.query("SELECT 1 FROM characters WHERE id = ?", cid).optional<int64_t>())
                    return false;
            return true;
        });
        if (!all_exist) throw AppError::make("包含无效角色", "invalid_character");
    }

    db::Update update("shots", "id", id);
    // Always set, so the UPDATE has an assignment even when the body holds nothing but
    // character_ids.
    update.set("updated_at", utc_now_text());
    // Content cannot be cleared with null, which counts as absent here; an empty string empties
    // it.
    if (auto content = body.opt_text("content")) update.set("content", std::move(*content));
    // These two columns may be NULL, so null in the body clears them. The inner optional is passed
    // on whole to carry that case.
    for (const char* column : {"prompt", "style_hint"})
        if (auto v = body.nullable_text(column)) update.set(column, std::move(*v));
    if (style) update.set("style_id", style_id);

    // The row and its bindings are committed together, so a failing INSERT also undoes the new
    // text and style.
    in_transaction(pool, "提交分镜", [&](db::Conn& conn) {
        db::step("更新分镜", [&] { update.run(conn); });
        // Leaves only this lambda. in_transaction still commits the row update that has just run.
        if (!characters) return;
        // Old bindings go first, so a character that is kept is bound once by the INSERTs below
        // and not a second time beside its old row.
        db::step("清理角色绑定",
                 [&] { conn.execute("DELETE FROM shot_characters WHERE shot_id = ?", id); });
        db::step("绑定角色", [&] {
            for (const auto& cid : *characters)
                conn.execute("INSERT INTO shot_characters (shot_id, character_id) VALUES (?, ?)",
                             id, cid);
        });
    });
    return shot_to_out(pool, load_shot(pool, id));
}

// --- shot images ------------------------------------------------------------------

Reply list_shot_images(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string id = call.text("shotId");
    load_shot(pool, id);
    // created_at has one-second resolution; rowid keeps newer inserts first.
    auto rows = db::step("查询生成图", [&] {
        auto conn = pool.acquire();
        return conn
            .query(
                "SELECT * FROM shot_images WHERE shot_id = ? "
                "ORDER BY is_selected DESC, created_at DESC, rowid DESC",
                id)
            .all<db::ShotImage>();
    });
    ojson out = ojson::array();
    for (const auto& row : rows) out.push_back(image_to_out(row));
    return out;
}

Reply select_shot_image(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string shot_id = call.text("shotId");
    const std::string image_id = call.text("imageId");
    load_shot(pool, shot_id);
    // Both ids are matched, so a picture belonging to another shot is reported as missing. Without
    // the shot id, the update below could point this shot at a foreign picture.
    const bool owned = db::step("查询图片", [&] {
        auto conn = pool.acquire();
        return conn
            .query("SELECT * FROM shot_images WHERE id = ? AND shot_id = ?", image_id, shot_id)
            .optional<db::ShotImage>()
            .has_value();
    });
    if (!owned) throw not_found("图片不存在");

    in_transaction(pool, "提交选用", [&](db::Conn& conn) {
        // One statement both selects and deselects, since the comparison yields 1 or 0. For
        // pictures A, B and C, choosing B stores 0, 1, 0.
        db::step("更新选用状态", [&] {
            conn.execute("UPDATE shot_images SET is_selected = (id = ?) WHERE shot_id = ?",
                         image_id, shot_id);
        });
        // Choosing a picture makes a pending shot generated; other states stay.
        db::step("更新分镜选用", [&] {
            // The choice is kept in two places: is_selected orders the picture list, and
            // selected_image_id supplies the shot's key and the project cover. They have to change
            // in the same transaction, or the two views would disagree.
            conn.execute(
                "UPDATE shots SET selected_image_id = ?, "
                "status = CASE WHEN status = 'pending' THEN 'generated' ELSE status END, "
                "updated_at = ? WHERE id = ?",
                image_id, utc_now_text(), shot_id);
        });
    });
    // The row is read again after the commit, so the reply shows the new is_selected.
    return image_to_out(read_image(pool, "重读图片", image_id));
}

// The lower-cased text after the last ".", when it is an accepted extension.
std::optional<std::string> upload_extension(const std::string& filename) {
    // The last dot counts, so "a.b.PNG" gives "png". A name without a dot is refused, and so is
    // "photo.", whose extension is empty and not on the list.
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string ext = filename.substr(dot + 1);
    // Folds ASCII letters by hand, independent of the locale; other bytes stay unchanged and then
    // match nothing on the list.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto accepted : kUploadExtensions)
        if (ext == accepted) return ext;
    return std::nullopt;
}

// Built from the same array the check uses, so a new extension shows up in the message by itself:
// "仅支持 png, jpg, jpeg, webp 图片".
std::string unsupported_image_message() {
    std::string list;
    for (auto ext : kUploadExtensions) {
        if (!list.empty()) list += ", ";
        list += ext;
    }
    return "仅支持 " + list + " 图片";
}

Reply upload_shot_image(const Call& call) {
    const auto& state = call.state();
    auto& pool = *state.pool;
    const std::string shot_id = call.text("shotId");
    const std::string filename = call.text("filename");
    // The shot and the extension are checked before anything is stored, so a refusal at this stage
    // leaves no file behind.
    load_shot(pool, shot_id);
    const auto ext = upload_extension(filename);
    if (!ext) throw AppError::make(unsupported_image_message(), "invalid_image");
    // Through the bridge the bytes arrive in a spool file; otherwise in memory.
    Spool* spooled = call.spooled("bytes");
    size_t size = 0;
    // Both branches only find the size. The spool has to be finished to report it, and a failed
    // write to its file comes out here as a storage error.
    if (spooled) {
        try {
            size = spooled->finish();
        } catch (const FileError& e) {
            throw step_error("写入 storage 文件", e.what());
        }
    } else {
        size = call.bytes("bytes").size();
    }
    // Tested before saving, so an empty upload creates neither a file nor a row.
    if (size == 0) throw AppError::make("图片为空", "invalid_image");

    // Noted as unrecorded until the transaction below has committed.
    const StoredFile file = spooled ? save_image(state.storage_dir, *spooled, *ext)
                                    : save_image(state.storage_dir, call.bytes("bytes"), *ext);
    // `file` stays in scope to the end of the function, past the commit below, and the key is
    // needed for the row as well as for the cleanup.
    const std::string& key = file.key();
    const std::string image_id = new_uuid();
    // Kept as JSON text with the row: an upload of "a.png" stores that name and the source
    // "upload".
    const json params = {{"filename", filename}, {"source", "upload"}};
    try {
        in_transaction(pool, "提交上传", [&](db::Conn& conn) {
            // The old selection is cleared before the new row goes in with is_selected 1. Run
            // after the INSERT, this statement would deselect the new picture too, as it covers
            // all of the shot's pictures.
            db::step("取消旧选用", [&] {
                conn.execute("UPDATE shot_images SET is_selected = 0 WHERE shot_id = ?", shot_id);
            });
            db::step("写入上传图", [&] {
                conn.execute(
                    "INSERT INTO shot_images (id, shot_id, storage_key, prompt, params, "
                    "is_selected) "
                    "VALUES (?, ?, ?, NULL, ?, 1)",
                    image_id, shot_id, key, dump(params));
            });
            // An upload sets the status to 'replaced' whatever it was before, unlike choosing an
            // existing picture, which touches only 'pending'.
            db::step("更新分镜选用", [&] {
                conn.execute(
                    "UPDATE shots SET selected_image_id = ?, status = 'replaced', updated_at = ? "
                    "WHERE id = ?",
                    image_id, utc_now_text(), shot_id);
            });
        });
    } catch (const AppError&) {
        // Rolled back: no row names the file, so it goes too.
        delete_image(state.storage_dir, key);
        // Rethrows the original error, so the caller sees which step failed and not the cleanup.
        throw;
    }
    // Kept outside the try on purpose. By now the row is committed, and a failed read handled
    // above would delete a file that the row still names.
    return image_to_out(read_image(pool, "读取上传图", image_id));
}

// --- single-shot generation ----------------------------------------------------------

Reply generate_shot_image(const Call& call) {
    const auto& state = call.state();
    auto& pool = *state.pool;
    // The shot is loaded first, so an unknown id ends the call before any generation starts.
    const auto shot = load_shot(pool, call.text("shotId"));
    const auto body = call.record();
    // Fields missing from the body are passed on as none, which leaves it to generate_for_shot to
    // settle their values. The key and the model come from the call's own arguments, not from the
    // body.
    GenerateIn overrides;
    overrides.aspect_ratio = body.opt_text("aspect_ratio");
    overrides.seed = body.opt_int("seed");
    overrides.ref_strength = body.opt_float("ref_strength");
    return image_to_out(generate_for_shot(pool, state.storage_dir, shot, overrides,
                                          call.opt_text("apiKey"), call.opt_text("modelId")));
}

}  // namespace

// The common entry check for commands on one shot. A failing query and a missing row are different
// errors: the first carries the step name, the second is "分镜不存在".
db::Shot load_shot(db::Conn& conn, const std::string& shot_id) {
    auto shot = db::step("查询分镜", [&] {
        return conn.query("SELECT * FROM shots WHERE id = ?", shot_id).optional<db::Shot>();
    });
    if (!shot) throw not_found("分镜不存在");
    return std::move(*shot);
}

db::Shot load_shot(db::Pool& pool, const std::string& shot_id) {
    // Uses the same step name as the query, so a caller sees one kind of failure whether the
    // connection or the statement failed.
    auto conn = db::step("查询分镜", [&] { return pool.acquire(); });
    return load_shot(conn, shot_id);
}

std::optional<std::string> character_primary_key(db::Pool& pool, const std::string& character_id) {
    std::optional<std::string> key;
    // Acquiring the connection is inside the fallback too. None can therefore mean that the
    // character has no picture or that nothing could be read; a caller cannot tell which.
    fallback([&] {
        auto conn = pool.acquire();
        key = portrait_key(conn, character_id);
    });
    return key;
}

namespace {

// The lookups of one shot on `conn`; without a connection every lookup takes
// its fallback.
ShotExtras read_shot_extras(db::Conn* conn, const db::Shot& shot) {
    // Gives the same result as read_project_extras does for one shot, but with separate
    // statements. A change to the ordering or the fallbacks in one has to be made in the other, or
    // the list and the single reply would differ.
    ShotExtras extras;
    if (!conn) return extras;
    try {
        conn->query(
                "SELECT c.id, c.name FROM characters c "
                "JOIN shot_characters sc ON sc.character_id = c.id "
                "WHERE sc.shot_id = ? ORDER BY c.name, c.id",
                shot.id)
            .each([&](const db::Row& r) {
                // The portrait is left empty for now. It is looked up after this query has
                // finished, since that takes further statements on the same connection.
                extras.characters.push_back({r.text("id"), r.text("name"), std::nullopt});
            });
    } catch (const std::exception&) {
        extras.characters.clear();  // both lists empty, never a partial list
    }
    // Each portrait has its own fallback inside portrait_key, so one failing lookup costs that
    // character its picture and leaves the list intact.
    for (auto& c : extras.characters) c.portrait = portrait_key(*conn, c.id);
    if (shot.selected_image_id)
        fallback([&] {
            extras.selected_key = conn->query("SELECT storage_key FROM shot_images WHERE id = ?",
                                              *shot.selected_image_id)
                                      .optional<std::string>();
        });
    // COUNT returns a row even when nothing matches, so one() fits here, while the lookups that
    // may find no row use optional().
    fallback([&] {
        extras.image_count =
            conn->query("SELECT COUNT(*) FROM shot_images WHERE shot_id = ?", shot.id)
                .one<int64_t>();
    });
    // Skipped for a shot without a style. If the style is missing or unreadable, the name stays
    // none and shot_json turns it into "".
    if (shot.style_id)
        fallback([&] {
            extras.style_name = conn->query("SELECT name FROM styles WHERE id = ?", *shot.style_id)
                                    .optional<std::string>();
        });
    return extras;
}

}  // namespace

ojson shot_to_out(db::Conn& conn, const db::Shot& shot) {
    return shot_json(shot, read_shot_extras(&conn, shot));
}

ojson shot_to_out(db::Pool& pool, const db::Shot& shot) {
    std::optional<db::Conn> conn;
    // A failed acquisition is swallowed, and a null pointer then tells read_shot_extras to return
    // its defaults. After a write has been committed, the reply can thus still be built from the
    // row alone.
    fallback([&] { conn.emplace(pool.acquire()); });
    return shot_json(shot, read_shot_extras(conn ? &*conn : nullptr, shot));
}

ojson image_to_out(const db::ShotImage& image) {
    ojson out = ojson::object();
    out["id"] = image.id;
    out["storage_key"] = image.storage_key;
    out["prompt"] = nullable(image.prompt);
    // Params are optional in the row: none becomes null, and a stored value is converted to the
    // ordered JSON type the reply is built from.
    out["params"] = image.params ? to_ordered(*image.params) : ojson(nullptr);
    out["is_selected"] = image.is_selected;
    out["created_at"] = image.created_at;
    return out;
}

}  // namespace qelvo::shots

namespace qelvo {

std::vector<CommandSpec> shot_commands() {
    using namespace shots;
    using K = ArgKind;
    using F = FieldKind;
    // Generation and regeneration of a shot are one command under two names.
    const std::vector<ArgSpec> generate_args = {
        {"shotId", K::Text}, {"body", K::Record}, {"apiKey", K::OptText}, {"modelId", K::OptText}};
    // Only seed and the two other overrides are declared, so these are the fields
    // generate_shot_image may read. The seed is a 64-bit field, matching Record::opt_int.
    const RecordSpec generate_in = {
        "GenerateIn",
        {{"aspect_ratio", F::OptText}, {"seed", F::OptInt64}, {"ref_strength", F::OptFloat}}};
    // The argument order is also the order of checking: for an upload, the shot id is examined
    // before the bytes and the filename. Commands whose handler calls record() must list a "body"
    // argument, since it is fetched with at().
    return {
        {"list_shots", {{"projectId", K::Text}}, list_shots},
        {"add_shot",
         {{"projectId", K::Text}, {"body", K::Record}},
         add_shot,
         RecordSpec{"ShotAdd", {{"content", F::OptText}, {"prompt", F::OptText}}}},
        {"reorder_shots",
         {{"projectId", K::Text}, {"body", K::Record}},
         reorder_shots,
         RecordSpec{"OrderIn", {{"shot_ids", F::TextList}}}},
        {"update_shot",
         {{"shotId", K::Text}, {"body", K::Record}},
         update_shot,
         RecordSpec{"ShotUpdate",
                    {{"content", F::OptText},
                     {"prompt", F::NullableText},
                     {"style_hint", F::NullableText},
                     {"style_id", F::NullableText},
                     {"character_ids", F::OptTextList}}}},
        {"delete_shot", {{"shotId", K::Text}}, delete_shot},
        {"list_shot_images", {{"shotId", K::Text}}, list_shot_images},
        {"select_shot_image", {{"shotId", K::Text}, {"imageId", K::Text}}, select_shot_image},
        {"upload_shot_image",
         {{"shotId", K::Text}, {"bytes", K::Bytes}, {"filename", K::Text}},
         upload_shot_image},
        {"generate_shot", generate_args, generate_shot_image, generate_in},
        {"regenerate_shot", generate_args, generate_shot_image, generate_in},
    };
}

}  // namespace qelvo
