// The TQ7251 chip protocol: command frames, replies and the records they fill, and the
// firmware upgrade of one chip.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int TQ7251_CHANNELS = 16;
constexpr int TQ7251_CHIPS = 2;
constexpr int TQ7251_COMMANDS = 16;
constexpr int TQ7251_TEMPERATURES = TQ7251_CHANNELS * TQ7251_CHIPS * 2;

// Acknowledgement record [channel][chip][command code]: -1 waiting, 0 acknowledged, 255 no
// longer waited on, otherwise the failure result of the last acknowledgement. Shared between
// threads without a lock: every entry is one aligned 32-bit word, loaded and stored whole
// (relaxed order).
extern std::atomic<int32_t> TQ7251_ack_record[TQ7251_CHANNELS][TQ7251_CHIPS][TQ7251_COMMANDS];

// Temperature record: entry channel * 4 + chip * 2 the board temperature, the next one the
// chip temperature, as the chip reports them.
extern std::atomic<int32_t> TQ7251_temperature[TQ7251_TEMPERATURES];
