// The character library: characters, their reference portraits (one of them
// primary) and the generation of a new portrait.
//
// Two rules hold across this file:
//  - at most one portrait of a character is primary; every writer moves the
//    flag inside one transaction (generation, set-primary, delete + promotion);
//  - a character's portrait is its primary image, else its newest image.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "db/models.h"
#include "db/pool.h"
#include "db/queries.h"
#include "db/update.h"
#include "error.h"
#include "json.h"
#include "services/image_provider.h"
#include "services/prompt.h"
#include "services/storage.h"
#include "util/ids.h"
#include "util/text.h"

namespace qelvo::characters {
namespace {

// --- shared lookups -----------------------------------------------------------

db::Character load_character(db::Pool& pool, const std::string& id) {
    // The connection is taken inside the step, so a pool that cannot give one is reported under
    // the same label as a failing query, and the connection goes back before the row is checked.
    auto row = db::step("查询角色", [&] {
        return pool.acquire()
            .query("SELECT * FROM characters WHERE id = ?", id)
            .optional<db::Character>();
    });
    // Commands that need no field of the character still call this and drop the result: it is
    // their existence check, so an unknown id ends the command before anything is written.
    if (!row) throw not_found("角色不存在");
    return std::move(*row);
}

// The bound style's name; nothing when none is bound or the lookup fails.
std::optional<std::string> style_name(db::Conn& conn, const std::optional<std::string>& style_id) {
    if (!style_id) return std::nullopt;
    try {
        return conn.query("SELECT name FROM styles WHERE id = ?", *style_id)
            .optional<std::string>();
    } catch (const db::Error&) {
        return std::nullopt;
    }
}

// For callers that hold no connection. The null check is repeated here so that a character without
// a style takes no connection at all. The catch covers a failing acquire; a failing query is
// already turned into nothing by the overload called below.
std::optional<std::string> style_name(db::Pool& pool, const std::optional<std::string>& style_id) {
    if (!style_id) return std::nullopt;
    try {
        auto conn = pool.acquire();
        return style_name(conn, style_id);
    } catch (const db::Error&) {
        return std::nullopt;
    }
}

// The portrait rule: the primary image, else the newest. The second lookup
// runs only when the first succeeded without a row.
std::optional<db::CharacterImage> primary_image(db::Conn& conn, const std::string& character_id) {
    try {
        auto primary =
            conn.query(
                    "SELECT * FROM character_images WHERE character_id = ? AND is_primary = 1 "
                    "LIMIT 1",
                    character_id)
                .optional<db::CharacterImage>();
        // A row here ends the lookup. An empty result goes on to the newest image, while a failing
        // query jumps to the catch, so an ordinary image is not presented as the portrait merely
        // because the primary could not be read.
        if (primary) return primary;
        // created_at alone can tie when two images are stored at the same moment; rowid then
        // decides, so repeated calls pick the same image.
        return conn
            .query(
                "SELECT * FROM character_images WHERE character_id = ? "
                "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                character_id)
            .optional<db::CharacterImage>();
    } catch (const db::Error&) {
        return std::nullopt;
    }
}

// A result of 0 means either no images or a failed query. That is good enough for display, but do
// not base a deletion or any other decision on it.
int64_t image_count(db::Conn& conn, const std::string& character_id) {
    try {
        return conn
            .query("SELECT COUNT(*) FROM character_images WHERE character_id = ?", character_id)
            .one<int64_t>();
    } catch (const db::Error&) {
        return 0;
    }
}

// Sends the storage key, not the file's bytes, and leaves out the params column that generation
// writes. The same shape serves for the nested primary_image and for the image commands, so a key
// changed here changes both.
ojson image_to_out(const db::CharacterImage& img) {
    ojson out = ojson::object();
    out["id"] = img.id;
    out["storage_key"] = img.storage_key;
    out["prompt"] = nullable(img.prompt);
    out["is_primary"] = img.is_primary;
    out["created_at"] = img.created_at;
    return out;
}

// Pure assembly without any database access, which lets create_character and the no-connection
// case pass in values they already know. Each key is set on every path, so a reply has the same
// shape whether or not the lookups found something.
ojson build_out(const db::Character& c, const std::optional<std::string>& style,
                const std::optional<db::CharacterImage>& portrait, int64_t count) {
    ojson out = ojson::object();
    out["id"] = c.id;
    out["name"] = c.name;
    out["age"] = nullable(c.age);
    out["gender"] = nullable(c.gender);
    out["appearance"] = c.appearance;
    out["style_id"] = nullable(c.style_id);
    out["style_name"] = nullable(style);
    out["primary_image"] = portrait ? image_to_out(*portrait) : ojson(nullptr);
    out["image_count"] = count;
    out["created_at"] = c.created_at;
    return out;
}

// Never fails: each failing lookup leaves null or 0 in its key.
ojson to_out(db::Conn& conn, const db::Character& c) {
    // The three lookups catch their database errors separately. If the count fails, for example,
    // the reply still carries the portrait and the style name, with image_count at 0.
    auto portrait = primary_image(conn, c.id);
    auto style = style_name(conn, c.style_id);
    return build_out(c, style, portrait, image_count(conn, c.id));
}

ojson to_out(db::Pool& pool, const db::Character& c) {
    // The optional lets the try cover the acquire alone while the connection lives on past it for
    // the lookups.
    std::optional<db::Conn> conn;
    try {
        conn.emplace(pool.acquire());
    } catch (const db::Error&) {
        // The character itself is already loaded, so it is still returned, with a null style name,
        // a null portrait and a count of 0.
        return build_out(c, std::nullopt, std::nullopt, 0);
    }
    return to_out(*conn, c);
}

// The image, which must belong to the character.
db::CharacterImage load_own_image(db::Pool& pool, const std::string& image_id,
                                  const std::string& character_id) {
    // Matching on both ids makes an image of another character look the same as one that does not
    // exist: both end in not_found. Callers can then use the image id alone in their later
    // statements.
    auto row = db::step("查询图片", [&] {
        return pool.acquire()
            .query("SELECT * FROM character_images WHERE id = ? AND character_id = ?", image_id,
                   character_id)
            .optional<db::CharacterImage>();
    });
    if (!row) throw not_found("图片不存在");
    return std::move(*row);
}

// A transaction with the pooled connection it holds until it ends; taking the
// connection and BEGIN are one step for the user.
struct Transaction {
    explicit Transaction(db::Pool& pool) : conn(pool.acquire()), tx(conn) {}
    // The order of these two members matters. Members are built in declaration order and destroyed
    // in reverse, so tx starts on a connection that exists and is gone before that connection is
    // released. Swapping them would hand tx an unbuilt conn.
    db::Conn conn;
    db::Tx tx;
};

// The pair is built in place on the heap, so it can leave the step without conn or tx being moved
// after tx was built from conn. Callers keep the pointer in an inner block, whose end closes the
// transaction and releases the connection.
std::unique_ptr<Transaction> begin(db::Pool& pool) {
    return db::step("开启事务", [&] { return std::make_unique<Transaction>(pool); });
}

// --- character commands -------------------------------------------------------

Reply list_characters(const Call& call) {
    auto& pool = *call.state().pool;
    // The list and every character's lookups on one connection, not one each.
    auto conn = db::step("查询角色列表", [&] { return pool.acquire(); });
    auto rows = db::step("查询角色列表", [&] {
        return conn.query("SELECT * FROM characters ORDER BY created_at DESC, rowid DESC")
            .all<db::Character>();
    });
    ojson out = ojson::array();
    // Passing conn selects the overload that reuses it; passing the pool would ask for a second
    // connection while this one is still held. A character costs at most four queries (primary,
    // newest, style, count), so 50 characters with a style but no images take 1 + 50 * 4 = 201.
    for (const auto& c : rows) out.push_back(to_out(conn, c));
    return out;
}

Reply get_character(const Call& call) {
    auto& pool = *call.state().pool;
    // Loading the character may throw, but once it is loaded a failing lookup merely leaves gaps
    // in the reply.
    return to_out(pool, load_character(pool, call.text("characterId")));
}

Reply create_character(const Call& call) {
    auto& pool = *call.state().pool;
    auto body = call.record();
    // Resolved before the insert, so a style that is refused leaves no character behind. The
    // resolved id, not the text of the body, is what gets stored and what the name is looked up
    // by.
    auto style_id = db::resolve_style_id(pool, body.opt_text("style_id"));
    const std::string id = new_uuid();
    db::step("创建角色", [&] {
        pool.acquire().execute(
            "INSERT INTO characters (id, name, age, gender, appearance, style_id) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            id, body.text("name"), body.opt_text("age"), body.opt_text("gender"),
            body.text("appearance"), style_id);
    });
    // The insert does not set created_at, so the row is read back to get the value the reply
    // needs.
    auto row = load_character(pool, id);
    // A new character has no portraits yet, so no image lookup is run.
    return build_out(row, style_name(pool, style_id), std::nullopt, 0);
}

Reply update_character(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string id = call.text("characterId");
    // Called for its not_found alone; the row is read again after the update.
    load_character(pool, id);
    auto body = call.record();
    // Two levels of optional: an empty outer one means the field was not sent and the column stays
    // as it is, while an empty inner one means null was sent and the column is cleared. age and
    // gender below work the same way; name and appearance have one level and cannot be set to null
    // here.
    auto style_id = body.nullable_text("style_id");
    // Sending null unbinds the style, so there is no id to check in that case.
    if (style_id && *style_id) db::resolve_style_id(pool, *style_id);

    db::Update update("characters", "id", id);
    // Set unconditionally, which also gives the statement at least one column when the body names
    // no field.
    update.set("updated_at", utc_now_text());
    if (auto name = body.opt_text("name")) update.set("name", *name);
    if (auto age = body.nullable_text("age")) update.set("age", *age);
    if (auto gender = body.nullable_text("gender")) update.set("gender", *gender);
    if (auto appearance = body.opt_text("appearance")) update.set("appearance", *appearance);
    if (style_id) update.set("style_id", *style_id);
    db::step("更新角色", [&] {
        auto conn = pool.acquire();
        update.run(conn);
    });
    // Read back so that the reply shows the stored row, with the style name and portrait looked up
    // for the new values.
    return to_out(pool, load_character(pool, id));
}

Reply delete_character(const Call& call) {
    const auto& state = call.state();
    auto& pool = *state.pool;
    const std::string id = call.text("characterId");
    load_character(pool, id);
    // The keys have to be collected before the DELETE: the cascade removes the image rows, and
    // with them the only record used here of which files belong to the character.
    auto keys = db::step("收集角色图", [&] {
        return pool.acquire()
            .query("SELECT storage_key FROM character_images WHERE character_id = ?", id)
            .all<std::string>();
    });
    // Portraits and shot bindings go with the row (ON DELETE CASCADE); the
    // files follow only once the row is gone.
    db::step("删除角色",
             [&] { pool.acquire().execute("DELETE FROM characters WHERE id = ?", id); });
    // Should the process stop before or during this loop, some files remain without a row. The
    // reverse order could leave rows that point at missing files.
    for (const auto& key : keys) delete_image(state.storage_dir, key);
    return Reply::null();
}

// --- reference images ---------------------------------------------------------

Reply list_character_images(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string id = call.text("characterId");
    load_character(pool, id);
    // is_primary DESC puts the flagged image first, the rest follow from oldest to newest. Images
    // A, B, C stored in that order with C primary come out as C, A, B.
    auto rows = db::step("查询参考图", [&] {
        return pool.acquire()
            .query(
                "SELECT * FROM character_images WHERE character_id = ? "
                "ORDER BY is_primary DESC, created_at ASC, rowid ASC",
                id)
            .all<db::CharacterImage>();
    });
    ojson out = ojson::array();
    for (const auto& img : rows) out.push_back(image_to_out(img));
    return out;
}

Reply set_primary_character_image(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string character_id = call.text("characterId");
    const std::string image_id = call.text("imageId");
    load_character(pool, character_id);
    // Without this check, an id belonging to another character would match no row in the update
    // below and so clear the flag on every image of this character.
    load_own_image(pool, image_id, character_id);
    {
        // The block ends before the re-read, so the transaction's connection is back in the pool
        // when the next one is taken.
        auto t = begin(pool);
        db::step("更新主图", [&] {
            // One statement both sets and clears: the comparison gives 1 for the chosen image and
            // 0 for the others. With images A (primary), B and C and image_id B, the flags go from
            // 1, 0, 0 to 0, 1, 0. Choosing the current primary again leaves them unchanged.
            t->conn.execute(
                "UPDATE character_images SET is_primary = (id = ?) WHERE character_id = ?",
                image_id, character_id);
        });
        db::step("提交主图", [&] { t->tx.commit(); });
    }
    // one() also fails when the image was deleted between commit and re-read.
    auto row = db::step("重读图片", [&] {
        return pool.acquire()
            .query("SELECT * FROM character_images WHERE id = ?", image_id)
            .one<db::CharacterImage>();
    });
    return image_to_out(row);
}

void delete_character_image_inner(const AppState& state, const std::string& character_id,
                                  const std::string& image_id) {
    auto& pool = *state.pool;
    load_character(pool, character_id);
    // Loaded before the delete because is_primary and storage_key are still needed once the row is
    // gone.
    auto image = load_own_image(pool, image_id, character_id);
    {
        auto t = begin(pool);
        // The row must go before the candidate query runs; otherwise the image being deleted could
        // itself be the oldest one and be promoted.
        db::step("删除图片",
                 [&] { t->conn.execute("DELETE FROM character_images WHERE id = ?", image_id); });
        // Deleting an image that is not primary leaves the flags alone. For a primary one, the
        // promotion shares the transaction with the delete, so no other connection sees the state
        // between the two.
        if (image.is_primary) {
            // The oldest remaining portrait takes over, so a character keeps
            // one primary image while it has any.
            auto oldest = db::step("查询候选主图", [&] {
                return t->conn
                    .query(
                        "SELECT id FROM character_images WHERE character_id = ? "
                        "ORDER BY created_at ASC, rowid ASC LIMIT 1",
                        character_id)
                    .optional<std::string>();
            });
            // Nothing is left to promote after the last image. Otherwise, with A (primary), B and
            // C stored in that order, deleting A promotes B, although the newest-image rule for an
            // unflagged set would have shown C.
            if (oldest)
                db::step("提升主图", [&] {
                    t->conn.execute("UPDATE character_images SET is_primary = 1 WHERE id = ?",
                                    *oldest);
                });
        }
        db::step("提交删除", [&] { t->tx.commit(); });
    }
    // The file goes after the commit, so a transaction that fails leaves both the row and its file
    // in place.
    delete_image(state.storage_dir, image.storage_key);
}

Reply delete_character_image(const Call& call) {
    delete_character_image_inner(call.state(), call.text("characterId"), call.text("imageId"));
    return Reply::null();
}

// --- portrait generation ------------------------------------------------------

// The style words of a portrait: the bound style's prompt, else the hint (also
// when the bound style row is gone).
std::optional<std::string> portrait_style(db::Pool& pool, const db::Character& c,
                                          const std::optional<std::string>& hint) {
    // The hint is used directly for a character without a style; for one with a style it is a
    // fallback, not an addition.
    if (!c.style_id) return hint;
    // Unlike style_name, this lets a database error through: generation stops instead of drawing
    // the portrait in a style other than the bound one.
    auto prompt = db::step("查询角色画风", [&] {
        return pool.acquire()
            .query("SELECT prompt FROM styles WHERE id = ?", *c.style_id)
            .optional<std::string>();
    });
    // This tests whether a row came back, not whether it has text, so an empty stored prompt still
    // wins over the hint.
    return prompt ? prompt : hint;
}

ojson generate_character_image_inner(const AppState& state, const std::string& character_id,
                                     const Record& body, const std::optional<std::string>& api_key,
                                     const std::optional<std::string>& model_id) {
    auto& pool = *state.pool;
    auto character = load_character(pool, character_id);

    // The override is chosen before trimming: blanks alone are an override
    // that then fails, while the empty text falls back to the stored one.
    auto override_text = body.opt_text("appearance");
    // Both branches are existing strings, so chosen refers to one of them without a copy, and
    // override_text and character must stay alive while it is used. An empty override gives the
    // stored appearance; one of three blanks is chosen, trimmed to nothing and refused as
    // missing_appearance.
    const std::string& chosen =
        override_text && !override_text->empty() ? *override_text : character.appearance;
    auto appearance = text::trim(chosen);
    if (appearance.empty()) throw AppError::make("缺少角色外貌描述", "missing_appearance");

    auto style = portrait_style(pool, character, body.opt_text("style_hint"));
    const std::string prompt = build_character_prompt(appearance, style);
    const std::string aspect_ratio = body.text("aspect_ratio");

    // Drawn and stored before any transaction opens.
    ImageGenParams params;
    params.aspect_ratio = aspect_ratio;
    // Drawing may take long, and a transaction opened earlier would keep a pooled connection
    // occupied throughout. A failure here also leaves the current primary image untouched, since
    // its flag is cleared further down.
    auto image = generate_image(api_key, model_id, prompt, params);
    const StoredFile file = save_image(state.storage_dir, image.bytes, image.ext);
    const std::string& key = file.key();

    // The requested ratio goes in first and the provider's metadata is laid over it, so on an
    // equal key the provider wins. A request for 1:1 with metadata holding aspect_ratio 3:4 and
    // seed 7 is stored as 3:4 and 7. Metadata that is not an object is left out.
    json stored = {{"aspect_ratio", aspect_ratio}};
    if (image.meta.is_object())
        for (const auto& [k, v] : image.meta.items()) stored[k] = v;

    const std::string id = new_uuid();
    {
        auto t = begin(pool);
        // The old flag is cleared before the insert because this UPDATE matches every image of the
        // character; run afterwards, it would clear the new portrait's flag as well.
        db::step("取消旧主图", [&] {
            t->conn.execute("UPDATE character_images SET is_primary = 0 WHERE character_id = ?",
                            character_id);
        });
        db::step("写入角色图", [&] {
            t->conn.execute(
                "INSERT INTO character_images (id, character_id, storage_key, prompt, params, "
                "is_primary) VALUES (?, ?, ?, ?, ?, 1)",
                id, character_id, key, prompt, dump(stored));
        });
        db::step("提交角色图", [&] { t->tx.commit(); });
    }
    // Read back for created_at, which the insert does not set.
    auto row = db::step("读取角色图", [&] {
        return pool.acquire()
            .query("SELECT * FROM character_images WHERE id = ?", id)
            .one<db::CharacterImage>();
    });
    return image_to_out(row);
}

// Runs within the call instead of as a job, so the reply comes when the portrait is stored and is
// the image itself, not a job to poll.
Reply generate_character_image(const Call& call) {
    return generate_character_image_inner(call.state(), call.text("characterId"), call.record(),
                                          call.opt_text("apiKey"), call.opt_text("modelId"));
}

}  // namespace
}  // namespace qelvo::characters

namespace qelvo {

std::vector<CommandSpec> character_commands() {
    using namespace characters;
    using K = ArgKind;
    using F = FieldKind;
    // The argument and field names here must match the ones the handlers read. The field kinds
    // also carry the difference between the two bodies: creation requires name and appearance,
    // while an update may omit any field and takes null for age, gender and style_id to clear
    // them.
    return {
        {"list_characters", {}, list_characters},
        {"get_character", {{"characterId", K::Text}}, get_character},
        {"create_character",
         {{"body", K::Record}},
         create_character,
         RecordSpec{"CharacterCreate",
                    {{"name", F::Text},
                     {"age", F::OptText},
                     {"gender", F::OptText},
                     {"appearance", F::Text},
                     {"style_id", F::OptText}}}},
        {"update_character",
         {{"characterId", K::Text}, {"body", K::Record}},
         update_character,
         RecordSpec{"CharacterUpdate",
                    {{"name", F::OptText},
                     {"age", F::NullableText},
                     {"gender", F::NullableText},
                     {"appearance", F::OptText},
                     {"style_id", F::NullableText}}}},
        {"delete_character", {{"characterId", K::Text}}, delete_character},
        {"list_character_images", {{"characterId", K::Text}}, list_character_images},
        {"set_primary_character_image",
         {{"characterId", K::Text}, {"imageId", K::Text}},
         set_primary_character_image},
        {"delete_character_image",
         {{"characterId", K::Text}, {"imageId", K::Text}},
         delete_character_image},
        // `aspect_ratio` may be left out ("1:1") but never sent as null.
        {"generate_character_image",
         {{"characterId", K::Text},
          {"body", K::Record},
          {"apiKey", K::OptText},
          {"modelId", K::OptText}},
         generate_character_image,
         RecordSpec{"GenerateImageIn",
                    {{"appearance", F::OptText},
                     {"style_hint", F::OptText},
                     {"aspect_ratio", F::Text, json("1:1")}}}},
    };
}

}  // namespace qelvo
