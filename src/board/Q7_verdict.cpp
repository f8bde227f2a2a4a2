/*
 * Drives the board test from init to the timed temperature phase and turns the records it leaves
 * into a verdict per chip and one for the board. Q7_test_sequence advances the progress atomics;
 * Q7_board_snapshot combines them with the acknowledgement masks, temperature answers and nonce
 * counts, and can do so while the sequence is still under way. A chip fails on evidence only;
 * whatever is neither failed nor fully proven stays "not run". Q7_verdict_reset_globals has to run
 * before another sequence, since nothing else clears the finished, phase and abort flags.
 */
#include "board/Q7_verdict.h"

#include <cstdio>
#include <cstring>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "platform/platform.h"
#include "run/global.h"

// Indexed by command code; bit n stands for the chip at place n of the report order. 0x0B (1011)
// means that places 0, 1 and 3 acknowledged and the first chip of gUart2 did not. A mask counts
// only once the code's bit in gQ7_steps_closed is set.
std::atomic<uint8_t> gQ7_step_acks[TQ7251_COMMANDS] = {};
// One bit per command code, set with release order after the mask is stored, so a reader that
// acquires it sees the finished mask.
std::atomic<uint16_t> gQ7_steps_closed{0};
uint32_t gQ7_test_seconds = 10;
// While false, Q7_test_pause sleeps in one piece and an abort cannot shorten it.
bool gQ7_test_abandonable = false;

// The position here is also the index used by run_step, done_flag, kNames, the summary's columns
// and the low reason bits, so a reordering has to be made in all of them together.
constexpr std::array<Q7_step, Q7_STEPS> Q7_steps = {{
    {TQ7251_CMD_INIT, "init", "init", "init not acknowledged"},
    {TQ7251_CMD_NONCE_DIFF, "nonce_diff", "nonce diff", "nonce difficulty not acknowledged"},
    {TQ7251_CMD_NONCE_INTERVAL, "nonce_interval", "nonce interval",
     "nonce interval not acknowledged"},
    {TQ7251_CMD_SEED, "seed", "seed", "seed not acknowledged"},
}};

