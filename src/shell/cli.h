#pragma once

#include <optional>

#include "state.h"

namespace qelvo {

// Runs the desktop window onto a started data folder; returns the exit status.
using WindowRunner = int (*)(const AppState& state, std::optional<int> port, int argc, char** argv);

// The program's command line: `serve`, `invoke`, `--help`, `--version`, and
// the desktop window when no subcommand is given. The `qelvo` program passes
// no `window`: it never loads GTK and WebKitGTK, and hands a window start
// over, arguments unchanged, to the window program `qelvo-window` beside it,
// which passes its runner.
int run_cli(int argc, char** argv, WindowRunner window = nullptr);

}  // namespace qelvo
