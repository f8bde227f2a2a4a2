// Reset pulse of every chain.
#pragma once

void reset_hash_board();