namespace {

// Indexed by the reason number minus Q7_STEPS: with four steps, reason 5 is entry 1.
constexpr const char* kOtherReasons[] = {
    "no board temperature answered",
    "no chip temperature answered",
    "no nonce returned",
};

// How far the sequence got: the step it is in (an index of Q7_steps, then kMessage for the
// message and the temperature phase), and whether it ended.
constexpr int32_t kNotStarted = -1;
// One past the last step, so in this phase read_chip finds no step under way and relies on the
// closed masks alone.
constexpr int32_t kMessage = Q7_STEPS;
std::atomic<int32_t> sequence_step{kNotStarted};
std::atomic<bool> sequence_finished{false};
// Set after the phase's pause even if an abort cut it short; the snapshot therefore checks the
// abort flag beside it.
std::atomic<bool> phase_ran{false};
// Until this is set, a missing temperature or nonce is not held against a chip.
std::atomic<bool> reading_over{false};
std::atomic<uint64_t> phase_started_ns{0};
std::atomic<bool> test_aborted{false};

// The index is published before the step runs, so that a snapshot taken meanwhile knows which live
// acknowledgement records to read. The result is 1 only when all four chips acknowledged.
int run_step(int index) {
    sequence_step.store(index, std::memory_order_relaxed);
    switch (index) {
        case 0:
            return Q7_init();
        case 1:
            return Q7_set_nonce_diff();
        case 2:
            return Q7_set_nonce_interval();
        default:
            return Q7_set_seed();
    }
}

std::atomic<bool>& done_flag(int index) {
    switch (index) {
        case 0:
            return gQ7_init_done;
        case 1:
            return gQ7_set_nonce_diff_done;
        case 2:
            return gQ7_set_nonce_interval_done;
        default:
            return gQ7_set_seed_done;
    }
}

// The four chips in the order of the verdict's places.
struct Place {
    uint8_t channel;
    uint8_t chip;
};
// Must stay in the same order as report_order in the test commands, because a place is the bit
// number in the acknowledgement masks.
std::array<Place, 4> places() {
    return {{{gUart1, 0}, {gUart1, 1}, {gUart2, 0}, {gUart2, 1}}};
}

// Fills one chip's verdict from scratch. A closed step is judged by its saved mask, because
// closing overwrites the live entries with 255; the live record serves only for the step under
// way, where anything but 0 is still open and not a failure.
void read_chip(int place, const Place& p, int32_t step_reached, bool phase_complete,
               bool reading_ended, Q7_chip_verdict* k) {
    *k = {};
    k->channel = p.channel;
    k->chip = p.chip;
    const uint16_t closed = gQ7_steps_closed.load(std::memory_order_acquire);
    bool any_failed = false;
    bool all_acknowledged = true;
    for (int i = 0; i < Q7_STEPS; ++i) {
        const uint8_t code = Q7_steps[static_cast<size_t>(i)].code;
        Q7_step_result result = Q7_STEP_NOT_RUN;
        if ((closed >> code & 1u) != 0) {
            const bool acked =
                (gQ7_step_acks[code].load(std::memory_order_relaxed) >> place & 1u) != 0;
            result = acked ? Q7_STEP_ACKNOWLEDGED : Q7_STEP_FAILED;
        } else if (i == step_reached && p.channel < TQ7251_CHANNELS && p.chip < TQ7251_CHIPS &&
                   TQ7251_ack_record[p.channel][p.chip][code].load(std::memory_order_relaxed) ==
                       0) {
            result = Q7_STEP_ACKNOWLEDGED;  // the step under way: acknowledged already
        }
        k->steps[i] = result;
        if (result == Q7_STEP_FAILED) {
            // Bits 0 to 3 name the failed steps; the reasons for missing answers follow from bit
            // Q7_STEPS on.
            k->reasons = static_cast<uint8_t>(k->reasons | 1u << i);
            any_failed = true;
        }
        all_acknowledged = all_acknowledged && result == Q7_STEP_ACKNOWLEDGED;
    }
    if (p.channel < TQ7251_CHANNELS && p.chip < TQ7251_CHIPS) {
        // Four entries per channel, two per chip, board before chip temperature, as the reply
        // parser stores them: channel 8, chip 1 gives 8 * 4 + 1 * 2 = 34 for the board and 35 for
        // the chip.
        const int entry = p.channel * 4 + p.chip * 2;
        k->board_answered = TQ7251_temperature_answers[entry].load(std::memory_order_relaxed) > 0;
        k->chip_answered =
            TQ7251_temperature_answers[entry + 1].load(std::memory_order_relaxed) > 0;
        k->board_temperature = TQ7251_temperature[entry].load(std::memory_order_relaxed);
        k->chip_temperature = TQ7251_temperature[entry + 1].load(std::memory_order_relaxed);
        k->nonces = TQ7251_nonces[p.channel][p.chip].load(std::memory_order_relaxed);
    }
    const bool answered = k->board_answered && k->chip_answered && k->nonces > 0;
    // Both conditions are needed: before them an answer may still come, and after an abort its
    // absence proves nothing.
    if (phase_complete && reading_ended) {
        const std::pair<bool, Q7_reason> answers[] = {
            {k->board_answered, Q7_REASON_NO_BOARD_TEMPERATURE},
            {k->chip_answered, Q7_REASON_NO_CHIP_TEMPERATURE},
            {k->nonces > 0, Q7_REASON_NO_NONCE},
        };
        for (const auto& [ok, reason] : answers) {
            if (!ok) {
                k->reasons = static_cast<uint8_t>(k->reasons | 1u << reason);
                any_failed = true;
            }
        }
    }
    // One failure outweighs everything else. A pass does not wait for the end of the reading,
    // since answers already in cannot be lost, whereas a failure for a missing answer does.
    k->verdict = any_failed                                             ? Q7_VERDICT_FAILED
                 : all_acknowledged && phase_complete && answered ? Q7_VERDICT_PASSED
                                                                        : Q7_VERDICT_NOT_RUN;
}

const char* summary_step_text(Q7_step_result result) {
    switch (result) {
        case Q7_STEP_ACKNOWLEDGED:
            return "ok";
        case Q7_STEP_FAILED:
            return "failed";
        default:
            return "not run";
    }
}

// A temperature as the summary shows it: the last answer, or "none" for a chip that never
// answered (0 is a valid temperature).
const char* temperature_text(bool answered, int32_t value, char (&text)[16]) {
    if (!answered) {
        return "none";
    }
    // The longest value, -2147483648, takes 12 bytes with its terminator. The text lives in the
    // caller's buffer, so each temperature in one printf needs its own.
    snprintf(text, sizeof text, "%d", value);
    return text;
}

}  // namespace

