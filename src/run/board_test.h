// The hash-board test program's entry: start-up, board name, bring-up, then the test
// sequence beside the receive and status loops, and a summary.
#pragma once

#include "run/program.h"

// Exit status (run/field_tool.h): 0 the board passed; 1 the start-up failed (no FPGA window,
// or its init did not finish); 2 the board failed, is not a Q7 board, or there was none to
// test; 64 a bad command line; 74 the board passed but the result file could not be written;
// 130 or 143 stopped by SIGINT or SIGTERM. It ends the process itself (the loops never
// return).
int q7_board_test_main(int argc, char* argv[]);

// Its row in the table of programs (run/program.h).
extern const Q7_program Q7_board_test_program;

// The test's three threads on the detected board: the receive loop, the status loop and the
// sequence; returns once the sequence has ended, the seconds counted and the progress line
// drawn meanwhile. With `end_loops` the two loops are ended and joined too (the station tests
// one board after another); without, they run on until the process ends.
void Q7_run_test_threads(bool end_loops);
