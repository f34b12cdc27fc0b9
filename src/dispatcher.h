#pragma once
// The dispatcher: the table of the studio's 46 command names with their
// arguments, decoding of a call's JSON arguments by that table, and the run of
// the registered handler. It knows nothing of HTTP or windows.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/registry.h"
#include "json.h"

#include "state.h"

namespace qelvo {

enum class ArgKind { Text, OptText, OptInt, Bytes, Record };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
};

// The full table, in its canonical order.
const std::vector<CommandSpec>& command_table();

struct Outcome {
    enum Kind {
        Resolved,  // body: the reply JSON
        Failed,    // body: the AppError object {"message","code"}
        Rejected,  // body: a JSON string (the bridge's rejection text)
    };
    Kind kind;
    std::string body;
};

class Dispatcher {
public:
    // `state` may be null only for callers that never run data commands.
    explicit Dispatcher(const AppState* state) : state_(state) {}

    // Runs one call to its end on the calling thread. Never throws.
    Outcome call(std::string_view name, std::string_view raw_args) const;

private:
    const AppState* state_;
};

// Reads a call's arguments by the command's row of the table: the decoded
// arguments, or the rejection text of the first that cannot be read.
std::variant<json, std::string> decode_arguments(const CommandSpec& row,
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
