// Time on the simulated control unit.
//
// Virtual time is an integer count of nanoseconds; only the scheduler moves it, at a sleep,
// so a run is exact and repeatable. In real-time mode the clock follows the wall clock and a
// sleep really sleeps, for watching a run as it would go on a control unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sim {

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * kNsPerUs;
constexpr uint64_t kNsPerS = 1000 * kNsPerMs;

// Thrown out of the platform layer to end a run: at the time limit, by the watchdog, at a
// deadlock of the system's threads, or at a fault that would crash the control unit. It
// unwinds through the system's code, which holds no resources of its own that need it; the
// world owns every simulated resource.
struct Stopped {
    enum class Reason { kTimeLimit, kWatchdog, kCrash, kDeadlock };
    Reason reason;
    std::string why;
};

class Clock {
  public:
    Clock(uint64_t limit_ns, bool realtime, std::chrono::milliseconds watchdog);

    uint64_t now_ns() const;
    uint64_t limit_ns() const { return limit_ns_; }
    bool realtime() const { return realtime_; }
    double wall_ms() const;

    // Virtual time: moves to `ns`, never backwards.
    void advance_to(uint64_t ns) {
        if (ns > now_ns_) {
            now_ns_ = ns;
        }
    }
    // Real-time mode: the wall-clock moment of virtual time `ns`.
    std::chrono::steady_clock::time_point wall_at(uint64_t ns) const {
        return wall_start_ + std::chrono::nanoseconds(ns);
    }
    // Real-time mode: virtual time stays at `ns` from now on (the end of the run).
    void freeze_at(uint64_t ns);

    // A sleep: the watchdog starts over.
    void note_sleep();
    // Called on every register access: a loop that polls without ever sleeping would hang
    // virtual time, so one that goes on for long in wall time is stopped.
    void note_busy();

  private:
    uint64_t now_ns_ = 0;
    uint64_t limit_ns_;
    bool realtime_;
    bool frozen_ = false;
    std::chrono::milliseconds watchdog_;
    std::chrono::steady_clock::time_point wall_start_;
    std::chrono::steady_clock::time_point last_sleep_;
    uint64_t busy_count_ = 0;
};

}  // namespace sim
