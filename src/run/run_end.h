// The end of a program's run, part of the frame: whoever ends the run first, the run itself or
// a stop signal (SIGINT, SIGTERM), writes the outputs; the other waits to be ended by it. And
// the stop signals' texts, for every program: built here alone.
#pragma once

// Forgets an earlier end: called once as a program's entry starts.
void Q7_reset_run_end();

// True for the first caller only; a later caller's run is being ended already.
bool Q7_claim_run_end();

// For the run that lost to a stop signal: sleeps until the signal's handler ends the program.
[[noreturn]] void Q7_wait_to_be_ended();

// The stop line of a program stopped by `signal_number`; returns its exit status, 128 + the
// signal's number.
int Q7_report_stop(const char* name, int signal_number);

// "stopped by SIGINT" or "stopped by SIGTERM" for the exit status of a stop, null otherwise.
const char* Q7_stop_meaning(int exit_status);
// "SIGINT" or "SIGTERM" for the exit status of a stop, null otherwise.
const char* Q7_stop_signal_name(int exit_status);
