#pragma once
// The dispatcher: the table of the studio's 46 command names with their
// arguments, decoding of a call's JSON arguments by that table, and the run of
// the registered handler. It knows nothing of HTTP or windows.

#include <string>
#include <string_view>
#include <vector>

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

// The bridge's rejection texts.
std::string not_found_text(std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);

}  // namespace qelvo
