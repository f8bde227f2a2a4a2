// What the targets on the chip's answers share: the start of an input (channel, chip,
// failing allocations), the answers that arrive, the run that may be stopped, and the checks
// of what a finished run leaves behind.
#pragma once

#include <cstdint>
#include <map>

#include "input.h"
#include "unit.h"

namespace fuzz {

struct ChipSetup {
    uint8_t channel;
    uint8_t chip;
};

// Reads the channel byte (below 0x80 one of the ten channels, else 0 to 127 as it is), the
// chip byte (below 0x80 chip 0 or 1, else 2 to 129) and the 16-bit mask of the allocations
// that fail. Resets unit and system, maps the window and marks every record entry waiting.
ChipSetup begin_chip_input(Input& in);

// Queues the rest of the input as the chip's answers. Each is a byte with the delay in
// receive-count reads (bits 0-3, times 4 to the power of bits 6-7) and bits 8-9 of the
// length, a byte with bits 0-7 of the length, then the bytes.
void queue_answers(Input& in);

// Runs `call` to its end or until the unit stops it; true when it returned. What a stopped
// call held is released.
template <class F>
bool returned(F&& call) {
    try {
        call();
        return true;
    } catch (const Stopped&) {
        Unit::get().release_all();
        return false;
    }
}

// A finished call holds no heap block, file or lock.
void check_released();

// A stopped call was waiting with nothing left to read: the unit stops a call only long after
// the last answer arrived, by when every exchange has taken what was waiting.
void check_nothing_waiting();

// Every entry of the acknowledgement record is still -1 but those of `changed` (flat index
// channel * 32 + chip * 16 + command), which hold the values given.
void check_ack_record(const std::map<int, int32_t>& changed);

// Flat index of an entry, or -1 for one outside the record.
int ack_index(uint8_t channel, uint8_t chip, uint8_t command);

bool is_supported_channel(uint8_t channel);

}  // namespace fuzz