const char* Q7_reason_text(int reason) {
    if (reason >= 0 && reason < Q7_STEPS) {
        return Q7_steps[static_cast<size_t>(reason)].reason;
    }
    if (reason >= Q7_STEPS && reason < Q7_REASONS) {
        return kOtherReasons[reason - Q7_STEPS];
    }
    // An empty string rather than null, so the result can go straight to a %s.
    return "";
}

const char* Q7_step_result_text(Q7_step_result result) {
    switch (result) {
        case Q7_STEP_ACKNOWLEDGED:
            return "acknowledged";
        case Q7_STEP_FAILED:
            return "failed";
        default:
            return "not run";
    }
}

const char* Q7_verdict_text(Q7_verdict verdict) {
    switch (verdict) {
        case Q7_VERDICT_PASSED:
            return "passed";
        case Q7_VERDICT_FAILED:
            return "failed";
        default:
            return "not run";
    }
}

// Stops at the first step that does not return 1; an aborted step returns 0 and ends the sequence
// the same way, without a done flag.
void* Q7_test_sequence(void*) {
    bool ok = true;
    for (int i = 0; ok && i < Q7_STEPS; ++i) {
        ok = run_step(i) == 1;
        if (ok) {
            done_flag(i).store(true, std::memory_order_relaxed);
        }
    }
    if (ok) {
        sequence_step.store(kMessage, std::memory_order_relaxed);
        // Sent without waiting for acknowledgements, and no verdict depends on them.
        Q7_set_message();
        phase_started_ns.store(plat_monotonic_ns(), std::memory_order_relaxed);
        gBegin_read_temp.store(true, std::memory_order_relaxed);
        Q7_test_pause(gQ7_test_seconds);
        gBegin_read_temp.store(false, std::memory_order_relaxed);
        // Release order pairs with the acquire in Q7_board_snapshot.
        phase_ran.store(true, std::memory_order_release);
    }
    // Reached on failure and abort too, so a caller polling for the end does not hang on a failed
    // step.
    sequence_finished.store(true, std::memory_order_release);
    return nullptr;
}

void Q7_test_pause(uint32_t seconds) {
    if (!gQ7_test_abandonable) {
        plat_sleep(seconds);
        return;
    }
    // In slices, so that an abandoned test (a board pulled out) ends soon.
    constexpr uint32_t kSliceUs = 100 * 1000;
    constexpr uint32_t kSlicesPerSecond = 10;
    // Ten seconds make 100 slices, and an abort is noticed after about one of them. The 64-bit
    // product keeps a very large number of seconds from wrapping.
    for (uint64_t n = 0; n < uint64_t{seconds} * kSlicesPerSecond && !Q7_test_aborted(); ++n) {
        plat_usleep(kSliceUs);
    }
}

// Only raises a flag, which the waiting loops and pauses poll; it stays up until the globals are
// reset.
void Q7_abort_test() {
    test_aborted.store(true, std::memory_order_relaxed);
}

bool Q7_test_aborted() {
    return test_aborted.load(std::memory_order_relaxed);
}

bool Q7_test_sequence_finished() {
    return sequence_finished.load(std::memory_order_acquire);
}

const char* Q7_test_step_name() {
    // Checked first because sequence_step keeps the last step reached after the sequence ends.
    if (sequence_finished.load(std::memory_order_acquire)) {
        return "done";
    }
    const int32_t step = sequence_step.load(std::memory_order_relaxed);
    if (step == kMessage) {
        return gBegin_read_temp.load(std::memory_order_relaxed) ? "temperature phase" : "message";
    }
    constexpr const char* kNames[] = {"init", "nonce difficulty", "nonce interval", "seed"};
    // A sequence that has not started (-1) is shown as "init".
    return step >= 0 && step < Q7_STEPS ? kNames[step] : "init";
}

// From here on a chip without a temperature or nonce fails, provided the phase ran to its end
// without an abort.
void Q7_test_reading_over() {
    reading_over.store(true, std::memory_order_release);
}

// Monotonic time, or 0 as long as the phase has not begun.
uint64_t Q7_test_phase_started_ns() {
    return phase_started_ns.load(std::memory_order_relaxed);
}

