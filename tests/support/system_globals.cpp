/*
 * Overwrites the acknowledgement record entry by entry with one value, and leaves the reset of the
 * globals to Q7_reset_system_state.
 */
#include "system_globals.h"

#include "chip/TQ7251.h"
#include "run/system_state.h"

void fill_ack_record(int32_t value) {
    for (auto& channel : TQ7251_ack_record) {
        for (auto& chip : channel) {
            for (auto& entry : chip) {
                entry = value;
            }
        }
    }
}

void reset_system_state() {
    Q7_reset_system_state();
}
