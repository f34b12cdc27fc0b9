#pragma once

namespace qelvo {

// The program's command line: `serve`, `invoke`, `--help`, `--version`, and
// the desktop window when no subcommand is given.
int run_cli(int argc, char** argv);

}  // namespace qelvo
