// One simulated control unit: its clock, FPGA, devices, heap and locks, with everything the
// system did to them. Every platform call of the system lands in the world installed with
// ActiveWorld.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "devices.h"
#include "fpga_model.h"
#include "scenario.h"

struct plat_mutex;

namespace sim {

// What one chip of a fitted board went through during the run.
struct ChipRecord {
    uint8_t channel = 0;
    uint8_t chip = 0;
    Connector connector = kJ2;
    std::map<uint8_t, uint64_t> frames;  // command code -> frames addressed to the chip
    uint64_t blocks_ok = 0;
    uint64_t blocks_failed = 0;
    std::vector<uint8_t> accepted;       // firmware bytes it accepted, in order
};

class World {
public:
    explicit World(Scenario scenario);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    static World& current();
    static bool active();

    const Scenario& scenario() const { return scenario_; }
    Clock& clock() { return clock_; }
    FpgaModel& fpga() { return fpga_; }
    Devices& devices() { return devices_; }
    std::vector<ChipRecord>& chips() { return chips_; }

    // Heap of the system, with the no-memory fault.
    void* allocate(size_t size);
    void release(void* ptr);
    uint64_t allocations() const { return allocation_count_; }
    size_t live_bytes() const;
    size_t peak_bytes() const { return peak_bytes_; }

    // Locks of the system. A single thread that takes a lock it holds would hang for ever.
    void lock(plat_mutex* mutex);
    void unlock(plat_mutex* mutex);
    size_t locks_held() const { return held_.size(); }
    bool holds(const plat_mutex* mutex) const { return held_.count(mutex) != 0; }

    // True when the bytes the chip accepted are the image followed by zeros up to the next
    // multiple of 256.
    bool firmware_matches(const ChipRecord& chip) const;

    struct Outcome {
        std::optional<int> exit_status;  // nullopt when the run was stopped
        std::optional<Stopped> stop;
    };
    // The JSON report of a finished run.
    std::string report_json(const Outcome& outcome) const;
    // The human summary printed on standard error.
    std::string summary(const Outcome& outcome, const std::string& program) const;

private:
    friend class ActiveWorld;
    static World* current_;

    Scenario scenario_;
    Clock clock_;
    FpgaModel fpga_;
    Devices devices_;
    std::vector<ChipRecord> chips_;
    std::map<void*, size_t> live_;
    std::set<uint64_t> failing_allocations_;
    uint64_t allocation_count_ = 0;
    size_t live_total_ = 0;
    size_t peak_bytes_ = 0;
    std::set<const plat_mutex*> held_;
};

// Installs a world for the platform layer for as long as it lives.
class ActiveWorld {
public:
    explicit ActiveWorld(World& world);
    ~ActiveWorld();
    ActiveWorld(const ActiveWorld&) = delete;
    ActiveWorld& operator=(const ActiveWorld&) = delete;

private:
    World* previous_;
};

}  // namespace sim
