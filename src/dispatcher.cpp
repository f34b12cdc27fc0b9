#include "dispatcher.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <variant>

#include "commands/registry.h"
#include "error.h"
#include "json.h"
#include "services/export.h"

namespace qelvo {

namespace {

using K = ArgKind;

}  // namespace

// Command files register their handlers during static initialisation, so the
// table is built on first use and nothing in it may be a namespace-scope
// object of this file.
const std::vector<CommandSpec>& command_table() {
    const std::vector<ArgSpec> generate_args = {
        {"shotId", K::Text}, {"body", K::Record}, {"apiKey", K::OptText}, {"modelId", K::OptText}};
    static const std::vector<CommandSpec> table = {
        {"ping", {}},
        {"open_external", {{"url", K::Text}}},
        {"ping_db", {}},
        {"list_projects", {}},
        {"create_project", {{"body", K::Record}}},
        {"get_project", {{"projectId", K::Text}}},
        {"update_project", {{"projectId", K::Text}, {"body", K::Record}}},
        {"delete_project", {{"projectId", K::Text}}},
        {"list_shots", {{"projectId", K::Text}}},
        {"add_shot", {{"projectId", K::Text}, {"body", K::Record}}},
        {"reorder_shots", {{"projectId", K::Text}, {"body", K::Record}}},
        {"update_shot", {{"shotId", K::Text}, {"body", K::Record}}},
        {"delete_shot", {{"shotId", K::Text}}},
        {"list_shot_images", {{"shotId", K::Text}}},
        {"select_shot_image", {{"shotId", K::Text}, {"imageId", K::Text}}},
        {"upload_shot_image", {{"shotId", K::Text}, {"bytes", K::Bytes}, {"filename", K::Text}}},
        {"generate_shot", generate_args},
        {"regenerate_shot", generate_args},
        {"list_audio_tracks", {{"projectId", K::Text}}},
        {"list_video_clips", {{"projectId", K::Text}}},
        {"read_clip_bytes", {{"clipId", K::Text}}},
        {"list_characters", {}},
        {"get_character", {{"characterId", K::Text}}},
        {"create_character", {{"body", K::Record}}},
        {"update_character", {{"characterId", K::Text}, {"body", K::Record}}},
        {"delete_character", {{"characterId", K::Text}}},
        {"list_character_images", {{"characterId", K::Text}}},
        {"set_primary_character_image", {{"characterId", K::Text}, {"imageId", K::Text}}},
        {"delete_character_image", {{"characterId", K::Text}, {"imageId", K::Text}}},
        {"generate_character_image",
         {{"characterId", K::Text},
          {"body", K::Record},
          {"apiKey", K::OptText},
          {"modelId", K::OptText}}},
        {"list_styles", {}},
        {"preview_style",
         {{"prompt", K::Text}, {"providerKey", K::OptText}, {"imageModelId", K::OptText}}},
        {"create_style",
         {{"body", K::Record}, {"providerKey", K::OptText}, {"imageModelId", K::OptText}}},
        {"update_style",
         {{"styleId", K::Text},
          {"body", K::Record},
          {"providerKey", K::OptText},
          {"imageModelId", K::OptText}}},
        {"delete_style", {{"styleId", K::Text}}},
        {"export_comic_strip", {{"projectId", K::Text}, {"mode", K::Text}}},
        {"export_zip", {{"projectId", K::Text}}},
        {"get_job", {{"jobId", K::Text}}},
        {"list_active_jobs", {{"projectId", K::Text}}},
        {"split_storyboard",
         {{"projectId", K::Text},
          {"body", K::Record},
          {"apiKey", K::OptText},
          {"modelId", K::OptText}}},
        {"generate_batch",
         {{"projectId", K::Text},
          {"body", K::Record},
          {"apiKey", K::OptText},
          {"modelId", K::OptText}}},
        {"generate_audio", {{"projectId", K::Text}, {"body", K::Record}, {"apiKey", K::OptText}}},
        {"regenerate_shots_from_audio",
         {{"projectId", K::Text}, {"apiKey", K::OptText}, {"modelId", K::OptText}}},
        {"compose_video", {{"projectId", K::Text}, {"body", K::Record}}},
        {"test_model", {{"kind", K::Text}, {"modelId", K::Text}, {"providerKey", K::OptText}}},
        {"test_tts", {{"apiKey", K::OptText}, {"speaker", K::OptText}, {"speechRate", K::OptInt}}},
    };
    return table;
}

// --- the handler registry ------------------------------------------------------

namespace {

struct Registered {
    Handler handler;
    std::optional<RecordSpec> body;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Registered, std::less<>> handlers;
};

// Never destroyed: detached job threads may still dispatch at exit.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

const CommandSpec* find_spec(std::string_view name) {
    for (const auto& row : command_table())
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

bool register_commands(std::vector<CommandDef> defs) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& d : defs) {
        if (!find_spec(d.name)) throw std::logic_error("command not in the table: " + d.name);
        r.handlers[d.name] = Registered{std::move(d.handler), std::move(d.body)};
    }
    return true;
}

// --- rejection texts ----------------------------------------------------------

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// --- decoding -----------------------------------------------------------------

namespace {

struct Rejection {
    std::string text;
};

// How a value is named in decoding messages: `integer `5``, `a string "x"`...
std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean `" + v.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            return "string " + dump(v);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

// An integer literal within [lo, hi]; a fraction or exponent form is refused.
std::optional<std::string> check_integer(const json& v, long double lo, long double hi,
                                         std::string_view name) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        auto n = v.get<int64_t>();
        if (n < lo || n > hi)
            return "invalid value: " + unexpected(v) + ", expected " + std::string(name);
        return std::nullopt;
    }
    if (v.is_number_unsigned()) {
        auto n = v.get<uint64_t>();
        if (static_cast<long double>(n) > hi)
            return "invalid value: " + unexpected(v) + ", expected " + std::string(name);
        return std::nullopt;
    }
    return invalid_type(v, name);
}

std::optional<std::string> check_field(const FieldSpec& f, const json& v) {
    using F = FieldKind;
    const bool null_ok = f.kind != F::Text && f.kind != F::Bool && f.kind != F::TextList;
    if (v.is_null()) {
        if (null_ok) return std::nullopt;
        return invalid_type(v, f.kind == F::Bool       ? "a boolean"
                               : f.kind == F::TextList ? "a sequence"
                                                       : "a string");
    }
    switch (f.kind) {
        case F::Text:
        case F::OptText:
        case F::NullableText:
            if (!v.is_string()) return invalid_type(v, "a string");
            return std::nullopt;
        case F::OptInt32:
            return check_integer(v, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max(), "i32");
        case F::OptInt64:
            return check_integer(v, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max(), "i64");
        case F::OptFloat:
            if (!v.is_number()) return invalid_type(v, "f64");
            return std::nullopt;
        case F::OptBool:
        case F::Bool:
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            return std::nullopt;
        case F::TextList:
        case F::OptTextList:
            if (!v.is_array()) return invalid_type(v, "a sequence");
            for (const auto& e : v)
                if (!e.is_string()) return invalid_type(e, "a string");
            return std::nullopt;
    }
    return std::nullopt;
}

// A record given as an object or as an array of its field values in
// declaration order (missing trailing values take their defaults).
json decode_record(const RecordSpec& record, const json& v) {
    json out = json::object();
    auto put = [&](const FieldSpec& f, const json& value) {
        if (auto err = check_field(f, value)) throw Rejection{*err};
        out[f.name] = value;
    };
    if (v.is_object()) {
        for (const auto& f : record.fields) {
            auto it = v.find(f.name);
            if (it != v.end()) put(f, *it);
        }
    } else if (v.is_array()) {
        if (v.size() > record.fields.size())
            throw Rejection{"invalid length " + std::to_string(v.size()) + ", expected struct " +
                            record.name + " with " + std::to_string(record.fields.size()) +
                            " elements"};
        for (size_t i = 0; i < v.size(); ++i) put(record.fields[i], v[i]);
    } else {
        throw Rejection{invalid_type(v, "struct " + record.name)};
    }
    for (const auto& f : record.fields) {
        if (out.contains(f.name)) continue;
        // A text field with a default may be left out, but null still rejects.
        if (f.kind == FieldKind::Text && !f.default_value.is_null()) {
            out[f.name] = f.default_value;
            continue;
        }
        if (f.kind == FieldKind::Text || f.kind == FieldKind::TextList)
            throw Rejection{"missing field `" + f.name + "`"};
        if (f.kind == FieldKind::Bool) out[f.name] = f.default_value;
    }
    return out;
}

json decode_arg(const ArgSpec& arg, const json& v, const std::optional<RecordSpec>& body) {
    switch (arg.kind) {
        case ArgKind::Text:
            if (!v.is_string()) throw Rejection{invalid_type(v, "a string")};
            return v;
        case ArgKind::OptText:
            if (!v.is_null() && !v.is_string()) throw Rejection{invalid_type(v, "a string")};
            return v;
        case ArgKind::OptInt:
            if (v.is_null()) return v;
            if (auto err = check_integer(v, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max(), "i32"))
                throw Rejection{*err};
            return v;
        case ArgKind::Bytes:
            // An array under a byte key never gets here: the scanner reads
            // it straight into the byte buffer.
            throw Rejection{invalid_type(v, "a sequence")};
        case ArgKind::Record:
            if (!body) throw std::logic_error("record argument without a field list");
            return decode_record(*body, v);
    }
    return v;
}

}  // namespace

// --- Call accessors -----------------------------------------------------------

const AppState& Call::state() const {
    if (!state_) throw AppError::make("内部错误: 应用状态未就绪", "error");
    return *state_;
}

std::string Call::text(std::string_view key) const { return args_.at(key).get<std::string>(); }

std::optional<std::string> Call::opt_text(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int32_t> Call::opt_int(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return it->get<int32_t>();
}

const std::string& Call::bytes(std::string_view key) const {
    auto it = bytes_.find(key);
    if (it == bytes_.end()) throw std::logic_error("no byte argument " + std::string(key));
    return it->second;
}

// --- Record accessors ---------------------------------------------------------

std::string Record::text(std::string_view key) const { return obj_.at(key).get<std::string>(); }

std::optional<std::string> Record::opt_text(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::optional<std::string>> Record::nullable_text(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) return std::nullopt;
    if (it->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>{it->get<std::string>()};
}

std::optional<int64_t> Record::opt_int(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<double> Record::opt_float(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<double>();
}

std::optional<bool> Record::opt_bool(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<bool>();
}

bool Record::boolean(std::string_view key) const { return obj_.at(key).get<bool>(); }

std::vector<std::string> Record::text_list(std::string_view key) const {
    return obj_.at(key).get<std::vector<std::string>>();
}

std::optional<std::vector<std::string>> Record::opt_text_list(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<std::vector<std::string>>();
}

// --- the call -----------------------------------------------------------------

Reply Reply::file(ExportOut out) {
    Reply r = Reply::null();
    r.text.clear();
    r.download = std::make_shared<const ExportOut>(std::move(out));
    return r;
}

std::string Outcome::text() const {
    return download && body.empty() ? export_out_json(*download) : body;
}

namespace {

std::vector<std::string> byte_keys(const CommandSpec& row) {
    std::vector<std::string> keys;
    for (const auto& arg : row.args)
        if (arg.kind == ArgKind::Bytes) keys.emplace_back(arg.key);
    return keys;
}

std::optional<std::string> check_byte(const json& v) { return check_integer(v, 0, 255, "u8"); }

}  // namespace

ArgumentReader::ArgumentReader(const CommandSpec& row, std::optional<RecordSpec> body)
    : row_(&row), body_(std::move(body)), scanner_(byte_keys(row), check_byte) {}

void ArgumentReader::size_hint(size_t bytes) {
    size_hint_ = bytes;
    scanner_.size_hint(bytes);
}

std::string* ArgumentReader::file_part(std::string_view key) {
    for (const auto& arg : row_->args) {
        if (arg.kind != ArgKind::Bytes || arg.key != key) continue;
        auto& [name, bytes] = files_.emplace_back(std::string(key), std::string());
        if (size_hint_) bytes.reserve(size_hint_);
        return &bytes;
    }
    return nullptr;
}

std::variant<Arguments, std::string> ArgumentReader::finish() {
    const std::string_view name = row_->name;
    if (!scanner_.finish())
        return "invalid args for command `" + std::string(name) +
               "`: the arguments are not a JSON object";

