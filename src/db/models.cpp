/*
 * Turns result rows into typed records, and two kinds of record into JSON replies. Each from_row
 * copies the columns into a fresh record through typed getters, and the getter chosen for a field
 * decides whether NULL is an error or an absent value. The record owns its data, so it can outlive
 * the row and the connection. The to_json functions work on such records, with small helpers
 * deciding what becomes null.
 */
#include "db/models.h"

#include <cmath>

namespace qelvo::db {

namespace {

ojson number(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

// Only an absent value becomes null; an empty string is still sent as "", so the receiver can tell
// the two apart.
ojson optional_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// An absent value and one holding a JSON null both come out as null.
ojson optional_value(const std::optional<json>& v) { return v ? to_ordered(*v) : ojson(nullptr); }

}  // namespace

// Each mapping reads its fields in declaration order, so the first failing
// field is the one reported.

Style Style::from_row(const Row& r) {
    Style s;
    s.id = r.text("id");
    s.name = r.text("name");
    s.prompt = r.text("prompt");
    s.preview_storage_key = r.text("preview_storage_key");
    s.type = r.text("type");
    s.created_at = r.text("created_at");
    s.updated_at = r.text("updated_at");
    return s;
}

Project Project::from_row(const Row& r) {
    Project p;
    p.id = r.text("id");
    p.name = r.text("name");
    p.script = r.text("script");
    p.status = r.text("status");
    p.style_id = r.opt_text("style_id");
    p.aspect_ratio = r.text("aspect_ratio");
    p.type = r.text("type");
    p.tts_speaker = r.opt_text("tts_speaker");
    p.tts_speech_rate = r.i32("tts_speech_rate");
    p.created_at = r.text("created_at");
    p.updated_at = r.text("updated_at");
    return p;
}

Shot Shot::from_row(const Row& r) {
    Shot s;
    s.id = r.text("id");
    s.project_id = r.text("project_id");
    s.index = r.i32("index");
    s.content = r.text("content");
    s.prompt = r.opt_text("prompt");
    s.style_hint = r.opt_text("style_hint");
    s.style_id = r.opt_text("style_id");
    s.status = r.text("status");
    s.selected_image_id = r.opt_text("selected_image_id");
    s.video_clip_id = r.opt_text("video_clip_id");
    // Times are read as 64-bit: a 32-bit millisecond count would end at 2,147,483,647, a little
    // under 25 days.
    s.start_ms = r.i64("start_ms");
    s.end_ms = r.i64("end_ms");
    s.created_at = r.text("created_at");
    s.updated_at = r.text("updated_at");
    return s;
}

ShotImage ShotImage::from_row(const Row& r) {
    ShotImage i;
    i.id = r.text("id");
    i.shot_id = r.text("shot_id");
    i.storage_key = r.text("storage_key");
    i.prompt = r.opt_text("prompt");
    // The text is parsed while the row is read, so one malformed value fails the row even for a
    // caller that never looks at params.
    i.params = r.opt_json("params");
    i.is_selected = r.boolean("is_selected");
    i.created_at = r.text("created_at");
    return i;
}

Character Character::from_row(const Row& r) {
    Character c;
    c.id = r.text("id");
    c.name = r.text("name");
    c.age = r.opt_text("age");
    c.gender = r.opt_text("gender");
    c.appearance = r.text("appearance");
    c.style_id = r.opt_text("style_id");
    c.created_at = r.text("created_at");
    c.updated_at = r.text("updated_at");
    return c;
}

CharacterImage CharacterImage::from_row(const Row& r) {
    CharacterImage i;
    i.id = r.text("id");
    i.character_id = r.text("character_id");
    i.storage_key = r.text("storage_key");
    i.prompt = r.opt_text("prompt");
    i.params = r.opt_json("params");
    i.is_primary = r.boolean("is_primary");
    i.created_at = r.text("created_at");
    return i;
}

AudioTrack AudioTrack::from_row(const Row& r) {
    AudioTrack t;
    t.id = r.text("id");
    t.project_id = r.text("project_id");
    t.index = r.i32("index");
    t.text = r.text("text");
    t.storage_key = r.text("storage_key");
    t.duration = r.f64("duration");
    t.original_duration = r.f64("original_duration");
    t.subtitle = r.opt_json("subtitle");
    t.speaker = r.opt_text("speaker");
    t.speech_rate = r.i32("speech_rate");
    t.created_at = r.text("created_at");
    return t;
}

VideoClip VideoClip::from_row(const Row& r) {
    VideoClip c;
    c.id = r.text("id");
    c.project_id = r.text("project_id");
    c.storage_key = r.text("storage_key");
    c.duration = r.f64("duration");
    c.format = r.text("format");
    c.params = r.opt_json("params");
    c.created_at = r.text("created_at");
    return c;
}

// Keys come out in the order they are assigned here, so moving these lines reorders the reply. A
// field added to the record reaches the reply only when from_row reads it and it is assigned here
// too.
ojson to_json(const AudioTrack& t) {
    ojson o = ojson::object();
    o["id"] = t.id;
    o["project_id"] = t.project_id;
    o["index"] = t.index;
    o["text"] = t.text;
    o["storage_key"] = t.storage_key;
    o["duration"] = number(t.duration);
    o["original_duration"] = number(t.original_duration);
    o["subtitle"] = optional_value(t.subtitle);
    o["speaker"] = optional_text(t.speaker);
    o["speech_rate"] = t.speech_rate;
    o["created_at"] = t.created_at;
    return o;
}

ojson to_json(const VideoClip& c) {
    ojson o = ojson::object();
    o["id"] = c.id;
    o["project_id"] = c.project_id;
    o["storage_key"] = c.storage_key;
    o["duration"] = number(c.duration);
    o["format"] = c.format;
    o["params"] = optional_value(c.params);
    o["created_at"] = c.created_at;
    return o;
}

}  // namespace qelvo::db
