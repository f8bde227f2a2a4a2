// The bench station (q7-station): hash boards flashed and tested one after another, with the
// front panel as the operator's screen and a log line for every board.
#pragma once

#include "run/program.h"

// Runs until SIGINT or SIGTERM. Exit status (run/field_tool.h): 1 the start-up failed; 2 the
// configuration file names no Q7 board; 64 a bad command line; 74 the log could not be
// written (the station stops rather than test a board that leaves no record); 130 or 143
// stopped by SIGINT or SIGTERM, after the board under work got its log line.
int q7_station_main(int argc, char* argv[]);

// Its row in the table of programs (run/program.h): the frame runs it from there, its stop
// and the reset of its globals included.
extern const Q7_program Q7_station_program;
