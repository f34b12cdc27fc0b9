#pragma once
// The dispatcher: the table of the studio's 46 commands, joined from the
// areas' lists (commands/registry.h), decoding of a call's JSON arguments by
// that table, and the run of the command's handler. It knows nothing of HTTP
// or windows.

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args_scanner.h"
#include "commands/registry.h"
#include "json.h"
#include "state.h"
#include "util/spool.h"

namespace qelvo {

// The studio's table: the areas' lists joined, built on first use.
const std::vector<CommandSpec>& command_table();

// Joins lists of commands into one table. A name given twice, a command
// without a handler, or a `body` argument and a record field list that do not
// come together is a programming error: std::logic_error naming the command.
std::vector<CommandSpec> join_commands(std::vector<std::vector<CommandSpec>> lists);

struct Outcome {
    enum Kind {
        Resolved,  // body: the reply JSON
        Failed,    // body: the AppError object {"message","code"}
        Rejected,  // body: a JSON string (the bridge's rejection text)
    };
    Kind kind;
    std::string body;
    // A resolved file for download. From `Dispatcher::run` its `body` is
    // empty, and whoever sends the reply writes its JSON from the bytes;
    // `Dispatcher::call` fills `body` too.
    std::shared_ptr<const ExportOut> download = nullptr;

    // The reply JSON whole.
    std::string text() const;
};

// Decoded arguments: the JSON values, and the byte arguments apart.
struct Arguments {
    json values = json::object();
    ByteArgs bytes;
    SpooledArgs spooled;
};

// Where the raw bytes of a byte argument go as they arrive: into memory, or
// into a spool file.
struct ByteSink {
    void append(std::string_view data);
    std::string memory;
    std::unique_ptr<Spool> spool;
};

// Reads one call's arguments as they arrive: the JSON argument object in
// pieces, and, for a byte argument sent as a file beside it, the raw bytes.
class ArgumentReader {
public:
    ArgumentReader(const CommandSpec& row, std::optional<RecordSpec> body);

    // The expected size of everything to come, when known.
    void size_hint(size_t bytes);
    // Byte arguments from here on go to spool files in `dir` (the storage
    // folder) as they arrive, rather than into memory; where a spool file
    // cannot be made, they stay in memory.
    void spool_into(std::filesystem::path dir);
    void feed(std::string_view json_text);
    // The JSON text held in memory so far, beside the bytes of byte arrays.
    size_t text_size() const { return scanner_.text_size(); }
    // More than kMaxJsonValues values came: the rest is not read.
    bool too_many_values() const { return scanner_.too_many_values(); }
    // Where the raw bytes of byte argument `key` go, or null when the
    // command has no such argument. Given twice (or also inside the JSON),
    // the argument is a duplicate; a repeat gets no sink (null), as each
    // would hold a file and its writer until the call ends.
    ByteSink* file_part(std::string_view key);
    // The decoded arguments, or the rejection text of the first that cannot
    // be read, in table order.
    std::variant<Arguments, std::string> finish();

private:
    // Moves the decoded bytes of the JSON's byte arrays to their spool files,
    // those of at least `least` bytes.
    void spool_json_bytes(size_t least);

    const CommandSpec* row_;
    std::optional<RecordSpec> body_;
    ArgsScanner scanner_;
    size_t size_hint_ = 0;
    std::list<std::pair<std::string, ByteSink>> files_;  // stable addresses
    std::optional<std::string> repeated_file_;           // the first key given twice
    std::optional<std::filesystem::path> spool_dir_;
    // By the index of the scanned value: the byte arrays being spooled.
    std::map<size_t, std::unique_ptr<Spool>> json_spools_;
};

// A call of a known command whose arguments are still arriving.
class PendingCall {
public:
    ArgumentReader& arguments() { return reader_; }

private:
    friend class Dispatcher;
    explicit PendingCall(const CommandSpec& command)
        : reader_(command, command.body), command_(&command) {}
    ArgumentReader reader_;
    const CommandSpec* command_;
};

class Dispatcher {
public:
    // `state` may be null only for callers that never run data commands.
    // `table` must outlive the dispatcher.
    explicit Dispatcher(const AppState* state,
                        const std::vector<CommandSpec>& table = command_table())
        : state_(state), table_(&table) {}

    // Runs one call to its end on the calling thread, its reply whole in
    // `body`. Never throws.
    Outcome call(std::string_view name, std::string_view raw_args) const;

    // The same in two steps, for arguments read as they arrive: open the
    // call (the not-found rejection for an unknown name), feed its
    // arguments, then run it.
    std::variant<PendingCall, Outcome> open(std::string_view name) const;
    Outcome run(PendingCall call) const;

private:
    const AppState* state_;
    const std::vector<CommandSpec>* table_;
};

// Reads a call's arguments by the command's row of the table: the decoded
// arguments, or the rejection text of the first that cannot be read.
std::variant<Arguments, std::string> decode_arguments(const CommandSpec& row,
                                                      const std::optional<RecordSpec>& body,
                                                      std::string_view raw_args);

// Runs a handler body, turning an AppError into Failed and any other
// exception into {"message":"内部错误: …","code":"error"}. Never throws.
Outcome run_guarded(const std::function<Reply()>& body);

// The bridge's rejection texts.
std::string not_found_text(std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);

}  // namespace qelvo
