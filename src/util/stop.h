#pragma once
// The stop signal of the work on this thread. A job's runner binds its job's
// token to its thread for the run; the code beneath it (the ffmpeg child, the
// model calls, the steps of a runner) asks here whether it was told to stop,
// without every signature in between carrying the token. Elsewhere the token
// never stops.

#include <exception>
#include <stop_token>

namespace qelvo {

// Thrown where work notices that it was told to stop; the job runner ends the
// job at its boundary. Never caught to go on with the next item.
struct Stopped : std::exception {
    const char* what() const noexcept override { return "stopped"; }
};

std::stop_token current_stop();
inline bool stop_requested() { return current_stop().stop_requested(); }
// Throws Stopped once the work on this thread was told to stop.
inline void throw_if_stopped() {
    if (stop_requested()) throw Stopped{};
}

// Binds `token` to the calling thread until the scope ends (scopes nest).
class StopScope {
public:
    explicit StopScope(std::stop_token token);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    std::stop_token previous_;
};

}  // namespace qelvo
