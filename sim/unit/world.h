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

#include "hw/devices.h"
#include "hw/fpga_model.h"
#include "sched/clock.h"
#include "sched/scheduler.h"
#include "unit/scenario.h"

struct plat_mutex;

namespace sim {

class World {
  public:
    explicit World(Scenario scenario);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    static World& current();

    const Scenario& scenario() const { return scenario_; }
    Clock& clock() { return clock_; }
    Scheduler& scheduler() { return *scheduler_; }
    FpgaModel& fpga() { return fpga_; }
    Devices& devices() { return devices_; }
    // What each chip went through, up to the current time.
    std::vector<ChipRecord>& chips() {
        fpga_.catch_up();
        return chips_;
    }

    // Heap of the system, with the no-memory fault.
    void* allocate(size_t size);
    void release(void* ptr);
    uint64_t allocations() const { return allocation_count_; }
    size_t live_bytes() const;
    size_t live_blocks() const { return live_.size(); }
    size_t peak_bytes() const { return peak_bytes_; }

    // Locks of the system, kept by the scheduler: a lock held by another thread makes the
    // caller wait; one taken again by its holder, or a wait that closes a cycle, is a
    // deadlock; one released by a thread that does not hold it, a crash.
    void lock(plat_mutex* mutex) { scheduler_->lock(mutex); }
    void unlock(plat_mutex* mutex) { scheduler_->unlock(mutex); }
    size_t locks_held() const { return scheduler_->locks_held(); }
    bool holds(const plat_mutex* mutex) const { return scheduler_->holds(mutex); }

    // The stop-signal handler the program registered (null: none), and the scenario's stop
    // signal: claim_stop_signal returns it, once, when it arrives within `ns` of now.
    using StopHandler = int (*)(int);
    void set_stop_handler(StopHandler handler) { stop_handler_ = handler; }
    StopHandler stop_handler() const { return stop_handler_; }
    std::optional<Scenario::StopSignal> claim_stop_signal(uint64_t ns);
    // Whether the host's disk takes the program's next write of one of its files of this
    // machine (a result or metrics file, a log record): false once a disk-full-after:N fault
    // has let N through.
    bool disk_takes_write();
    // The program's threads, started and joined by plat_thread_start and plat_thread_join;
    // when its entry returned, the time (virtual) and how many it had started and not joined
    // (nullopt: it ended otherwise, at plat_exit or a stop).
    void note_thread_started() { ++threads_started_; }
    void note_thread_joined() { ++threads_joined_; }
    void note_entry_returned() {
        entry_returned_ns_ = clock_.now_ns();
        unjoined_at_return_ = threads_started_ - threads_joined_;
    }
    std::optional<uint64_t> entry_returned_ns() const { return entry_returned_ns_; }
    std::optional<uint64_t> unjoined_at_return() const { return unjoined_at_return_; }
    // What the program wrote to standard error.
    void note_stderr(const char* text) { stderr_text_ += text; }
    const std::string& stderr_text() const { return stderr_text_; }

    // The unit's lock (plat_lock_unit): in the scenario's lock folder, a file of this machine
    // that every q7-sim run given the same folder shares, as the programs of one unit share
    // /run/lock; without one, the world's own, which nothing else can hold.
    int lock_unit(const char* record, char* holder, size_t size);
    const std::string& unit_lock_path() const { return unit_lock_path_; }

    // True when the bytes the chip accepted are the image followed by zeros up to the next
    // multiple of 256.
    bool firmware_matches(const ChipRecord& chip) const;
    // The firmware bytes every chip accepted, in all.
    uint64_t firmware_bytes();

    // How a run ended: its exit status, or how it was stopped.
    using Outcome = RunEnd;
    // The JSON report of a finished run.
    // `judge`, when given, is the judge's verdict as a JSON object, kept under "judge".
    std::string report_json(const Outcome& outcome, const std::string* judge = nullptr) const;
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
    StopHandler stop_handler_ = nullptr;
    bool stop_signal_taken_ = false;
    std::string stderr_text_;
    uint64_t host_writes_ = 0;  // the program's writes of its files of this machine
    std::optional<uint64_t> entry_returned_ns_;
    std::optional<uint64_t> unjoined_at_return_;
    uint64_t threads_started_ = 0;
    uint64_t threads_joined_ = 0;
    std::string unit_lock_path_;
    int unit_lock_fd_ = -1;  // held until the world goes, as a process holds it to its end
    bool unit_locked_ = false;
    // Last, so that every thread of the system has ended before the models go.
    std::unique_ptr<Scheduler> scheduler_;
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
