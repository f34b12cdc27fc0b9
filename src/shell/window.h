#pragma once
// The desktop window. Its code is linked only into the `qelvo` program.

#include <optional>

#include "state.h"

namespace qelvo {

// Opens the window "main" onto the in-process bridge and runs the event loop
// until the window closes. Returns the process exit status.
int run_window(const AppState& state, std::optional<int> port, int argc, char** argv);

}  // namespace qelvo