void Q7_board_snapshot(Q7_board_verdict* v) {
    *v = {};
    v->board = Q7_connector_of_port(gWhich_port);
    // A test abandoned before this reading (its board pulled out) did not run its phase to its
    // end, whether the abandon cut the phase short or came after its seconds were over: no
    // chip passes on it.
    v->phase_ran = phase_ran.load(std::memory_order_acquire) && !Q7_test_aborted();
    v->nonce_total = total_tm.load(std::memory_order_relaxed);
    v->verdict = Q7_VERDICT_NOT_RUN;
    // Without a known connector there are no chips to read: the verdict stays "not run" and only
    // the nonce total is filled in.
    if (v->board == nullptr) {
        return;
    }
    const int32_t step = sequence_step.load(std::memory_order_relaxed);
    bool all_passed = true;
    bool any_failed = false;
    const auto order = places();
    for (int place = 0; place < 4; ++place) {
        Q7_chip_verdict& k = v->chips[place];
        read_chip(place, order[static_cast<size_t>(place)], step, v->phase_ran,
                  reading_over.load(std::memory_order_acquire), &k);
        all_passed = all_passed && k.verdict == Q7_VERDICT_PASSED;
        any_failed = any_failed || k.verdict == Q7_VERDICT_FAILED;
    }
    // A single failed chip fails the board, even if others have not run; a pass needs all four.
    v->verdict = any_failed ? Q7_VERDICT_FAILED
                 : all_passed ? Q7_VERDICT_PASSED
                              : Q7_VERDICT_NOT_RUN;
}

bool Q7_board_test_passed(const Q7_board_verdict& v, bool stopped, bool reached) {
    return reached && !stopped && v.verdict == Q7_VERDICT_PASSED;
}

// Prints a line for each chip first, then the reasons of the failed ones, then the total and the
// result.
void Q7_print_board_summary(const Q7_board_verdict& v, const char* name) {
    if (v.board != nullptr) {
        for (const Q7_chip_verdict& k : v.chips) {
            char board[16];
            char chip[16];
            printf(
                "\n--- %s: UART%d ASIC%d board temperature %s, chip temperature %s, init %s, "
                "nonce diff %s, nonce interval %s, seed %s, nonces %d\n",
                name, k.channel, k.chip,
                temperature_text(k.board_answered, k.board_temperature, board),
                temperature_text(k.chip_answered, k.chip_temperature, chip),
                summary_step_text(k.steps[0]), summary_step_text(k.steps[1]),
                summary_step_text(k.steps[2]), summary_step_text(k.steps[3]), k.nonces);
        }
        for (const Q7_chip_verdict& k : v.chips) {
            if (k.verdict != Q7_VERDICT_FAILED) {
                continue;
            }
            char why[256] = "";
            size_t used = 0;
            for (int r = 0; r < Q7_REASONS; ++r) {
                if ((k.reasons >> r & 1u) != 0 && used < sizeof why) {
                    const int n = snprintf(why + used, sizeof why - used, "%s%s",
                                           used == 0 ? "" : ", ", Q7_reason_text(r));
                    // snprintf returns the length it wanted, not what fitted: 250 used plus 20
                    // wanted gives 270, and the check against 256 then ends the appending with the
                    // text cut but terminated.
                    used += n > 0 ? static_cast<size_t>(n) : 0;
                }
            }
            printf("\n!!! %s: UART%d ASIC%d failed: %s\n", name, k.channel, k.chip, why);
        }
    }
    printf("\n--- %s: nonce total %d\n", name, v.nonce_total);
    // Two outcomes only: a board that is "not run" is printed as failed.
    printf(v.verdict == Q7_VERDICT_PASSED ? "\n--- %s: board test passed\n\n"
                                          : "\n!!! %s: board test failed\n\n",
           name);
}

// Meant for when no sequence is running, as a live one would write its progress over the cleared
// values. Acknowledgement records, temperature answers, nonce counts and the done flags are not
// touched here.
void Q7_verdict_reset_globals() {
    for (auto& acks : gQ7_step_acks) {
        acks.store(0, std::memory_order_relaxed);
    }
    gQ7_steps_closed.store(0, std::memory_order_relaxed);
    gQ7_test_seconds = 10;
    gQ7_test_abandonable = false;
    sequence_step.store(kNotStarted, std::memory_order_relaxed);
    sequence_finished.store(false, std::memory_order_relaxed);
    phase_ran.store(false, std::memory_order_relaxed);
    reading_over.store(false, std::memory_order_relaxed);
    phase_started_ns.store(0, std::memory_order_relaxed);
    test_aborted.store(false, std::memory_order_relaxed);
}
