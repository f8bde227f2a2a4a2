// The frame that every program runs in (run/program.h: each declares its row): the command
// line and its common options (--result, --metrics, --progress, --help, --version), the start
// time, the stop signals and their texts, the progress line, the exit meanings, the run's one
// snapshot and the outputs written from it. Each program's entry keeps only its own options
// and its run; the frame knows no program by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/program.h"

// Exit statuses of the programs.
constexpr int Q7_EXIT_OK = 0;              // every targeted chip upgraded; the board passed
constexpr int Q7_EXIT_STARTUP_FAILED = 1;  // no FPGA window, or its init did not finish
constexpr int Q7_EXIT_FAILED = 2;          // a chip not upgraded, the board failed, no board
constexpr int Q7_EXIT_USAGE = 64;          // a bad command line (EX_USAGE)
constexpr int Q7_EXIT_NO_IMAGE = 66;       // the firmware image cannot be used (EX_NOINPUT)
constexpr int Q7_EXIT_IO_ERROR = 74;       // a good run whose result file could not be written;
                                           // the station: its log could not be written
constexpr int Q7_EXIT_CANT_LOCK = 73;      // the unit's lock file cannot be made (EX_CANTCREAT)
constexpr int Q7_EXIT_BUSY = 75;           // another program holds the unit (EX_TEMPFAIL)
// 130 and 143: stopped by SIGINT or SIGTERM (run_end.h).

// One option of a program's own. Every option is written out whole, and a value only after
// its '=' in the same word (--wait=30).
struct Q7_own_option {
    const char* name;
    bool takes_value;
    int code;                         // 256 and above
    const char* value_name = "VALUE";  // as the usage writes its value: "--wait=SECONDS"
};

// Starts the frame for `program` (its row, kept for the whole run), after putting the frame's
// and the program's globals back: the start time and the command line are kept for the
// result file.
void Q7_tool_begin(const Q7_program& program, int argc, char* argv[]);

// The next item of the command line. The common options are taken here (-h is --help); a
// program's own
// option comes back as its code with its value in *value, an argument (also one of '-' and
// digits, which is a number, not an option) as Q7_ARGUMENT with its text in *value.
// Q7_OPTIONS_END once all are read; Q7_OPTIONS_EXIT when the program is to end now (--help,
// --version, a refusal), with the status Q7_tool_exit_status gives.
constexpr int Q7_ARGUMENT = -3;
constexpr int Q7_OPTIONS_EXIT = -2;
constexpr int Q7_OPTIONS_END = -1;
int Q7_tool_next_option(const Q7_own_option* own, size_t count, const char** value);
int Q7_tool_exit_status();

// Refuses the command line: one line "<program>: <text> (see <program> --help)" on standard
// error; returns Q7_EXIT_USAGE.
int Q7_tool_refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A decimal number of digits only (no sign, space or '+'), from min to max: true and *value.
bool Q7_parse_count(const char* text, long min, long max, long* value);
// Whether `text` is '-' followed by digits only: a negative number, not an option.
bool Q7_is_negative_number(const char* text);

// A program's own output file (the station's log), so that Q7_tool_start refuses it when it
// names the file of another output. `option` as the command line writes it ("--log").
void Q7_tool_add_output(const char* option, const char* path);

// After the command line: refuses a result path that cannot be written, or two outputs that
// name one file (returns Q7_EXIT_USAGE after saying why); takes the unit's one lock, waiting
// up to --wait-lock=SECONDS for its holder (Q7_EXIT_BUSY, or Q7_EXIT_CANT_LOCK, after a line
// on standard error naming the holder, or the reason); then takes the stop signals and starts
// the progress line. -1 to go on. A refused run writes no output file: the holder's are its own.
int Q7_tool_start();
// Draws the progress line now, for a program that draws it from a loop of its own (the board
// test, once a second); nothing without --progress on a terminal, or when a thread draws it.
void Q7_tool_progress();
// The --result and --metrics paths, or null.
const char* Q7_tool_result_path();
const char* Q7_tool_metrics_path();
// Every output of the run as the options and the platform name them: --result, --metrics,
// the inventory (--inventory, else the unit's state folder's) and its metrics file.
Q7_outputs Q7_tool_outputs();
// Whether --progress was given.
bool Q7_tool_wants_progress();
// Whether --result was given (the image's digest is then needed).
bool Q7_tool_wants_result();

// Takes the run's one snapshot now (the program's, at Q7_AT_END) and keeps it: the program
// decides its closing lines, LEDs and exit status from it, and its outputs are written from
// it.
void Q7_tool_snapshot();

// Ends the run with `status`: the progress line's last state, then the outputs from the
// snapshot (taken now when the program took none). Unless the run got to its work and ended
// by itself (status 0 or 2 and no `why`), every connector is powered off and every chain held
// in reset first, as at a stop signal, and the outputs say so. `why` says why the run did not get to the
// chips (null when it did). Returns the status to exit with: `status`, or Q7_EXIT_IO_ERROR
// when the run would have exited 0 and an output could not be written. A stop signal that
// ended the run first keeps this caller waiting until it has.
int Q7_tool_finish(int status, const char* why);

// Puts the frame's globals, and those of the program it ran last, back to their values at
// program start.
void Q7_tool_reset_globals();
