// The system's programs that the simulated control unit can run, by the names q7-sim takes.
// It is not part of the simulator library: it calls into the system, which sits above the
// simulated platform as it sits above the control unit's.
#pragma once

#include <string>

#include "cli/programs.h"

namespace sim {

// The program of that name, or null. A program whose entry is null is known but not built
// into this simulator.
const Program* find_program(const std::string& name);
// The names of the programs, in order, separated by ", ".
std::string program_names();

}  // namespace sim
