// Every global of the system put back to its value at program start: each module resets its
// own, and this one call gathers them. The programs call it as they start, so that a second
// run in one process (the simulator's tests) starts as the first; the tests and the fuzz
// targets call it before each case or input. The programs' own globals are reset through
// their rows (run/program.h), by the frame's reset: this module names no program. The channel
// locks are left alone: no run leaves one taken.
#pragma once

void Q7_reset_system_state();
