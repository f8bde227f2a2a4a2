// The judgement of one firmware-block exchange from what the unit logged of it.
#pragma once

#include <cstdint>
#include <optional>

#include "input.h"
#include "replies.h"
#include "unit.h"

namespace fuzz {

struct BlockExchange {
    uint8_t channel;
    uint8_t chip;
    uint8_t command;       // 6 a full block, 7 the last one
    const Event* begin;    // the events after the frame went out
    const Event* end;      // up to the next frame, or the end of the run
    size_t other_blocks;   // heap blocks held throughout (the image)
    uint64_t count_reads;  // receive-count reads made during the exchange
    bool ended;            // the exchange returned (it was not stopped)
};

// Checks the exchange's events and returns the outcome it must have: the result, and whether
// its status reached the record; nullopt when nothing in it may end the exchange (the last
// block waits without end for an answer with a header). Every answer but the last must be
// without a header, read whole as the receive count last gave it into a buffer of exactly
// its size, released before the next poll; bytes found waiting are read before the exchange
// returns; a refused buffer ends the exchange with -101; a full block gives up with -128 only
// after more than 99 polls, and after exactly 10000 when nothing came.
std::optional<BlockVerdict> expected_block_outcome(const BlockExchange& x);

}  // namespace fuzz
