// The hash-board test program's entry: start-up, board name, bring-up, then the test
// sequence beside the receive and status loops, and a summary.
#pragma once

// Exit status: 0 when every step succeeded, 2 when one failed or the board is not a Q7 one,
// 1 when the start-up failed, 64 for a bad option.
int q7_board_test_main(int argc, char* argv[]);
