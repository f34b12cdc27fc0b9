#pragma once
// Row models: one plain record per table (the link table shot_characters has
// none), filled from a result row by column name. Read whole rows with
// `SELECT *` (or a join that yields the same names):
//
//   auto shots = conn.query("SELECT * FROM shots WHERE project_id = ? ORDER BY \"index\"", id)
//                    .all<db::Shot>();
//
// A column that is missing, NULL where the field is required, of another
// storage class, out of the field's range, or JSON that does not parse fails
// the read with a db::Error naming the column. Nothing writes a model back.
// AudioTrack and VideoClip go to the interface as they are (to_json).

#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"
#include "json.h"

namespace qelvo::db {

struct Style {
    std::string id;
    std::string name;
    std::string prompt;
    std::string preview_storage_key;
    std::string type;  // "system" | "custom"
    std::string created_at;
    std::string updated_at;

    static Style from_row(const Row& row);
};

struct Project {
    std::string id;
    std::string name;
    std::string script;
    std::string status;
    std::optional<std::string> style_id;
    std::string aspect_ratio;
    std::string type;  // "comic" | "video"
    std::optional<std::string> tts_speaker;
    int32_t tts_speech_rate = 0;
    std::string created_at;
    std::string updated_at;

    static Project from_row(const Row& row);
};

struct Shot {
    std::string id;
    std::string project_id;
    int32_t index = 0;
    std::string content;
    std::optional<std::string> prompt;
    std::optional<std::string> style_hint;
    std::optional<std::string> style_id;
    std::string status;  // "pending" | "generated" | "replaced"
    std::optional<std::string> selected_image_id;
    std::optional<std::string> video_clip_id;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    std::string created_at;
    std::string updated_at;

    static Shot from_row(const Row& row);
};

struct ShotImage {
    std::string id;
    std::string shot_id;
    std::string storage_key;
    std::optional<std::string> prompt;
    std::optional<json> params;
    bool is_selected = false;
    std::string created_at;

    static ShotImage from_row(const Row& row);
};

struct Character {
    std::string id;
    std::string name;
    std::optional<std::string> age;
    std::optional<std::string> gender;
    std::string appearance;
    std::optional<std::string> style_id;
    std::string created_at;
    std::string updated_at;

    static Character from_row(const Row& row);
};

struct CharacterImage {
    std::string id;
    std::string character_id;
    std::string storage_key;
    std::optional<std::string> prompt;
    std::optional<json> params;
    bool is_primary = false;
    std::string created_at;

    static CharacterImage from_row(const Row& row);
};

struct AudioTrack {
    std::string id;
    std::string project_id;
    int32_t index = 0;
    std::string text;
    std::string storage_key;
    double duration = 0;           // seconds, processed
    double original_duration = 0;  // seconds, as the speech service reported
    std::optional<json> subtitle;  // {"sentences":[{"end_ms","start_ms","text"}],"text"}
    std::optional<std::string> speaker;
    int32_t speech_rate = 0;
    std::string created_at;

    static AudioTrack from_row(const Row& row);
};

struct VideoClip {
    std::string id;
    std::string project_id;
    std::string storage_key;
    double duration = 0;  // seconds
    std::string format;
    std::optional<json> params;
    std::string created_at;

    static VideoClip from_row(const Row& row);
};

// The reply forms of the two models sent as they are: every field, in
// declaration order; JSON columns as values, absent ones and non-finite
// numbers as null.
ojson to_json(const AudioTrack& track);
ojson to_json(const VideoClip& clip);

}  // namespace qelvo::db
