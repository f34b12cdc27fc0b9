// The window program: the command line with the desktop window linked in.
// `qelvo` starts it for a window, so only a window start loads GTK.
#include "shell/cli.h"
#include "shell/window.h"

int main(int argc, char** argv) { return qelvo::run_cli(argc, argv, qelvo::run_window); }
