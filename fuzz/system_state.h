// The system's globals that the fuzz targets reach, put back to their start values before
// every input, so that each input runs as on a freshly started control unit: the system's own
// reset, the one the programs and the test suite use.
#pragma once

#include <cstdint>

#include "chip/TQ7251.h"
#include "run/system_state.h"

namespace fuzz {

inline void reset_system_state() {
    Q7_reset_system_state();
}

// Stores `value` into every entry of the acknowledgement record.
inline void fill_ack_record(int32_t value) {
    for (auto& channel : TQ7251_ack_record) {
        for (auto& chip : channel) {
            for (auto& entry : chip) {
                entry.store(value, std::memory_order_relaxed);
            }
        }
    }
}

}  // namespace fuzz
