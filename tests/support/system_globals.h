// The system's globals put back to their values at program start, so that each test runs as
// on a freshly started control unit: the system's own reset of every module's globals.
#pragma once

#include <cstdint>

// Puts every global of the system back to its value at program start.
void reset_system_state();

// Stores `value` into every entry of the acknowledgement record (-1: as after the run-state
// reset).
void fill_ack_record(int32_t value);
