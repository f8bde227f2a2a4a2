// The upgrade program's entry: the command line, start-up, then the run routine.
#pragma once

#include "run/program.h"

// Exit status (run/field_tool.h): 0 every targeted chip upgraded; 1 the start-up failed (no
// FPGA window, or its init did not finish within --wait); 2 a chip was not upgraded, or
// --detected-board found no board; 64 a bad command line; 74 every chip upgraded but the
// result file could not be written; 130 or 143 stopped by SIGINT or SIGTERM.
int q7_upgrade_main(int argc, char* argv[]);

// Its row in the table of programs (run/program.h).
extern const Q7_program Q7_upgrade_program;
