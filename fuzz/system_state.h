// The system's globals that the fuzz targets reach, put back to their start values before
// every input, so that each input runs as on a freshly started control unit.
#pragma once

#include <cstdint>

namespace fuzz {

void reset_system_state();

// Fills every entry of the acknowledgement record with `value`.
void fill_ack_record(int32_t value);

}  // namespace fuzz
