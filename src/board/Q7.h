// The Q7 hash board: the run routine (bring-up and upgrade campaign), the run-state reset,
// and the hash-board test.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "board/Q7_campaign.h"
#include "chip/TQ7251.h"

// Test status flags, shared between the board test's threads without a lock (relaxed loads
// and stores of single aligned words).
extern std::atomic<int32_t> time_counter;
extern std::atomic<bool> gBegin_read_temp;
extern std::atomic<bool> gQ7_init_done;
extern std::atomic<bool> gQ7_set_nonce_diff_done;
extern std::atomic<bool> gQ7_set_nonce_interval_done;
extern std::atomic<bool> gQ7_set_seed_done;

// The run routine: the bring-up, then the upgrade campaign of `request` (Q7_run_campaign):
// mode nonzero upgrades every chip, zero the one chip (channel, chip). After the campaign it
// prints one line for each targeted chip and returns how many of them were not upgraded, -1
// when detected_board found no board and the campaign had no chip to target, or -2 when the
// FPGA's init handshake did not finish within wait_seconds (the campaign did not start).
int single_Q7_board_test(const Q7_campaign_request& request);
// Bring-up up to the release of the detected board's resets, leaving that board powered: the
// control unit's part (LCD blanked, FPGA init, bounded by `init_wait_seconds` unless 0, and
// mode, every connector unpowered and every chain in reset, fan, run-state reset), then the
// board's (detection, baud, the detected connector powered and its two chains released). 0,
// or -1 when the unit's part failed.
int Q7_bring_up(uint32_t init_wait_seconds);
int Q7_bring_up_unit(uint32_t init_wait_seconds);
void Q7_bring_up_board();
// The board on connector `c` brought up again (the station, after its flash): every
// connector off and every chain in reset, the run-state reset and the detection, then `c`
// alone powered and its two chains released, as Q7_bring_up_board leaves a board, without
// its lines and the baud.
void Q7_bring_up_board_again(const Q7_connector& c);
void Q7_reset_global_varialbe();
// Puts the run routine's and the test's status flags, and the campaign's globals, back to
// their values at program start.
void Q7_reset_globals();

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
// channel}. Neither returns, unless gQ7_loops_stop is set: then each ends at its next turn
// (the bench station tests one board after another; the test program never sets it).
extern std::atomic<bool> gQ7_loops_stop;
void* Q7_receive_func(void* arg);
void* Q7_show_status_func(void* arg);
