/*
 * Turns fuzz input into a run against the simulated unit and checks what the run leaves behind.
 * begin_chip_input takes the first four bytes and resets the shared Unit, so it must come before
 * queue_answers, which uses up the rest of the same input. The record checks rely on the -1 it
 * fills in.
 */
#include "chip_input.h"

#include "check.h"
#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "system_state.h"

namespace fuzz {

namespace {
constexpr uint8_t kChannels[] = {1, 2, 3, 8, 9, 10, 11, 12, 13, 14};
}

bool is_supported_channel(uint8_t channel) {
    for (uint8_t c : kChannels) {
        if (c == channel) {
            return true;
        }
    }
    return false;
}

ChipSetup begin_chip_input(Input& in) {
    const uint8_t channel_byte = in.u8();
    const uint8_t chip_byte = in.u8();
    ChipSetup s{};
    // Byte 11 picks entry 1, channel 2; byte 0x85 gives channel 5 as it is. sizeof counts the
    // entries because each is one byte.
    s.channel = channel_byte < 0x80 ? kChannels[channel_byte % sizeof kChannels]
                                    : static_cast<uint8_t>(channel_byte - 0x80);
    // Subtracting 0x7E makes 0x80 chip 2, so the upper half never yields chip 0 or 1.
    s.chip = chip_byte < 0x80 ? static_cast<uint8_t>(chip_byte & 1)
                              : static_cast<uint8_t>(chip_byte - 0x7E);
    Unit& unit = Unit::get();
    unit.reset();
    unit.fail_allocations(in.u16());
    unit.listen(s.channel);
    reset_system_state();
    axi_fpga_addr = unit.window();
    fill_ack_record(-1);
    return s;
}

void queue_answers(Input& in) {
    Unit& unit = Unit::get();
    while (!in.empty()) {
        const uint8_t head = in.u8();
        // Head 0x52 followed by 0x10 gives a length of 256 + 16 = 272 and a delay of 2 << 2 = 8.
        // The largest are 1023 bytes and 960 reads.
        const uint32_t length = static_cast<uint32_t>((head >> 4) & 3) << 8 | in.u8();
        Arrival a;
        a.delay = static_cast<uint32_t>(head & 0x0F) << (2 * (head >> 6));
        a.bytes = in.bytes(length);
        unit.queue(std::move(a));
    }
}

void check_released() {
    const Unit& unit = Unit::get();
    FUZZ_CHECK(unit.live_blocks() == 0, "%zu heap blocks left allocated", unit.live_blocks());
    FUZZ_CHECK(unit.open_files() == 0, "%zu files left open", unit.open_files());
    FUZZ_CHECK(unit.locks_held() == 0, "%zu locks left held", unit.locks_held());
}

void check_nothing_waiting() {
    const size_t waiting = Unit::get().waiting_bytes();
    FUZZ_CHECK(waiting == 0, "stopped with %zu received bytes never read", waiting);
}

int ack_index(uint8_t channel, uint8_t chip, uint8_t command) {
    if (channel >= TQ7251_CHANNELS || chip >= TQ7251_CHIPS || command >= TQ7251_COMMANDS) {
        return -1;
    }
    // Channel 3, chip 1, command 6 gives 96 + 16 + 6 = 118. check_ack_record repeats this formula,
    // so the two must change together.
    return channel * 32 + chip * 16 + command;
}

void check_ack_record(const std::map<int, int32_t>& changed) {
    for (int channel = 0; channel < TQ7251_CHANNELS; ++channel) {
        for (int chip = 0; chip < TQ7251_CHIPS; ++chip) {
            for (int command = 0; command < TQ7251_COMMANDS; ++command) {
                // Only indexes inside the record are looked up, so a key of -1 from ack_index has
                // no effect.
                const auto it = changed.find(channel * 32 + chip * 16 + command);
                const int32_t want = it == changed.end() ? -1 : it->second;
                const int32_t have =
                    TQ7251_ack_record[channel][chip][command].load(std::memory_order_relaxed);
                FUZZ_CHECK(have == want, "ack record [%d][%d][%d] is %d, not %d", channel, chip,
                           command, have, want);
            }
        }
    }
}

}  // namespace fuzz
