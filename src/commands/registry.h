#pragma once
// How a command is defined: in one place, beside its handler. Each area of
// commands (src/commands/<area>.cpp) ends with the list of its commands, each
// with its name, its arguments in the order they are decoded and checked, its
// handler and, for a `body` argument, the record's field list:
//
//   std::vector<CommandSpec> project_commands() {
//       using K = ArgKind;
//       return {
//           {"get_project", {{"projectId", K::Text}}, get_project},
//           {"create_project", {{"body", K::Record}}, create_project, project_create_spec()},
//       };
//   }
//
// The dispatcher's table joins the lists declared at the end of this header
// (`command_table` in dispatcher.cpp) and refuses a name given twice. The
// arguments are decoded and checked before a handler runs, so handlers read
// them without further checks. Handlers throw AppError to fail.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"
#include "state.h"

namespace qelvo {

struct ExportOut;
class Spool;

// Argument kinds of a command.
enum class ArgKind { Text, OptText, OptInt, Bytes, Record };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// Field kinds of request records, checked before the handler runs.
enum class FieldKind {
    Text,          // string; null rejects; absent rejects unless a default is given
    OptText,       // string, or absent/null = none
    NullableText,  // three states: absent keeps, null clears, a string sets
    OptInt32,      // integer literal within signed 32 bits, or absent/null
    OptInt64,      // integer literal within signed 64 bits, or absent/null
    OptFloat,      // any JSON number, or absent/null
    OptBool,       // boolean, or absent/null
    Bool,          // boolean; null rejects; absent takes the default
    TextList,      // array of strings; absent or null rejects
    OptTextList,   // array of strings, or absent/null = none
};

struct FieldSpec {
    std::string name;
    FieldKind kind;
    json default_value = nullptr;  // for Bool and Text: the value when the key is absent
};

struct RecordSpec {
    std::string name;  // "ProjectCreate": named in rejections as "struct ProjectCreate"
    std::vector<FieldSpec> fields;
};

// A decoded record: only declared fields, each checked against its kind.
class Record {
public:
    explicit Record(json obj) : obj_(std::move(obj)) {}

    bool has(std::string_view key) const { return obj_.contains(key); }
    bool is_null(std::string_view key) const { return has(key) && obj_.at(key).is_null(); }
    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    // NullableText: nullopt = key absent; a present optional holds the value or none (null).
    std::optional<std::optional<std::string>> nullable_text(std::string_view key) const;
    std::optional<int64_t> opt_int(std::string_view key) const;
    std::optional<double> opt_float(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::vector<std::string> text_list(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
    const json& raw() const { return obj_; }

private:
    json obj_;
};

// The reply of a command, already serialised. Built from a record (ordered
// keys), a dynamic value, or raw text; a file for download (`ExportOut`) is
// kept as bytes, and the bridge streams it as JSON or as the raw file.
struct Reply {
    std::string text;
    std::shared_ptr<const ExportOut> download;  // set: `text` is empty

    Reply(const ojson& value) : text(dump(value)) {}
    Reply(const json& value) : text(dump(value)) {}
    static Reply raw(std::string text) {
        Reply r(json(nullptr));
        r.text = std::move(text);
        return r;
    }
    static Reply file(ExportOut out);
    static Reply null() { return Reply(json(nullptr)); }
};

// Decoded byte arguments, by key: the file's bytes.
using ByteArgs = std::map<std::string, std::string, std::less<>>;
// Byte arguments the bridge wrote to a file as they arrived, by key.
using SpooledArgs = std::map<std::string, std::shared_ptr<Spool>, std::less<>>;

// One decoded call, as its handler sees it.
class Call {
public:
    Call(std::string name, json args, const AppState* state, ByteArgs bytes = {},
         SpooledArgs spooled = {})
        : name_(std::move(name)),
          args_(std::move(args)),
          bytes_(std::move(bytes)),
          spooled_(std::move(spooled)),
          state_(state) {}

    const std::string& name() const { return name_; }
    const AppState& state() const;

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    std::optional<int32_t> opt_int(std::string_view key) const;
    // A byte argument: in a file when it was spooled, else in memory.
    Spool* spooled(std::string_view key) const;
    const std::string& bytes(std::string_view key) const;
    Record record(std::string_view key = "body") const { return Record(args_.at(key)); }

private:
    std::string name_;
    json args_;
    ByteArgs bytes_;
    SpooledArgs spooled_;
    const AppState* state_;
};

using Handler = std::function<Reply(const Call&)>;

// One command: everything the dispatcher needs to decode and run it.
struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;  // in decoding order: the first bad one is reported
    Handler handler = nullptr;
    std::optional<RecordSpec> body = std::nullopt;  // the field list of the `body` record
};

// The areas' lists. A new area declares its list here and names it in
// `command_table` (dispatcher.cpp).
std::vector<CommandSpec> core_commands();            // core.cpp
std::vector<CommandSpec> opener_commands();          // opener.cpp
std::vector<CommandSpec> project_commands();         // projects.cpp
std::vector<CommandSpec> shot_commands();            // shots.cpp
std::vector<CommandSpec> character_commands();       // characters.cpp
std::vector<CommandSpec> style_commands();           // styles.cpp
std::vector<CommandSpec> export_commands();          // export.cpp
std::vector<CommandSpec> job_commands();             // jobs.cpp
std::vector<CommandSpec> generation_job_commands();  // generation_jobs.cpp
std::vector<CommandSpec> compose_commands();         // compose.cpp
std::vector<CommandSpec> model_commands();           // models.cpp

}  // namespace qelvo
