// Time on the simulated control unit.
//
// Virtual time is an integer count of nanoseconds; a sleep advances it and nothing else does,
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

// Thrown out of the platform layer to end a run: at the time limit, by the watchdog, or at a
// fault that would crash the control unit. It unwinds through the system's code, which holds
// no resources of its own that need it; the world owns every simulated resource.
struct Stopped {
    enum class Reason { kTimeLimit, kWatchdog, kCrash };
    Reason reason;
    std::string why;
};

class Clock {
public:
    Clock(uint64_t limit_ns, bool realtime);

    uint64_t now_ns() const;
    // Advances time by `ns` (really sleeping in real-time mode). Throws Stopped at the limit.
    void sleep_ns(uint64_t ns);
    uint64_t limit_ns() const { return limit_ns_; }
    bool realtime() const { return realtime_; }
    double wall_ms() const;

    // Called on every register access: a loop that polls without ever sleeping would hang
    // virtual time, so one that goes on for long in wall time is stopped.
    void note_busy();

private:
    uint64_t now_ns_ = 0;
    uint64_t limit_ns_;
    bool realtime_;
    std::chrono::steady_clock::time_point wall_start_;
    std::chrono::steady_clock::time_point last_sleep_;
    uint64_t busy_count_ = 0;
};

}  // namespace sim