    // Per top-level key: its last value, and the first key given twice in
    // it (the key itself when it is repeated), as the DOM parse would see.
    std::map<std::string, ScannedValue*, std::less<>> last;
    std::map<std::string, std::string, std::less<>> duplicates;
    for (auto& v : scanner_.values()) {
        if (last.count(v.key)) duplicates.emplace(v.key, v.key);
        if (v.duplicate) duplicates.emplace(v.key, *v.duplicate);
        last[v.key] = &v;
    }
    std::map<std::string_view, std::string*> files;
    for (auto& [key, bytes] : files_)
        if (last.count(key) || !files.emplace(key, &bytes).second) duplicates.emplace(key, key);

    Arguments out;
    for (const auto& arg : row_->args) {
        const std::string key(arg.key);
        auto dup = duplicates.find(key);
        if (dup != duplicates.end())
            return invalid_args_text(key, name, "duplicate field `" + dup->second + "`");
        if (auto file = files.find(arg.key); file != files.end()) {
            out.bytes[key] = std::move(*file->second);
            continue;
        }
        auto it = last.find(key);
        const bool optional = arg.kind == ArgKind::OptText || arg.kind == ArgKind::OptInt;
        if (it == last.end()) {
            if (optional) continue;
            return invalid_args_text(key, name, missing_key_text(name, key));
        }
        ScannedValue& value = *it->second;
        if (value.is_bytes) {
            if (value.bad_element) return invalid_args_text(key, name, *value.bad_element);
            out.bytes[key] = std::move(value.bytes);
            continue;
        }
        try {
            out.values[key] = decode_arg(arg, value.value, body_);
        } catch (const Rejection& r) {
            return invalid_args_text(key, name, r.text);
        }
    }
    return out;
}

std::variant<Arguments, std::string> decode_arguments(const CommandSpec& row,
                                                      const std::optional<RecordSpec>& body,
                                                      std::string_view raw_args) {
    ArgumentReader reader(row, body);
    reader.size_hint(raw_args.size());
    reader.feed(raw_args);
    return reader.finish();
}

Outcome run_guarded(const std::function<Reply()>& body) {
    try {
        Reply reply = body();
        return Outcome{Outcome::Resolved, std::move(reply.text), std::move(reply.download)};
    } catch (const AppError& e) {
        return Outcome{Outcome::Failed, dump(e.to_json())};
    } catch (const std::exception& e) {
        return Outcome{
            Outcome::Failed,
            dump(AppError::make(std::string("内部错误: ") + e.what(), "error").to_json())};
    } catch (...) {
        return Outcome{Outcome::Failed,
                       dump(AppError::make("内部错误: 未知异常", "error").to_json())};
    }
}

std::variant<PendingCall, Outcome> Dispatcher::open(std::string_view name) const {
    const CommandSpec* row = find_spec(name);
    if (row) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.handlers.find(name);
        if (it != r.handlers.end()) return PendingCall(*row, it->second.handler, it->second.body);
    }
    return Outcome{Outcome::Rejected, dump(json(not_found_text(name)))};
}

Outcome Dispatcher::run(PendingCall pending) const {
    std::optional<Outcome> rejected;
    auto outcome = run_guarded([&]() -> Reply {
        auto decoded = pending.reader_.finish();
        if (auto* text = std::get_if<std::string>(&decoded)) {
            rejected = Outcome{Outcome::Rejected, dump(json(*text))};
            return Reply::null();
        }
        auto& args = std::get<Arguments>(decoded);
        Call call(std::string(pending.name_), std::move(args.values), state_,
                  std::move(args.bytes));
        return pending.handler_(call);
    });
    return rejected ? *rejected : outcome;
}

Outcome Dispatcher::call(std::string_view name, std::string_view raw_args) const {
    auto opened = open(name);
    if (auto* outcome = std::get_if<Outcome>(&opened)) return *outcome;
    auto& pending = std::get<PendingCall>(opened);
    pending.arguments().size_hint(raw_args.size());
    pending.arguments().feed(raw_args);
    Outcome outcome = run(std::move(pending));
    // Whole, as this call's callers read it; the bridge streams from `run`.
    if (outcome.download) outcome.body = outcome.text();
    return outcome;
}

}  // namespace qelvo
