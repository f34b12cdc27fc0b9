/*
 * Turns a command name and its JSON arguments into an Outcome. Dispatcher::open looks the name up
 * and returns a PendingCall, whose ArgumentReader takes the JSON text in pieces through feed and
 * separate byte contents through file_part. Dispatcher::run then finishes the reader, which checks
 * the arguments against the command's specs, and passes them to the handler; Dispatcher::call does
 * all of this for text already in hand. Arguments that do not fit give Rejected and the handler
 * never runs, while an exception gives Failed. Byte arguments travel apart from the other values,
 * in memory or in spool files.
 */
#include "dispatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <variant>

#include "commands/registry.h"
#include "error.h"
#include "json.h"
#include "services/export.h"
#include "util/file.h"

namespace qelvo {

// Built on first use: every dispatcher asks for it when it is made, so a
// faulty list stops the program at start. Never destroyed: a call still
// running on another thread at exit keeps its command.
const std::vector<CommandSpec>& command_table() {
    static const auto* table = new std::vector<CommandSpec>(join_commands({
        core_commands(),
        opener_commands(),
        project_commands(),
        shot_commands(),
        character_commands(),
        style_commands(),
        export_commands(),
        job_commands(),
        generation_job_commands(),
        compose_commands(),
        model_commands(),
    }));
    return *table;
}

// Flattens the lists in the order given. A faulty entry is a programming mistake, so it throws
// std::logic_error and no table is returned.
std::vector<CommandSpec> join_commands(std::vector<std::vector<CommandSpec>> lists) {
    std::vector<CommandSpec> table;
    std::set<std::string_view> names;
    for (auto& list : lists) {
        for (auto& command : list) {
            const std::string name(command.name);
            if (!names.insert(command.name).second)
                throw std::logic_error("command listed twice: " + name);
            if (!command.handler) throw std::logic_error("command without a handler: " + name);
            const bool record_arg =
                std::any_of(command.args.begin(), command.args.end(),
                            [](const ArgSpec& arg) { return arg.kind == ArgKind::Record; });
            // Checked both ways: decode_arg cannot read a Record argument without a field list,
            // and a field list without such an argument would have nothing to describe.
            if (record_arg != command.body.has_value())
                throw std::logic_error("command " + name +
                                       ": a `body` argument needs a record field list, and "
                                       "a field list a `body` argument");
            table.push_back(std::move(command));
        }
    }
    return table;
}

// --- rejection texts ----------------------------------------------------------

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

// The detail is a finished message of its own. For key id of command get with the key left out,
// the whole text reads: invalid args `id` for command `get`: command get missing required key id.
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

// Thrown while decoding one argument and caught in ArgumentReader::finish, which adds the key and
// the command name. It is not a std::exception, so a handler for those does not take it by
// mistake.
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
    // is_number_integer is also true for unsigned values, so they are kept out here and compared
    // as uint64_t below. That branch needs no test against lo, because the callers pass a lo of
    // zero or less. With the range 0 to 255, 300 gives an invalid value, while 3.0 is a float and
    // gives an invalid type.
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

// Returns the reason for refusing the value, or nullopt when it fits; the value itself is never
// changed.
std::optional<std::string> check_field(const FieldSpec& f, const json& v) {
    using F = FieldKind;
    // Null is an accepted value for the remaining kinds, and it is stored as null rather than
    // dropped.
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
            // Whole numbers pass too, and stay integers in the JSON: 2 is not turned into 2.0.
            if (!v.is_number()) return invalid_type(v, "f64");
            return std::nullopt;
        case F::OptBool:
        case F::Bool:
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            return std::nullopt;
        case F::TextList:
        case F::OptTextList:
            if (!v.is_array()) return invalid_type(v, "a sequence");
            // The first element that is not a string decides the message; a null element is
            // refused as well.
            for (const auto& e : v)
                if (!e.is_string()) return invalid_type(e, "a string");
            return std::nullopt;
    }
    return std::nullopt;
}

// A record given as an object or as an array of its field values in
// declaration order (missing trailing values take their defaults).
json decode_record(const RecordSpec& record, const json& v) {
    // The result is built afresh from the declared fields, so unknown keys of an object are
    // dropped without an error.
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
        // An extra value would have no field to belong to, and the loop below would index past the
        // field list.
        if (v.size() > record.fields.size())
            throw Rejection{"invalid length " + std::to_string(v.size()) + ", expected struct " +
                            record.name + " with " + std::to_string(record.fields.size()) +
                            " elements"};
        // With the fields name and age, ["Ann"] gives {"name": "Ann"}, and age is left to the pass
        // over absent fields below.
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
        // Optional kinds stay absent, so the handler can tell a field left out from one given as
        // null: {} has no age key, {"age": null} has one.
        if (f.kind == FieldKind::Bool) out[f.name] = f.default_value;
    }
    return out;
}

// Checks one argument and returns it unchanged, except for a Record, which is rebuilt by
// decode_record. Throws Rejection when the value does not fit.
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
            // The field list is passed in separately from the argument spec. A mismatch is not the
            // caller's bad input, so it is no Rejection and passes through finish as an exception.
            if (!body) throw std::logic_error("record argument without a field list");
            return decode_record(*body, v);
    }
    return v;
}

}  // namespace

