// The system's threads under the baton, on virtual time: one runs at a time, and the baton
// moves only at a sleep, a lock held by another thread, a join or a thread's end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <queue>
#include <vector>

#include "sched/scheduler.h"
#include "sched/thread_table.h"

namespace sim {

class BatonScheduler final : public Scheduler {
  public:
    explicit BatonScheduler(Clock& clock);
    ~BatonScheduler() override;  // shut_down()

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

  private:
    // A thread due to run: woken at `deadline`, ties in the order they were queued.
    struct Event {
        uint64_t deadline;
        uint64_t seq;
        int thread;
        bool operator>(const Event& o) const {
            return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
        }
    };
    using Guard = std::unique_lock<std::mutex>;
    using State = ThreadTable::State;

    friend class ThreadTable;  // its start routine runs run_thread
    void run_thread(ThreadTable::Thread& t);
    void finish_thread(int self);

    void make_ready(int thread);
    // Gives the baton to the next thread (or, once the run has ended, to thread 0); when
    // nothing can run before the time limit, ends the run.
    void pass_baton(int self);
    // Waits until the baton comes back to `self`; throws if the run has ended meanwhile.
    void await_baton(Guard& g, int self);
    [[noreturn]] void fail(const Stopped& stop);

    Clock& clock_;
    // The baton's hand-over between the threads; only one of them runs at a time.
    mutable std::mutex mutex_;
    ThreadTable table_;
    int running_ = 0;  // the thread that holds the baton
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
    uint64_t seq_ = 0;
    bool shut_ = false;
};

}  // namespace sim
