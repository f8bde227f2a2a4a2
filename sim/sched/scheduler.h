// The threads of the system on the simulated control unit.
//
// Each thread of the system is a real pthread. Two schedulers run them behind the same calls
// of the platform layer (sleep, lock, unlock, start, join, exit):
//
// - under the baton (BatonScheduler, the default) exactly one of them runs at a time and it
//   gives the baton up only at a sleep, at a lock it cannot take or at a join; when nothing
//   can run, virtual time jumps to the earliest deadline, ties going to the thread that went
//   to sleep first. A run is therefore exact and repeatable whatever the host does.
// - in real-time mode (RealtimeScheduler) the threads really run side by side with real
//   sleeps and real mutexes, and one world-wide mutex keeps the models consistent.
//
// Thread 0 is the thread that made the scheduler: the one that runs the program's entry.
// The run ends at plat_exit, when the entry returns, at the time limit, at a deadlock or at
// any other stop: the thread that ends it unwinds, every other thread is made to unwind when
// it is next resumed, and shut_down() joins them all, so that nothing of the system runs any
// more and the world can be destroyed.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "sched/clock.h"

struct plat_mutex;

namespace sim {

// Thrown by plat_exit on thread 0; the program runner catches it.
struct Exited {
    int status;
};

// Thrown into a thread other than thread 0 once the run has ended; its start routine
// catches it.
struct Unwound {};

// How a run ended: an exit status, or how it was stopped.
struct RunEnd {
    std::optional<int> exit_status;  // nullopt when the run was stopped
    std::optional<Stopped> stop;
};

class Scheduler {
  public:
    virtual ~Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // plat_thread_start: a new thread that runs fn(arg). Its handle goes to *handle. 0, or an
    // error number.
    virtual int start(void* (*fn)(void*), void* arg, pthread_t* handle) = 0;
    // plat_thread_join: waits until the thread ends. 0, or a stop for a deadlock or misuse.
    virtual int join(pthread_t handle) = 0;
    // plat_usleep and plat_sleep.
    virtual void sleep_ns(uint64_t ns) = 0;
    // plat_mutex_lock and plat_mutex_unlock.
    virtual void lock(plat_mutex* mutex) = 0;
    virtual void unlock(plat_mutex* mutex) = 0;
    // plat_exit: ends the run with `status`.
    [[noreturn]] void exit(int status);

    // Locks held now, by any thread. These queries may also be made from inside a platform
    // call (by a model).
    virtual size_t locks_held() const = 0;
    virtual bool holds(const plat_mutex* mutex) const = 0;
    // Threads other than thread 0 that have not ended.
    virtual size_t live_threads() const = 0;
    // Threads that ended during the run, by `before` (virtual time), and were never joined.
    virtual size_t ended_unjoined_threads(uint64_t before) const = 0;

    // Records how the run ended; the first end recorded is the one that counts.
    virtual void end_run(const RunEnd& end) = 0;
    // Thread 0: makes every other thread unwind, joins them all and returns how the run
    // ended. Once shut down, the scheduler runs no thread of the system again.
    virtual RunEnd shut_down() = 0;

    // True when each platform call must be bracketed by enter_call() and leave_call() (see
    // CallGuard).
    bool guards_calls() const { return guards_calls_; }
    virtual void enter_call() {}
    virtual void leave_call() {}

  protected:
    explicit Scheduler(bool guards_calls) : guards_calls_(guards_calls) {}

  private:
    const bool guards_calls_;
};

// The scheduler for the clock: real-time mode when the clock follows the wall clock, the
// baton otherwise.
std::unique_ptr<Scheduler> make_scheduler(Clock& clock);

// Held for the length of one simulated platform call. In real-time mode it holds the
// world-wide mutex, so that calls of concurrent threads reach the models one at a time, and
// makes a thread other than thread 0 unwind once the run has ended. Under the baton only one
// thread runs and it costs a test of a flag.
class CallGuard {
  public:
    explicit CallGuard(Scheduler& scheduler)
        : scheduler_(scheduler.guards_calls() ? &scheduler : nullptr) {
        if (scheduler_ != nullptr) {
            scheduler_->enter_call();
        }
    }
    ~CallGuard() {
        if (scheduler_ != nullptr) {
            scheduler_->leave_call();
        }
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

  private:
    Scheduler* scheduler_;
};

}  // namespace sim
