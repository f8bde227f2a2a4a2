// The power guard: every write of the power-enable and chain-reset registers that powers a
// connector or releases a chain. Below the run routine (Q7), the campaign (Q7_campaign) and
// the test's programs, which all power the boards through it.
#pragma once

#include <cstdint>

// Writes of the power-enable and chain-reset registers that power a connector or release a
// chain. After Q7_power_block (every connector unpowered, every chain in reset: a board was
// pulled out) they write only power-offs and resets, until Q7_power_unblock; the block and
// the writes are taken under one lock, so that no power-up can slip in after it. The block
// also abandons the upgrade under way (gTQ7251_abandon).
void Q7_power_write(int value);
void Q7_reset_write(int value);
void Q7_power_block();
// The safe state a program leaves the unit in as it ends otherwise than by its own normal
// end: every connector unpowered and every chain in reset, blocked as Q7_power_block does.
// True when the unit is so; false when the register window
// is not open, so that nothing was or could be written.
bool Q7_power_end_safe();
void Q7_power_unblock();
// With a nonzero `word` (the station's board under work), every power-up first reads the
// identification word over about 100 ms, then once more under the guard's lock, and is made
// only when it read `word` every time; otherwise the power is blocked as by Q7_power_block.
// 0 turns the check off.
void Q7_power_require_board(uint32_t word);
bool Q7_power_is_blocked();
// Whether the board of `word` is fully in: its word read on every read over about 100 ms, 15 ms
// apart, which a board going in or out (its contacts bounce for 0.2 s) never gives. Otherwise
// false, with the first other word read in *seen when given.
bool Q7_board_reads_throughout(uint32_t word, uint32_t* seen = nullptr);
// The chain-reset value that releases the two channels of a board (the others held); a
// channel above 15 owns no reset line and clears nothing.
int Q7_release_value(uint8_t uart1, uint8_t uart2);

// Puts the guard back to its state at program start (not blocked).
void Q7_power_reset_globals();
