// Project commands, the narration-track and clip listings and the clip
// download. No project command uses a transaction: each statement stands alone.
#include "commands/projects.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "db/queries.h"
#include "db/update.h"
#include "error.h"
#include "services/export.h"
#include "services/storage.h"
#include "util/file.h"
#include "util/ids.h"

namespace qelvo::projects {

namespace {

// Assembles the reply without touching the database: the caller supplies what lies outside the
// row. The style id is a parameter of its own, so creation can pass none. Keys keep the order of
// assignment here, so moving a line changes the reply's layout.
ojson project_out(const db::Project& p, const std::optional<std::string>& style_id,
                  const std::optional<std::string>& style_name, int64_t shot_count,
                  const std::optional<std::string>& cover) {
    ojson out = ojson::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["script"] = p.script;
    out["status"] = p.status;
    out["style_id"] = nullable(style_id);
    out["style_name"] = nullable(style_name);
    out["aspect_ratio"] = p.aspect_ratio;
    out["tts_speaker"] = nullable(p.tts_speaker);
    out["tts_speech_rate"] = p.tts_speech_rate;
    out["type"] = p.type;
    out["shot_count"] = shot_count;
    out["cover_storage_key"] = nullable(cover);
    out["created_at"] = p.created_at;
    out["updated_at"] = p.updated_at;
    return out;
}

Reply list_projects(const Call& call) {
    auto& pool = *call.state().pool;
    // The list and every project's lookups on one connection, not one each.
    auto conn = db::step("查询项目列表", [&] { return pool.acquire(); });
    // updated_at has one-second resolution; rowid keeps ties in a stable order.
    auto rows = db::step("查询项目列表", [&] {
        return conn.query("SELECT * FROM projects ORDER BY updated_at DESC, rowid DESC")
            .all<db::Project>();
    });
    ojson out = ojson::array();
    // The list is already collected in memory, so the connection is free for each row's own
    // lookups. These are at most three statements per project: 20 projects cost up to 60, all on
    // this connection.
    for (const auto& row : rows) out.push_back(to_out(conn, row));
    return out;
}

Reply get_project(const Call& call) {
    auto& pool = *call.state().pool;
    // The row and its lookups are read separately. A failure to load the row reaches the caller,
    // while a failed lookup merely leaves its fallback in the reply.
    return to_out(pool, db::load_project(pool, call.text("projectId")));
}

Reply create_project(const Call& call) {
    auto& pool = *call.state().pool;
    const auto body = call.record();
    const std::string id = new_uuid();
    const std::string script = body.opt_text("script").value_or("");
    // Anything other than exactly "video" is stored as "comic", including an absent type, null and
    // "Video". An empty optional compares unequal to the literal, so no separate test is needed.
    const std::string type = body.opt_text("type") == "video" ? "video" : "comic";
    // The connection is taken inside the step, so failing to get one is reported under the same
    // step name as a failing INSERT. It is released when the step ends, before the row is loaded
    // again.
    db::step("创建项目", [&] {
        auto conn = pool.acquire();
        conn.execute(
            "INSERT INTO projects (id, name, script, status, type) VALUES (?, ?, ?, 'draft', ?)",
            id, body.text("name"), script, type);
    });
    // A new project has no style, shots or cover yet: no lookups needed.
    return project_out(db::load_project(pool, id), std::nullopt, std::nullopt, 0, std::nullopt);
}

Reply update_project(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string id = call.text("projectId");
    const auto body = call.record();
    // Called for its check alone; the row is dropped. It comes before the style check, so a bad
    // project id is reported ahead of a bad style id.
    db::load_project(pool, id);

    // The outer optional says whether the key was sent, the inner one whether it held text. Absent
    // leaves the column alone, null stores NULL, and a string has to name an existing style first.
    const auto style = body.nullable_text("style_id");
    std::optional<std::string> style_id;
    if (style) style_id = db::resolve_style_id(pool, *style);

    db::Update update("projects", "id", id);
    // Set unconditionally, so even an empty body leaves the UPDATE with one assignment, and the
    // project moves up in the list, which sorts by this column.
    update.set("updated_at", utc_now_text());
    for (const char* column : {"name", "script", "status", "aspect_ratio"})
        if (auto v = body.opt_text(column)) update.set(column, std::move(*v));
    if (style) update.set("style_id", style_id);
    // The value passed on is itself an optional: none inside a present one clears the speaker,
    // whereas an absent key skips the assignment altogether.
    if (auto speaker = body.nullable_text("tts_speaker")) update.set("tts_speaker", *speaker);
    if (auto rate = body.opt_int("tts_speech_rate")) update.set("tts_speech_rate", *rate);
    db::step("更新项目", [&] {
        auto conn = pool.acquire();
        update.run(conn);
    });
    // The row is loaded again because the reply must show the stored values, including columns
    // this call did not send.
    return to_out(pool, db::load_project(pool, id));
}

Reply delete_project(const Call& call) {
    const auto& state = call.state();
    auto& pool = *state.pool;
    const std::string id = call.text("projectId");
    db::load_project(pool, id);
    // The keys have to be read before the DELETE: the cascade removes the rows that hold them, and
    // the files could then no longer be found. UNION ALL joins the three sources without looking
    // for duplicates.
    const auto keys = db::step("收集项目产物", [&] {
        auto conn = pool.acquire();
        return conn
            .query(
                "SELECT storage_key FROM shot_images si JOIN shots s ON si.shot_id = s.id "
                "WHERE s.project_id = ? "
                "UNION ALL SELECT storage_key FROM audio_tracks WHERE project_id = ? "
                "UNION ALL SELECT storage_key FROM video_clips WHERE project_id = ?",
                id, id, id)
            .all<std::string>();
    });
    // Shots, their images and bindings, tracks and clips go by cascade.
    db::step("删除项目", [&] {
        auto conn = pool.acquire();
        conn.execute("DELETE FROM projects WHERE id = ?", id);
    });
    // Files go last. If the DELETE throws, this loop is not reached, and the surviving rows still
    // have their files.
    for (const auto& key : keys) delete_image(state.storage_dir, key);
    return Reply::null();
}

Reply list_audio_tracks(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string id = call.text("projectId");
    db::ensure_project(pool, id);
    auto tracks = db::step("查询语音块", [&] {
        auto conn = pool.acquire();
        // "index" is quoted because it is an SQL keyword; unquoted, the statement would not parse.
        return conn.query("SELECT * FROM audio_tracks WHERE project_id = ? ORDER BY \"index\"", id)
            .all<db::AudioTrack>();
    });
    ojson out = ojson::array();
    for (const auto& t : tracks) out.push_back(db::to_json(t));
    return out;
}

Reply list_video_clips(const Call& call) {
    auto& pool = *call.state().pool;
    const std::string id = call.text("projectId");
    db::ensure_project(pool, id);
    // created_at has one-second resolution; rowid keeps ties newest first.
    auto clips = db::step("查询视频产物", [&] {
        auto conn = pool.acquire();
        return conn
            .query(
                "SELECT * FROM video_clips WHERE project_id = ? ORDER BY created_at DESC, rowid "
                "DESC",
                id)
            .all<db::VideoClip>();
    });
    ojson out = ojson::array();
    for (const auto& c : clips) out.push_back(db::to_json(c));
    return out;
}

// The two columns a download needs. from_row lets the query build it straight from a row, so the
// SELECT must name both columns.
struct ClipFile {
    std::string storage_key;
    std::string format;
    static ClipFile from_row(const db::Row& row) {
        return {row.text("storage_key"), row.text("format")};
    }
};

// A composed clip downloads under its key; anything else as "clip.<ext>".
std::string clip_filename(const ClipFile& clip) {
    // A key that is a plain valid filename is used as it stands. Otherwise a name is built, so
    // that no part of a path reaches the download name while a format is stored.
    if (is_valid_filename(clip.storage_key)) return clip.storage_key;
    std::string ext = clip.format;
    // The stored format wins; the key is consulted only when it is empty. "out/final.mp4" then
    // gives "clip.mp4", and a key without any dot is used whole as the extension.
    if (ext.empty()) {
        const auto dot = clip.storage_key.rfind('.');
        ext = dot == std::string::npos ? clip.storage_key : clip.storage_key.substr(dot + 1);
    }
    return "clip." + ext;
}

Reply read_clip_bytes(const Call& call) {
    const auto& state = call.state();
    const std::string id = call.text("clipId");
    auto clip = db::step("查询视频产物", [&] {
        auto conn = state.pool->acquire();
        return conn.query("SELECT storage_key, format FROM video_clips WHERE id = ?", id)
            .optional<ClipFile>();
    });
    if (!clip) throw not_found("视频产物不存在");
    // The name is fixed first and the bytes start empty; they are filled in below once the file
    // has been read.
    ExportOut out{clip_filename(*clip), {}};
    // A row may exist while its file cannot be read. The FileError is turned into a step error, so
    // the caller learns which step failed.
    try {
        out.data = read_file(state.storage_dir / clip->storage_key);
    } catch (const FileError& e) {
        throw step_error("读取视频文件", e.what());
    }
    return Reply::file(std::move(out));
}

}  // namespace

ojson to_out(db::Conn& conn, const db::Project& project) {
    // These initial values are the fallbacks themselves: a lookup that throws never reaches its
    // assignment, so the variable keeps what it has here.
    std::optional<std::string> style_name;
    int64_t shot_count = 0;
    std::optional<std::string> cover;
    // Each lookup falls back on its own failure; none fails the reply.
    auto lookup = [](auto&& read) {
        try {
            read();
        } catch (const std::exception&) {
        }
    };
    if (project.style_id)
        lookup([&] {
            style_name = conn.query("SELECT name FROM styles WHERE id = ?", *project.style_id)
                             .optional<std::string>();
        });
    lookup([&] {
        shot_count = conn.query("SELECT COUNT(*) FROM shots WHERE project_id = ?", project.id)
                         .one<int64_t>();
    });
    // The join drops shots without a selected image, so the cover is that of the first shot, by
    // index, that has one. If shot 0 has none and shot 1 does, shot 1's picture is used.
    lookup([&] {
        cover = conn.query(
                        "SELECT si.storage_key FROM shots s "
                        "JOIN shot_images si ON si.id = s.selected_image_id "
                        "WHERE s.project_id = ? ORDER BY s.\"index\" LIMIT 1",
                        project.id)
                    .optional<std::string>();
    });
    return project_out(project, project.style_id, style_name, shot_count, cover);
}

ojson to_out(db::Pool& pool, const db::Project& project) {
    // Held in an optional so that acquisition can sit inside the try while the connection lives on
    // for the lookups after it.
    std::optional<db::Conn> conn;
    try {
        conn.emplace(pool.acquire());
    } catch (const std::exception&) {
        // Without a connection every lookup takes its fallback.
        return project_out(project, project.style_id, std::nullopt, 0, std::nullopt);
    }
    return to_out(*conn, project);
}

}  // namespace qelvo::projects

