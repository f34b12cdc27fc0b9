#pragma once
// The shell's plugin commands ("plugin:<plugin>|<command>", as in
// `plugin:updater|check`) on the bridge's command route. The window's
// capability is the allow-list: a name outside it is refused whoever asks;
// one inside it is served only to the window's own pages, and only where this
// shell provides it (the updater, restart, and the app's name and version).

#include <string_view>

#include "dispatcher.h"

namespace qelvo {

inline bool is_plugin_command(std::string_view name) { return name.rfind("plugin:", 0) == 0; }

// Whether the window's capability grants `name` (exact, case-sensitive).
bool plugin_allowed(std::string_view name);

// Runs a plugin command. `from_window`: the request carries the window's
// per-launch secret. Never throws.
Outcome call_plugin(std::string_view name, std::string_view raw_args, bool from_window);

}  // namespace qelvo
