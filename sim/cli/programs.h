// Running a program's entry on the simulated control unit, in-process and unchanged.
#pragma once

#include <string>
#include <vector>

#include "unit/world.h"

namespace sim {

using ProgramEntry = int (*)(int argc, char* argv[]);

struct Program {
    const char* name;    // as given to --program
    const char* binary;  // argv[0] of the program on the control unit
    ProgramEntry entry;  // null: not built into this simulator
};

// Runs the program's entry with `args` on the world (installing it for the duration) as
// thread 0 and returns its exit status, or how it was stopped. The run ends when the entry
// returns, at plat_exit on any thread, or at a stop; every thread the program started has
// ended when this returns. Standard output is flushed at the end.
World::Outcome run_program(World& world, const Program& program,
                           const std::vector<std::string>& args);

}  // namespace sim
