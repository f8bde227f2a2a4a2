// The upgrade program's entry: start-up, then the run routine.
#pragma once

// Exit status: 0 after a run that started, 1 when the start-up failed.
int q7_upgrade_main(int argc, char* argv[]);
