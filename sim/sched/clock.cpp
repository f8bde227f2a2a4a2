/*
 * Tells the time of a run and stops one that polls without sleeping. now_ns() gives the stored
 * count, or in real-time mode the wall time since construction until freeze_at() pins it.
 * note_sleep() and note_busy() share the access count and the moment from which the watchdog
 * measures.
 */
#include "sched/clock.h"

#include <string>

namespace sim {

namespace {
constexpr uint64_t kBusyCheckEvery = 1 << 12;  // accesses between wall-clock checks
}  // namespace

Clock::Clock(uint64_t limit_ns, bool realtime, std::chrono::milliseconds watchdog)
    : limit_ns_(limit_ns),
      realtime_(realtime),
      watchdog_(watchdog),
      wall_start_(std::chrono::steady_clock::now()),
      last_sleep_(wall_start_) {}

uint64_t Clock::now_ns() const {
    if (realtime_ && !frozen_) {
        auto elapsed = std::chrono::steady_clock::now() - wall_start_;
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    }
    return now_ns_;
}

void Clock::freeze_at(uint64_t ns) {
    now_ns_ = ns;
    frozen_ = true;
}

double Clock::wall_ms() const {
    auto elapsed = std::chrono::steady_clock::now() - wall_start_;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

void Clock::note_sleep() {
    busy_count_ = 0;
    last_sleep_ = std::chrono::steady_clock::now();
}

void Clock::note_busy() {
    // A sleep resets the count, so accesses 1 to 4095 after it return here and access 4096 is the
    // first to read the wall clock.
    if (++busy_count_ % kBusyCheckEvery != 0) {
        return;
    }
    if (std::chrono::steady_clock::now() - last_sleep_ > watchdog_) {
        throw Stopped{Stopped::Reason::kWatchdog, "the watchdog saw registers polled for " +
                                                      std::to_string(watchdog_.count()) +
                                                      " ms of wall time without a sleep"};
    }
}

}  // namespace sim
