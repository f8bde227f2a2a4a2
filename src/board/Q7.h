// The Q7 hash board: the run routine (bring-up and upgrade campaign), the run-state reset,
// and the hash-board test.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "chip/TQ7251.h"

// Test status flags, shared between the board test's threads without a lock (relaxed loads
// and stores of single aligned words).
extern std::atomic<int32_t> time_counter;
extern std::atomic<bool> gBegin_read_temp;
extern std::atomic<bool> gQ7_init_done;
extern std::atomic<bool> gQ7_set_nonce_diff_done;
extern std::atomic<bool> gQ7_set_nonce_interval_done;
extern std::atomic<bool> gQ7_set_seed_done;

// Options of the upgrade campaign, set by the program before the run routine: the bound in
// seconds of each chip's init wait and last block's answer wait (0: endless), whether the
// upgrades of a pass run side by side, each on a thread of its own, and whether the all-chips
// campaign targets only the chips of the board the bring-up detected.
extern uint32_t gQ7_wait_seconds;
extern bool gQ7_parallel;
extern bool gQ7_detected_board;

// The chips a campaign targets, in its order: gQ7_target_count of them (0 before the run
// routine planned its campaign; stored with release order once the array is filled).
struct Q7_target {
    uint8_t channel;
    uint8_t chip;
};
constexpr uint32_t Q7_CAMPAIGN_CHIPS = 12;
extern Q7_target gQ7_targets[Q7_CAMPAIGN_CHIPS];
extern std::atomic<uint32_t> gQ7_target_count;
// Whether the run routine has planned its campaign (set with release order after the target
// list). With gQ7_detected_board it plans after the detection, and the list may be empty.
extern std::atomic<bool> gQ7_campaign_planned;

// The targets of a campaign of that mode, in its order, into `targets`; returns their count.
// With gQ7_detected_board, the all-chips mode targets only the chips on gUart1 and gUart2
// (none when no board was detected).
uint32_t Q7_campaign_targets(uint8_t mode, int channel, int chip,
                             Q7_target (&targets)[Q7_CAMPAIGN_CHIPS]);

// Whether a chip's upgrade (its record, TQ7251_upgrade_record_of) upgraded it: the upgrade
// returned 0 and the chip acknowledged every block of an image that is not empty.
bool Q7_chip_upgraded(const TQ7251_upgrade_record& record);
// Why it did not, as a short text: "not reached", "the image is empty", "2 blocks not
// acknowledged", the result's name...; empty when it was upgraded.
void Q7_upgrade_why(const TQ7251_upgrade_record& record, char* text, size_t size);

// The run routine: the bring-up, then the upgrade campaign. mode nonzero upgrades every chip,
// zero the one chip (channel, chip). After the campaign it prints one line for each targeted
// chip and returns how many of them were not upgraded (Q7_chip_upgraded), or -1 when
// gQ7_detected_board found no board and the campaign had no chip to target.
int single_Q7_board_test(uint8_t mode, int channel, int chip);
// Bring-up up to the release of the detected board's resets, leaving that board powered.
void Q7_bring_up();
void Q7_reset_global_varialbe();

// Work buffer of the reply stream parser: the most bytes one call takes.
constexpr uint32_t Q7_RETURN_DATA_MAX = 3072;

// Splits a block of bytes received on `channel` (below 16) into TQ7251 replies and acts on
// each: acknowledgements and temperatures go to the records, nonce replies are reported;
// damaged, foreign and unsupported frames are reported and skipped. Returns the bytes from
// where the scan stopped to the end of the block, 0 when it consumed all. A block of more
// than Q7_RETURN_DATA_MAX bytes, or a channel outside the records, is refused whole.
uint32_t check_Q7_return_data(uint8_t channel, const uint8_t* bytes, uint32_t length);

// ---- Board test ----------------------------------------------------------------------

// Test patterns sent as the data of their commands.
extern const std::array<uint8_t, 16> Q7_nonce_interval;
extern const std::array<uint8_t, 32> Q7_seed;
extern const std::array<uint8_t, 137> Q7_message;

// For each command code, which of the four chips acknowledged the last waiting operation of
// that code before it closed its entries: bit i for the chip at place i of
// (gUart1, 0), (gUart1, 1), (gUart2, 0), (gUart2, 1).
extern uint8_t gQ7_step_acks[16];

// What the board test found of one chip of the board, at place 0 to 3 of the order
// (gUart1, 0), (gUart1, 1), (gUart2, 0), (gUart2, 1). It passes when it acknowledged every
// step, answered at least one board-temperature and one chip-temperature request and
// returned at least one nonce (status requests go out only in the temperature phase).
struct Q7_chip_check {
    uint8_t channel;
    uint8_t chip;
    bool init, nonce_diff, nonce_interval, seed;  // steps acknowledged
    bool board_answered, chip_answered;           // temperatures answered
    int32_t board_temperature, chip_temperature;  // the last answers
    int32_t nonces;
    bool passed;
};
Q7_chip_check Q7_check_chip(int place);

// Board operations on the four chips of the detected board. The waiting ones return 1 when
// every chip acknowledged within 31 checks a second apart, 0 otherwise.
int Q7_init();
int Q7_set_nonce_diff();
int Q7_set_nonce_interval();
int Q7_set_seed();
void Q7_set_message();
void Q7_check_status();
void Q7_get_board_temperature();
void Q7_get_asic_temperature();
// The one-shot sequence to chips 0 and 1 of gUart2; needs a detected board.
void Q7_hashboard_test();

// Thread bodies of the board test; the argument points to {port, first channel, second
// channel}. Neither returns.
void* Q7_receive_func(void* arg);
void* Q7_show_status_func(void* arg);