// --- the call -----------------------------------------------------------------

std::string Outcome::text() const {
    // A download's JSON is built when asked for, and just while body is empty; a body already
    // filled in is returned as it is.
    return download && body.empty() ? export_out_json(*download) : body;
}

namespace {

std::vector<std::string> byte_keys(const CommandSpec& row) {
    std::vector<std::string> keys;
    for (const auto& arg : row.args)
        if (arg.kind == ArgKind::Bytes) keys.emplace_back(arg.key);
    return keys;
}

// Accepts whole numbers from 0 to 255; 256, -1 and 1.0 each give a reason for refusal.
std::optional<std::string> check_byte(const json& v) { return check_integer(v, 0, 255, "u8"); }

}  // namespace

// Keeps the address of the spec, not a copy, so the spec must outlive the reader. The scanner
// learns here which keys hold bytes.
ArgumentReader::ArgumentReader(const CommandSpec& row, std::optional<RecordSpec> body)
    : row_(&row), body_(std::move(body)), scanner_(byte_keys(row), check_byte) {}

void ByteSink::append(std::string_view data) {
    if (spool)
        spool->write(data);
    else
        memory.append(data);
}

namespace {

// Decoded bytes of a JSON array go to their spool file in pieces this large.
constexpr size_t kSpoolPiece = 1 << 20;

// A spool file in `dir`, or null when none can be made there.
std::unique_ptr<Spool> new_spool(const std::filesystem::path& dir) {
    // Spooling is optional: a FileError becomes null and the callers go on in memory. Other
    // exceptions pass through.
    try {
        return std::make_unique<Spool>(dir);
    } catch (const FileError&) {
        return nullptr;
    }
}

}  // namespace

// The hint is stored because file_part and spool_into need it later. With a spool directory set,
// the scanner is told at most 4 MiB: a hint of 100 MiB becomes 4 MiB, one of 2 MiB stays.
void ArgumentReader::size_hint(size_t bytes) {
    size_hint_ = bytes;
    // Spooled, only a piece is held in memory at a time.
    scanner_.size_hint(spool_dir_ ? std::min(bytes, 4 * kSpoolPiece) : bytes);
}

void ArgumentReader::spool_into(std::filesystem::path dir) {
    spool_dir_ = std::move(dir);
    // Applies the earlier hint again, now with the spooling cap, so size_hint and spool_into may
    // be called in either order.
    size_hint(size_hint_);
}

void ArgumentReader::feed(std::string_view json_text) {
    scanner_.feed(json_text);
    // spool_dir_ may have been dropped after a failed spool, but an array that already has a spool
    // file must keep going there, or its bytes would be split between file and memory.
    if (spool_dir_ || !json_spools_.empty()) spool_json_bytes(kSpoolPiece);
}

// Moves array bytes from the scanner to spool files, for arrays holding at least `least` bytes.
// Spools are keyed by the value's position in the scanner's list, so positions must not shift
// between calls. An array of 2.5 MiB fed in small chunks goes out in two pieces of about 1 MiB,
// and finish writes the rest with `least` at 1.
void ArgumentReader::spool_json_bytes(size_t least) {
    auto& values = scanner_.values();
    for (size_t i = 0; i < values.size(); ++i) {
        ScannedValue& value = values[i];
        if (!value.is_bytes || value.bad_element || value.bytes.size() < least) continue;
        auto it = json_spools_.find(i);
        if (it == json_spools_.end()) {
            // Only an array that reaches a whole piece is spooled.
            if (!spool_dir_ || value.bytes.size() < kSpoolPiece) continue;
            auto spool = new_spool(*spool_dir_);
            if (!spool) {
                // One failure ends spooling for later arrays and file parts too; this array keeps
                // its bytes in memory, and arrays already on file carry on.
                spool_dir_.reset();  // memory, from here on
                continue;
            }
            it = json_spools_.emplace(i, std::move(spool)).first;
        }
        it->second->write(value.bytes);
        value.bytes.clear();  // its memory is kept for the next piece
    }
}

// Returns the sink for a byte argument's content, still owned by the reader. Null means the key is
// not a byte argument or already had a part.
ByteSink* ArgumentReader::file_part(std::string_view key) {
    for (const auto& arg : row_->args) {
        if (arg.kind != ArgKind::Bytes || arg.key != key) continue;
        if (std::any_of(files_.begin(), files_.end(),
                        [&](const auto& f) { return f.first == key; })) {
            // The repeat is remembered rather than reported here, so that finish can reject the
            // call; the first repeated key is enough for that.
            if (!repeated_file_) repeated_file_ = std::string(key);
            return nullptr;
        }
        auto& [name, sink] = files_.emplace_back(std::string(key), ByteSink{});
        if (spool_dir_) sink.spool = new_spool(*spool_dir_);
        if (!sink.spool && size_hint_) sink.memory.reserve(size_hint_);
        return &sink;
    }
    return nullptr;
}

