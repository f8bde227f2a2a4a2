// The upgrade campaign and its one owner: what the program asked for, the plan (which chips,
// in which order), the passes over them, and each chip's outcome. The closing lines, the
// progress line, the result file and the exit status all read the outcome from here; none of
// them plans again.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "board/Q7_plug.h"
#include "chip/TQ7251.h"

// What a program asks of the upgrade campaign, handed to it as one value.
struct Q7_campaign_request {
    uint8_t mode = 1;  // nonzero: every chip (or those of the detected board); zero: one chip
    int channel = 0;   // the one-chip target, as asked (its low 8 bits count)
    int chip = 0;
    // The bound in seconds of each chip's init wait and last block's answer wait (0: endless).
    uint32_t wait_seconds = 0;
    // Every chip: whether the upgrades of a pass run side by side, each on a thread of its
    // own, and whether only the chips of the board the bring-up detected are targeted.
    bool parallel = false;
    bool detected_board = false;
    // What the campaign writes to power its connectors and to release their chains: 7 (J2, J3
    // and J4) and 0 (every chain), unless a program narrows them to one board (the station).
    int power = 7;
    int release = 0;
    // Whether the campaign may be abandoned by a power block (Q7_power_block: the station's
    // board pulled out): its pauses then end early and the chips not started are left not
    // reached.
    bool abandonable = false;

    bool operator==(const Q7_campaign_request&) const = default;
};

struct Q7_target {
    uint8_t channel;
    uint8_t chip;
};
constexpr uint32_t Q7_CAMPAIGN_CHIPS = 12;

// The campaign's channel order: the two channels of J2, of J3, then of J4.
inline constexpr std::array<uint8_t, 6> Q7_campaign_channels = {
    Q7_connectors[0].uart1, Q7_connectors[0].uart2, Q7_connectors[1].uart1,
    Q7_connectors[1].uart2, Q7_connectors[2].uart1, Q7_connectors[2].uart2};

// Where the plan stands. A campaign of one chip, or of all twelve, is planned as soon as the
// run routine starts; one of the detected board only, right after the detection.
enum Q7_plan_state : int32_t {
    Q7_PLAN_NONE = 0,      // not planned yet
    Q7_PLAN_TARGETS = 1,   // planned: the targets are known
    Q7_PLAN_NO_BOARD = 2,  // the detected board only, and no board was detected: no target
};

// The targets of the campaign asked for, in its order, into `targets`; returns their count.
// With detected_board, the all-chips mode targets only the chips on gUart1 and gUart2 (none
// when no board was detected).
uint32_t Q7_campaign_targets(const Q7_campaign_request& request,
                             Q7_target (&targets)[Q7_CAMPAIGN_CHIPS]);

// What became of one chip's upgrade: the one list of outcomes that the closing lines, the
// result file, the progress line and the station's panel all read. Decided once, from one
// reading of the chip's record (Q7_chip_outcome::kind).
enum Q7_upgrade_kind : uint8_t {
    Q7_UPGRADE_UPGRADED,          // its upgrade returned 0 and every block was acknowledged
    Q7_UPGRADE_NOT_REACHED,       // the campaign did not get to it
    Q7_UPGRADE_STOPPED,           // read while its upgrade was under way (a stop signal)
    Q7_UPGRADE_TIMED_OUT,         // its init, or its last block, got no answer within --wait
    Q7_UPGRADE_ABANDONED,         // its board was pulled out during its upgrade
    Q7_UPGRADE_NO_IMAGE,          // the image could not be read
    Q7_UPGRADE_NO_MEMORY,         // no memory for the image
    Q7_UPGRADE_REFUSED,           // another failure of its upgrade (TQ7251_result_name)
    Q7_UPGRADE_EMPTY_IMAGE,       // its upgrade returned 0, but the image is empty
    Q7_UPGRADE_NOT_ACKNOWLEDGED,  // its upgrade returned 0, but a block was not acknowledged
};
// The outcome in a few words, for the station's panel (at most 16 characters).
const char* Q7_upgrade_short_text(Q7_upgrade_kind kind);

// One chip of the campaign as one reading of its record.
struct Q7_chip_outcome {
    uint8_t channel;
    uint8_t chip;
    const Q7_connector* connector;  // null for a channel of no connector
    int32_t phase;                  // TQ7251_UPGRADE_*
    int32_t result;                 // once DONE
    uint32_t blocks;
    uint32_t blocks_sent;
    uint32_t blocks_acked;
    double seconds;  // from its start to its end (or to the reading, while under way)
    Q7_upgrade_kind kind;
    bool upgraded;            // kind == Q7_UPGRADE_UPGRADED
    const char* result_name;  // "not reached", "stopped during its upgrade", or the result's
    char why[64];             // empty when upgraded
};

// The campaign as one reading: what was asked, the plan, and every target's outcome.
struct Q7_campaign_outcome {
    uint8_t mode;  // nonzero: all chips
    int channel;   // the one-chip target, as asked
    int chip;
    uint32_t wait_seconds;
    bool parallel;
    bool detected_board;
    Q7_plan_state plan;
    const Q7_connector* board;  // the board the bring-up detected (null: none, or not yet)
    bool started;               // the campaign (after the bring-up) began
    bool finished;              // the campaign returned: every outcome is final
    uint32_t count;             // targets, in campaign order
    Q7_chip_outcome chips[Q7_CAMPAIGN_CHIPS];
    uint32_t upgraded;  // of them
};

// The campaign's outcome: the final one, kept when the campaign ended after all its upgrades
// had returned, or, while it runs (a stop signal), a reading of the records now, each through
// its atomics. Safe from any thread.
void Q7_campaign_snapshot(Q7_campaign_outcome* outcome);

// The upgrade campaign planned last, after the bring-up (every connector unpowered, every
// reset asserted): plans it when the detection has not, powers and releases the board,
// upgrades its targets, keeps the final outcome and prints one line for each target. Returns
// that outcome.
const Q7_campaign_outcome& Q7_run_campaign();
// Takes the request and plans the campaign of one chip or all twelve, putting the records of
// its targets back to "not reached"; the campaign of the detected board only is planned at
// the detection. A program plans as it starts, before it takes the stop signals, so that
// every end of the run finds the plan; the same request planned again before the campaign
// has started changes nothing.
void Q7_plan_campaign(const Q7_campaign_request& request);
// The connector detection has run (gWhich_port): the board is kept for the outcome, and a
// campaign of the detected board is planned in the same step.
void Q7_campaign_board_detected();

// Puts the campaign's globals back to their values at program start.
void Q7_campaign_reset_globals();
