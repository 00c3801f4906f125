/*
 * Program entry point that hands its arguments to the command-line Main.
 */
#include "cli/main.h"

int main(int argc, char** argv) { return vellicor::cli::Main(argc, argv); }