namespace qelvo {

std::vector<CommandSpec> project_commands() {
    using namespace projects;
    using K = ArgKind;
    using F = FieldKind;
    // The field lists below decide which keys a handler may read and in what form. A handler that
    // calls nullable_text needs a NullableText field here, or null and absent would not be told
    // apart as it expects.
    return {
        {"list_projects", {}, list_projects},
        {"create_project",
         {{"body", K::Record}},
         create_project,
         RecordSpec{"ProjectCreate",
                    {{"name", F::Text}, {"script", F::OptText}, {"type", F::OptText}}}},
        {"get_project", {{"projectId", K::Text}}, get_project},
        // Declaration order is also the order of the assignments in the UPDATE.
        {"update_project",
         {{"projectId", K::Text}, {"body", K::Record}},
         update_project,
         RecordSpec{"ProjectUpdate",
                    {{"name", F::OptText},
                     {"script", F::OptText},
                     {"status", F::OptText},
                     {"aspect_ratio", F::OptText},
                     {"style_id", F::NullableText},
                     {"tts_speaker", F::NullableText},
                     {"tts_speech_rate", F::OptInt32}}}},
        {"delete_project", {{"projectId", K::Text}}, delete_project},
        {"list_audio_tracks", {{"projectId", K::Text}}, list_audio_tracks},
        {"list_video_clips", {{"projectId", K::Text}}, list_video_clips},
        {"read_clip_bytes", {{"clipId", K::Text}}, read_clip_bytes},
    };
}

}  // namespace qelvo
