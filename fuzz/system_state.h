// The system's globals that the fuzz targets reach, put back to their start values before
// every input, so that each input runs as on a freshly started control unit. The reset is the
// test suite's own, so that a new global of the system is reset in both.
#pragma once

#include "system_globals.h"

namespace fuzz {

using ::fill_ack_record;
using ::reset_system_state;

}  // namespace fuzz
