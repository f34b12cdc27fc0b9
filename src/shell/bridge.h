#pragma once
// The loopback HTTP bridge: the one way into the core for the desktop window,
// a browser and the end-to-end tests.
//
//   POST /ipc/<command>     body: JSON arguments; 200 reply | 400 rejection
//   GET  /qelvo-asset/<key> a stored media file
//   GET  anything else      the embedded web interface
//
// Every request carries the launch token (Bearer header, or the cookie that
// GET /?token=<token> sets); Host must be the loopback address and port, and
// a foreign Origin is refused. Command names arrive percent-encoded; the
// shell's plugin commands ("plugin:updater|check") go to shell/plugins.h.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher.h"
#include "shell/body_budget.h"

namespace qelvo {

// Shell services the interface may call beyond the command table (keychain,
// updates): served on the same route, from this allow-list only.
using ShellService = std::function<Outcome(std::string_view raw_args)>;
bool register_shell_service(std::string name, ShellService service);

struct BridgeOptions {
    int port = 0;       // 0: any free port
    std::string token;  // empty: a random token
    // The desktop window's per-launch secret: its pages alone may call the
    // shell's plugin commands (updates, restart). Empty, as in `serve`: no
    // page may.
    std::string shell_secret;
    // The memory that request bodies may hold, all calls together; unset:
    // the studio's own (see bridge.cpp).
    std::optional<BodyBudget::Limits> body_budget;
};

class Bridge {
public:
    Bridge(const AppState* state, BridgeOptions options);
    ~Bridge();

    // Binds 127.0.0.1; returns false with a reason when it cannot.
    bool bind(std::string& error);
    // Serves until stop(); call from its own thread or the main thread.
    void serve();
    void stop();

    int port() const;
    const std::string& token() const;
    std::string url() const;  // http://127.0.0.1:<port>/?token=<token>
    // The address the window loads: url() with the shell secret, which the
    // bridge then keeps in a cookie scripts cannot read, beside a readable
    // marker cookie "qelvo_desktop=1" that tells the pages they are in the window.
    std::string window_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A random token of 32 hex digits.
std::string new_token();

}  // namespace qelvo
