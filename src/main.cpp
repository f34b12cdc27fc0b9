/*
 * Hands the command line to run_cli, whose result becomes the exit status.
 */
#include "shell/cli.h"

int main(int argc, char** argv) { return qelvo::run_cli(argc, argv); }
