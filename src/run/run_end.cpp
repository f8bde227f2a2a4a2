#include "run/run_end.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include "platform/platform.h"

namespace {
constexpr int kSignalStatusBase = 128;
std::atomic<bool> run_ending{false};
}  // namespace

void Q7_reset_run_end() {
    run_ending.store(false);
}

bool Q7_claim_run_end() {
    return !run_ending.exchange(true);
}

void Q7_wait_to_be_ended() {
    for (;;) {
        plat_sleep(1);
    }
}

int Q7_report_stop(const char* name, int signal_number) {
    printf("\n!!! %s: stopped by %s\n", name, signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    return kSignalStatusBase + signal_number;
}

const char* Q7_stop_meaning(int exit_status) {
    switch (exit_status) {
        case kSignalStatusBase + SIGINT:
            return "stopped by SIGINT";
        case kSignalStatusBase + SIGTERM:
            return "stopped by SIGTERM";
        default:
            return nullptr;
    }
}
