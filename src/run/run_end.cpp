/*
 * Settles who ends a run through one atomic flag, set by a claim and cleared by the reset, and
 * ties exit statuses to stop signals through one table read by the report and both lookups.
 */
#include "run/run_end.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include "platform/platform.h"

namespace {
constexpr int kSignalStatusBase = 128;
std::atomic<bool> run_ending{false};

// The stop signals the programs take (plat_on_stop_signal), and their texts.
struct Stop {
    int signal_number;
    const char* signal_name;
    const char* meaning;
};
constexpr Stop kStops[] = {
    {SIGINT, "SIGINT", "stopped by SIGINT"},
    {SIGTERM, "SIGTERM", "stopped by SIGTERM"},
};

const Stop* stop_of(int exit_status) {
    for (const Stop& s : kStops) {
        // On Linux SIGINT is 2 and SIGTERM 15, so 130 and 143 match a row; a status such as 0 or
        // 74 matches none.
        if (exit_status == kSignalStatusBase + s.signal_number) {
            return &s;
        }
    }
    return nullptr;
}
}  // namespace

void Q7_reset_run_end() {
    run_ending.store(false);
}

bool Q7_claim_run_end() {
    // The exchange reads the old value and sets the flag in one step, so two threads claiming at
    // once cannot both get true.
    return !run_ending.exchange(true);
}

void Q7_wait_to_be_ended() {
    for (;;) {
        plat_sleep(1);
    }
}

int Q7_report_stop(const char* name, int signal_number) {
    const int status = kSignalStatusBase + signal_number;
    const char* meaning = Q7_stop_meaning(status);
    // Only the two are taken; any other is told as the platform's default stop, SIGTERM.
    printf("\n!!! %s: %s\n", name, meaning != nullptr ? meaning : kStops[1].meaning);
    return status;
}

const char* Q7_stop_meaning(int exit_status) {
    const Stop* stop = stop_of(exit_status);
    return stop != nullptr ? stop->meaning : nullptr;
}

const char* Q7_stop_signal_name(int exit_status) {
    const Stop* stop = stop_of(exit_status);
    return stop != nullptr ? stop->signal_name : nullptr;
}
