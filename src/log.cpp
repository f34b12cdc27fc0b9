/*
 * Passes log records to one process-wide sink, dropping them while none is set.
 */
#include "log.h"

#include <mutex>

namespace qelvo::log {
namespace {

struct State {
    std::mutex mutex;
    Sink sink;
};

State& state() {
    // Never freed, so logging still works during static destruction.
    static State* s = new State;
    return *s;
}

void emit(std::string_view level, std::string_view message) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Runs under the lock: a sink must not log or call set_sink.
    if (s.sink) s.sink(level, message);
}

}  // namespace

void set_sink(Sink sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = std::move(sink);
}

void info(std::string_view message) { emit("INFO", message); }
void warn(std::string_view message) { emit("WARN", message); }

}  // namespace qelvo::log
