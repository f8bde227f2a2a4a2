// The bench station (q7-station): hash boards flashed and tested one after another, with the
// front panel as the operator's screen and a log line for every board.
#pragma once

// Runs until SIGINT or SIGTERM. Exit status (run/field_tool.h): 1 the start-up failed; 2 the
// configuration file names no Q7 board; 64 a bad command line; 74 the log could not be
// written (the station stops rather than test a board that leaves no record); 130 or 143
// stopped by SIGINT or SIGTERM, after the board under work got its log line.
int q7_station_main(int argc, char* argv[]);

// The stop signal's part of the station, called by the frame on the stop's thread: the board
// under work gets its log line with "interrupted": true, every connector is powered off and
// the LCD says the station stopped.
void Q7_station_stopped(int signal_number);

// Puts the station's globals back to their values at program start.
void Q7_station_reset_globals();
