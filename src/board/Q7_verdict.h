// The board test's sequence and its one verdict: which steps ran, what each chip of the board
// answered, and whether it passed, failed or was not run. The summary, the LEDs, the exit
// status and the result file all come from one snapshot taken here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "board/Q7_plug.h"

// The four steps that wait for every chip's acknowledgement, in the sequence's order.
constexpr int Q7_STEPS = 4;
struct Q7_step {
    uint8_t code;        // the command code, index of gQ7_step_acks
    const char* key;     // its name in the result file
    const char* name;    // its name in the summary
    const char* reason;  // why a chip that did not acknowledge it failed
};
extern const std::array<Q7_step, Q7_STEPS> Q7_steps;

// For each command code, which of the four chips acknowledged the last waiting operation of
// that code before it closed its entries: bit i for the chip at place i of
// (gUart1, 0), (gUart1, 1), (gUart2, 0), (gUart2, 1); and the codes whose operation closed,
// bit code, stored after the mask with release order. Written by the sequence's thread.
extern std::atomic<uint8_t> gQ7_step_acks[16];
extern std::atomic<uint16_t> gQ7_steps_closed;

// Why a chip failed: one list, in this order, for every reader.
enum Q7_reason : uint8_t {
    Q7_REASON_INIT,  // the steps' reasons, at their index of Q7_steps
    Q7_REASON_NONCE_DIFF,
    Q7_REASON_NONCE_INTERVAL,
    Q7_REASON_SEED,
    Q7_REASON_NO_BOARD_TEMPERATURE,
    Q7_REASON_NO_CHIP_TEMPERATURE,
    Q7_REASON_NO_NONCE,
    Q7_REASONS
};
const char* Q7_reason_text(int reason);

enum Q7_step_result : uint8_t { Q7_STEP_NOT_RUN, Q7_STEP_ACKNOWLEDGED, Q7_STEP_FAILED };
enum Q7_verdict : uint8_t { Q7_VERDICT_NOT_RUN, Q7_VERDICT_PASSED, Q7_VERDICT_FAILED };
// "acknowledged", "failed", "not run"; "passed", "failed", "not run".
const char* Q7_step_result_text(Q7_step_result result);
const char* Q7_verdict_text(Q7_verdict verdict);

// One chip of the board, at place 0 to 3 of (gUart1, 0), (gUart1, 1), (gUart2, 0), (gUart2, 1).
// It fails only for a step that ran and that it did not acknowledge, or for an answer it did
// not give during a temperature phase that ran to its end; it passes when it acknowledged
// every step and gave every answer; otherwise (an earlier step failed on another chip, the
// test was stopped) it was not run.
struct Q7_chip_verdict {
    uint8_t channel;
    uint8_t chip;
    Q7_step_result steps[Q7_STEPS];
    bool board_answered, chip_answered;           // temperatures answered
    int32_t board_temperature, chip_temperature;  // the last answers
    int32_t nonces;
    uint8_t reasons;  // bit Q7_REASON_*
    Q7_verdict verdict;
};

struct Q7_board_verdict {
    const Q7_connector* board;  // the detected board, null when none was
    bool phase_ran;             // the temperature phase ran to its end
    Q7_chip_verdict chips[4];
    Q7_verdict verdict;  // passed: all four passed; failed: one failed
    int32_t nonce_total;
};

// The length of the temperature phase in seconds, set by the program before the sequence;
// and whether the test may be abandoned (Q7_abort_test, the station's board pulled out): its
// temperature phase then ends within a second of it.
extern uint32_t gQ7_test_seconds;
extern bool gQ7_test_abandonable;

// The sequence's thread: init, nonce difficulty, nonce interval and seed, each waiting for
// every chip's acknowledgement (a step that fails ends the sequence), then the message and
// gQ7_test_seconds of temperature phase. Returns when the sequence has ended.
void* Q7_test_sequence(void* arg);
// Ends the sequence early (a board pulled out): the step under way fails at its next check
// and no step follows. The test program never calls it.
void Q7_abort_test();
bool Q7_test_aborted();
// A pause of the test of `seconds`; an abandonable test's ends within 0.1 s of its abort.
void Q7_test_pause(uint32_t seconds);
// Whether the sequence has ended; the step under way, as the progress line names it ("init",
// "nonce difficulty", ... "temperature phase", "done"); and when the temperature phase began.
bool Q7_test_sequence_finished();
// The program has seen the sequence end (at its next tick) and ends the reading there: the
// answers read until then are the test's. Before it, at a stop, a chip still without an
// answer after the phase is not yet failed, only not run.
void Q7_test_reading_over();
const char* Q7_test_step_name();
uint64_t Q7_test_phase_started_ns();

// The verdict as the records stand now, each read once through its atomics: taken once when
// the test ends (after the sequence's thread was joined) or is stopped.
void Q7_board_snapshot(Q7_board_verdict* verdict);

// Whether the board test's run passed: it got to the chips (`reached`), was not stopped, and
// the board passed. The result file's "passed" and the exit status 0 mean this.
bool Q7_board_test_passed(const Q7_board_verdict& verdict, bool stopped, bool reached);

// The summary of a verdict on standard output: a line for each chip, a line naming why each
// failing chip failed, the nonce total and the board's verdict; `name` is the program's.
void Q7_print_board_summary(const Q7_board_verdict& verdict, const char* name);

// Puts the sequence's and the verdict's globals back to their values at program start.
void Q7_verdict_reset_globals();
