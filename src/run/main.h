// The upgrade program's entry: start-up, then the run routine.
#pragma once

// Exit status: 0 when every targeted chip was upgraded, 2 when one was not, 1 when the
// start-up failed.
int q7_upgrade_main(int argc, char* argv[]);
