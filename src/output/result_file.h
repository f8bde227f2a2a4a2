// The result file of a run (--result=FILE): one JSON document, written when the run ends
// however it ends, for scripts and fleet tools. Its keys are described in docs/result-file.md.
#pragma once

#include <cstdint>
#include <string>

#include "board/Q7_verdict.h"
#include "util/sha256.h"

// A UTC time in seconds since 1970 as the files write it: ISO 8601 with a Z, to the second.
std::string Q7_utc_text(int64_t seconds);

// What every program says of every run.
struct Q7_result_run {
    const char* program;  // "q7-upgrade", "q7-board-test", "q7-station"
    int argc;
    char** argv;
    int64_t started_utc;  // plat_utc_seconds at the start
    int exit_status;
    const char* exit_meaning;
    bool interrupted;  // by SIGINT or SIGTERM
    bool powered_off;  // the program left every connector off and every chain in reset
};

// The firmware image as the upgrade found it at its start.
struct Q7_result_image {
    const char* path;
    bool read;  // false: size and digest unknown
    int64_t size;
    char sha256[SHA256_HEX_BYTES];
};

// Where a run's document goes: the result file (--result) and the metrics file (--metrics),
// each written from the one document, and the unit's inventory (--inventory) updated from it
// with the inventory's metrics file beside the metrics file; null for a file not asked for.
struct Q7_outputs {
    const char* result_path;
    const char* metrics_path;
    const char* inventory_path = nullptr;
    const char* inventory_metrics_path = nullptr;
};

struct Q7_campaign_outcome;
struct Q7_board_verdict;
struct Q7_chip_outcome;
struct Q7_chip_verdict;
struct Q7_connector;

// The document of a run alone, with no verdict of a program's own (the station as it ends by
// itself: its verdicts are per board, in its log). 0, or -1 when a file could not be written.
int Q7_write_run_result(const Q7_outputs& outputs, const Q7_result_run& run);

// The upgrade's document: the run, the campaign's outcome (what was asked, the plan, each
// target's record) and the image. 0, or -1 when a file could not be written.
int Q7_write_upgrade_result(const Q7_outputs& outputs, const Q7_result_run& run,
                            const Q7_campaign_outcome& outcome, const Q7_result_image& image);

// The board test's document: the run, the temperature phase's length and the board's
// verdict; `why` is the reason the test did not get to the chips (null when it did). 0, or -1.
int Q7_write_board_test_result(const Q7_outputs& outputs, const Q7_result_run& run,
                               const Q7_board_verdict& verdict, long seconds, const char* why);

// One board of the bench station, as its log line says it: the board's place and word, each
// chip's upgrade outcome (with --upgrade) and test verdict, and the station's verdict on it.
struct Q7_station_chip {
    uint8_t channel;
    uint8_t chip;
    const Q7_chip_outcome* upgrade;  // null without --upgrade
    const Q7_chip_verdict* test;     // null when the test did not start
    Q7_verdict verdict;              // the station's: flash and test together
    bool passed;                     // verdict is passed
};
struct Q7_station_board {
    const char* session;
    uint32_t sequence;  // the board's number in the session, from 1
    int64_t started_utc;
    int64_t ended_utc;
    const Q7_connector* connector;
    uint32_t id_word;
    const Q7_result_image* image;  // null without --upgrade
    uint32_t seconds;              // the temperature phase's length
    Q7_station_chip chips[4];
    bool passed;
    bool interrupted;  // stopped by SIGINT or SIGTERM
    bool removed;      // pulled out during its flash or test
    bool powered_off;  // every connector off, every chain in reset, as the line is written
    const char* why;   // why it failed, in a few words; null when it passed
};

// Appends the board's line (one JSON object) to the station's log, synced to the disk before
// it returns, then updates the inventory and writes the metrics files of `outputs` from the
// same line (its result path is not used). 0, or -1 after a "!!! " line when the log could
// not be written.
int Q7_append_station_log(const char* path, const Q7_outputs& outputs,
                          const Q7_station_board& board);
