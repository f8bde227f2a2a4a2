// One program of the system as the frame (run/field_tool) runs it. Each program declares its
// row beside its entry (run/upgrade.cpp, run/board_test.cpp, station/station.cpp) and hands it
// to Q7_tool_begin; the frame reads the row and never names a program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/result_file.h"

// Which of a program's two snapshots of its run: the one the run takes at its end, or the one
// a stop signal takes on a thread of its own. They are kept apart, as the stop may come while
// the program still reads its own.
enum Q7_moment : uint8_t { Q7_AT_END, Q7_AT_STOP };
constexpr int Q7_MOMENTS = 2;

struct Q7_program {
    const char* name;      // "q7-upgrade": its command line's, result file's and --version's
    const char* run_name;  // "q7_upgrade": as its stop line names it
    const char* usage;     // printed for --help and after a refusal

    // What an exit status of its own means (0, 2; 74 where it is not the result file's),
    // read from the snapshot at `at`; null for one the frame says (1 the start-up failed, 74
    // the result file could not be written, 130 and 143 the stops).
    const char* (*exit_meaning)(int status, Q7_moment at);

    // Takes the snapshot at `at`: the run's verdict as its records stand now, each read once.
    // Null: the program keeps none (its verdicts are its own, the station's per board).
    void (*snapshot)(Q7_moment at);

    // Writes its outputs (the files of `outputs` that are not null) from the snapshot at `at`:
    // `run` is what every program says of its run, `why` why the run did not get to the chips
    // (null when it did). 0, or -1 when a file could not be written.
    int (*write_outputs)(Q7_moment at, const Q7_outputs& outputs, const Q7_result_run& run,
                         const char* why);

    // Its part of the progress line, between "<name>: " and "; <seconds> s", into `line`;
    // returns what snprintf returns. Null: the program draws none.
    int (*progress)(char* line, size_t size);
    // Whether a thread of the frame draws the line (five times a second), or the program's
    // own loop through Q7_tool_progress.
    bool progress_on_thread;

    // Its part of a stop (SIGINT, SIGTERM), on the stop's thread after the stop line and the
    // safe state, with the exit status of the stop. Null: the frame writes the outputs from a
    // snapshot at the stop.
    void (*stopped)(int status);

    // Puts the program's own globals back to their values at program start: called as the
    // frame begins the program and when the system's state is reset (Q7_tool_reset_globals).
    void (*reset_globals)();
};
