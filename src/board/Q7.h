// The Q7 hash board: the run routine (bring-up and upgrade campaign), the run-state reset,
// and the hash-board test.
#pragma once

#include <atomic>
#include <cstdint>

// Test status flags, shared between the board test's threads without a lock (relaxed loads
// and stores of single aligned words).
extern std::atomic<int32_t> time_counter;
extern std::atomic<bool> gBegin_read_temp;
extern std::atomic<bool> gQ7_init_done;
extern std::atomic<bool> gQ7_set_nonce_diff_done;
extern std::atomic<bool> gQ7_set_nonce_interval_done;
extern std::atomic<bool> gQ7_set_seed_done;

constexpr int POWER_ALL_OFF = 0;
constexpr int POWER_ALL_ON = 7;
constexpr int RESET_ALL_ASSERTED = 0xFFFF;
constexpr int RESET_ALL_RELEASED = 0;

// The run routine: the bring-up, then the upgrade campaign. mode nonzero upgrades every chip,
// zero the one chip (channel, chip). After the campaign it prints one line for each targeted
// chip and returns how many of them were not upgraded with every block acknowledged.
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