std::variant<Arguments, std::string> ArgumentReader::finish() {
    const std::string_view name = row_->name;
    // Asked before the scanner is finished, so input over the limit gets this message even if it
    // is also not a complete object.
    if (scanner_.too_many_values())
        return "invalid args for command `" + std::string(name) +
               "`: the arguments hold more than " + std::to_string(kMaxJsonValues) + " JSON values";
    if (!scanner_.finish())
        return "invalid args for command `" + std::string(name) +
               "`: the arguments are not a JSON object";
    // Writes what is left of each spooled array, down to a single byte. Arrays without a spool
    // file that are below one piece stay in memory.
    if (!json_spools_.empty()) spool_json_bytes(1);

    // Per top-level key: its last value, and the first key given twice in
    // it (the key itself when it is repeated), as the DOM parse would see.
    std::map<std::string, ScannedValue*, std::less<>> last;
    std::map<std::string, std::string, std::less<>> duplicates;
    for (auto& v : scanner_.values()) {
        if (last.count(v.key)) duplicates.emplace(v.key, v.key);
        // emplace keeps the first entry for a key. {"body": {"a": 1, "a": 2}} records a under body
        // and is rejected as a duplicate field `a`.
        if (v.duplicate) duplicates.emplace(v.key, *v.duplicate);
        last[v.key] = &v;
    }
    std::map<std::string_view, ByteSink*> files;
    // A key given both in the JSON and as a file part counts as a duplicate; neither source wins.
    for (auto& [key, sink] : files_)
        if (last.count(key) || !files.emplace(key, &sink).second) duplicates.emplace(key, key);
    if (repeated_file_) duplicates.emplace(*repeated_file_, *repeated_file_);

    Arguments out;
    // Walks the declared arguments, so the first faulty one in declaration order is reported, and
    // unknown keys are ignored even when repeated.
    for (const auto& arg : row_->args) {
        const std::string key(arg.key);
        auto dup = duplicates.find(key);
        if (dup != duplicates.end())
            return invalid_args_text(key, name, "duplicate field `" + dup->second + "`");
        if (auto file = files.find(arg.key); file != files.end()) {
            if (file->second->spool)
                out.spooled[key] = std::move(file->second->spool);
            else
                out.bytes[key] = std::move(file->second->memory);
            continue;
        }
        auto it = last.find(key);
        // Text, Bytes and Record arguments are required; an optional one left out gets no entry at
        // all, unlike one given as null.
        const bool optional = arg.kind == ArgKind::OptText || arg.kind == ArgKind::OptInt;
        if (it == last.end()) {
            if (optional) continue;
            return invalid_args_text(key, name, missing_key_text(name, key));
        }
        ScannedValue& value = *it->second;
        if (value.is_bytes) {
            if (value.bad_element) return invalid_args_text(key, name, *value.bad_element);
            // Recovers the position that spool_json_bytes used as its key; this works because
            // `last` points into the scanner's own contiguous list.
            const auto index = static_cast<size_t>(&value - scanner_.values().data());
            if (auto spool = json_spools_.find(index); spool != json_spools_.end())
                out.spooled[key] = std::move(spool->second);
            else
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

// Decodes arguments that are already whole. No spool directory is set, so byte arrays stay in
// memory.
std::variant<Arguments, std::string> decode_arguments(const CommandSpec& row,
                                                      const std::optional<RecordSpec>& body,
                                                      std::string_view raw_args) {
    ArgumentReader reader(row, body);
    reader.size_hint(raw_args.size());
    reader.feed(raw_args);
    return reader.finish();
}

// Turns whatever `body` throws into a Failed outcome. An AppError keeps its own JSON; anything
// else is wrapped in an AppError with a general message.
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
    for (const auto& command : *table_)
        if (command.name == name) return PendingCall(command);
    // The rejection body is a JSON string, quotes included, not bare text.
    return Outcome{Outcome::Rejected, dump(json(not_found_text(name)))};
}

Outcome Dispatcher::run(PendingCall pending) const {
    // The guarded function can return just a Reply, so a rejection is carried out through this
    // variable. It takes precedence at the end, and the null reply made beside it is thrown away.
    std::optional<Outcome> rejected;
    auto outcome = run_guarded([&]() -> Reply {
        // Finishing inside the guard means that an exception while decoding or writing a spool
        // file also becomes a Failed outcome instead of leaving run.
        auto decoded = pending.reader_.finish();
        if (auto* text = std::get_if<std::string>(&decoded)) {
            rejected = Outcome{Outcome::Rejected, dump(json(*text))};
            return Reply::null();
        }
        auto& args = std::get<Arguments>(decoded);
        Call call(std::string(pending.command_->name), std::move(args.values), state_,
                  std::move(args.bytes), std::move(args.spooled));
        return pending.command_->handler(call);
    });
    return rejected ? *rejected : outcome;
}

Outcome Dispatcher::call(std::string_view name, std::string_view raw_args) const {
    auto opened = open(name);
    // An unknown name ends the call here, before any argument text is read.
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
