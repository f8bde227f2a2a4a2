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

// Options of the upgrade campaign, set by the program before the run routine: the bound in
// seconds of each chip's init wait and last block's answer wait (0: endless), whether the
// upgrades of a pass run side by side, each on a thread of its own, and whether the all-chips
// campaign targets only the chips of the board the bring-up detected.
extern uint32_t gQ7_wait_seconds;
extern bool gQ7_parallel;
extern bool gQ7_detected_board;
// What the campaign writes to power its connectors and to release their chains: 7 (J2, J3 and
// J4) and 0 (every chain), unless a program narrows them to one board (the bench station).
extern int gQ7_campaign_power;
extern int gQ7_campaign_release;
// Whether the campaign may be abandoned by a power block (Q7_power_block: the station's board
// pulled out): its pauses then end early and the chips not started are left not reached.
extern bool gQ7_campaign_abandonable;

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

// The targets of a campaign of that mode, in its order, into `targets`; returns their count.
// With gQ7_detected_board, the all-chips mode targets only the chips on gUart1 and gUart2
// (none when no board was detected).
uint32_t Q7_campaign_targets(uint8_t mode, int channel, int chip,
                             Q7_target (&targets)[Q7_CAMPAIGN_CHIPS]);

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
    bool upgraded;
    char why[64];  // empty when upgraded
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

// The upgrade campaign after the bring-up (every connector unpowered, every reset asserted):
// plans it when the bring-up has not, powers and releases the board, upgrades its targets,
// keeps the final outcome and prints one line for each target. Returns that outcome.
const Q7_campaign_outcome& Q7_run_campaign(uint8_t mode, int channel, int chip);
// Plans the campaign of one chip or all twelve and puts the records of its targets back to
// "not reached"; the campaign of the detected board only is planned at the detection. The
// program plans as it starts, so that every end of the run finds the plan; the run routine
// plans again only what is not planned yet.
void Q7_plan_campaign(uint8_t mode, int channel, int chip);
// The connector detection has run (gWhich_port): the board is kept for the outcome, and a
// campaign of the detected board is planned in the same step.
void Q7_campaign_board_detected();

// Puts the campaign's globals back to their values at program start.
void Q7_campaign_reset_globals();
