// The system's globals put back to their values at program start, so that each test (and each
// fuzz input) runs as on a freshly started control unit. A new global of the system gets its
// line in reset_system_state.
#pragma once

#include <cstdint>

// Puts every global of the system back to its value at program start.
void reset_system_state();

// Stores `value` into every entry of the acknowledgement record (-1: as after the run-state
// reset).
void fill_ack_record(int32_t value);
