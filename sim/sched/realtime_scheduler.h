// The system's threads in real-time mode: they run side by side with real sleeps and real
// mutexes, and every platform call holds one world-wide mutex (CallGuard), so that the models
// see the calls of concurrent threads one at a time.
#pragma once

#include <condition_variable>
#include <mutex>

#include "sched/scheduler.h"
#include "sched/thread_table.h"

namespace sim {

class RealtimeScheduler final : public Scheduler {
  public:
    explicit RealtimeScheduler(Clock& clock);
    ~RealtimeScheduler() override;  // shut_down()

    int start(void* (*fn)(void*), void* arg, pthread_t* handle) override;
    int join(pthread_t handle) override;
    void sleep_ns(uint64_t ns) override;
    void lock(plat_mutex* mutex) override;
    void unlock(plat_mutex* mutex) override;

    size_t locks_held() const override;
    bool holds(const plat_mutex* mutex) const override;
    size_t live_threads() const override;
    size_t ended_unjoined_threads(uint64_t before) const override;

    void end_run(const RunEnd& end) override;
    RunEnd shut_down() override;

    void enter_call() override;
    void leave_call() override;

  private:
    using Guard = std::unique_lock<std::mutex>;
    using State = ThreadTable::State;

    // The world-wide mutex, unless the calling thread holds it already for its platform call.
    Guard query_guard() const;

    friend class ThreadTable;  // its start routine runs run_thread
    void run_thread(ThreadTable::Thread& t);
    void finish_thread(int self);

    void end_locked(const RunEnd& end);
    [[noreturn]] void fail(const Stopped& stop);
    // Releases the real mutexes of the locks `self` holds.
    void release_real_locks(int self);

    Clock& clock_;
    mutable std::mutex mutex_;  // the scheduler's state and the whole world
    ThreadTable table_;
    std::condition_variable wake_;  // sleeps, joins and the end of the run
    bool shut_ = false;
};

}  // namespace sim
