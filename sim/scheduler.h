// The threads of the system on the simulated control unit.
//
// Each thread of the system is a real pthread. Under the baton (the default) exactly one of
// them runs at a time and it gives the baton up only at a sleep, at a lock it cannot take or
// at a join; when nothing can run, virtual time jumps to the earliest deadline, ties going
// to the thread that went to sleep first. A run is therefore exact and repeatable whatever
// the host does. In real-time mode the threads really run side by side with real sleeps and
// real mutexes, and one world-wide mutex keeps the models consistent.
//
// Thread 0 is the thread that made the scheduler: the one that runs the program's entry.
// The run ends at plat_exit, when the entry returns, at the time limit, at a deadlock or at
// any other stop: the thread that ends it unwinds, every other thread is made to unwind when
// it is next resumed, and shut_down() joins them all, so that nothing of the system runs any
// more and the world can be destroyed.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"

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
    explicit Scheduler(Clock& clock);
    ~Scheduler();  // shut_down()
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    bool realtime() const { return realtime_; }

    // plat_thread_start: a new thread that runs fn(arg) once the baton reaches it (at once in
    // real-time mode). Its handle goes to *handle. 0, or an error number.
    int start(void* (*fn)(void*), void* arg, pthread_t* handle);
    // plat_thread_join: waits until the thread ends. 0, or a stop for a deadlock or misuse.
    int join(pthread_t handle);
    // plat_usleep and plat_sleep.
    void sleep_ns(uint64_t ns);
    // plat_mutex_lock and plat_mutex_unlock.
    void lock(plat_mutex* mutex);
    void unlock(plat_mutex* mutex);
    // plat_exit: ends the run with `status`.
    [[noreturn]] void exit(int status);

    // Locks held now, by any thread. These queries may also be made from inside a platform
    // call (by a model).
    size_t locks_held() const;
    bool holds(const plat_mutex* mutex) const;
    // Threads other than thread 0 that have not ended.
    size_t live_threads() const;
    // The calling thread's number: 0 for the main thread, then in start order.
    int current() const;

    // Records how the run ended; the first end recorded is the one that counts.
    void end_run(const RunEnd& end);
    // Thread 0: makes every other thread unwind, joins them all and returns how the run
    // ended. Once shut down, the scheduler runs no thread of the system again.
    RunEnd shut_down();

    // One platform call of the calling thread (see CallGuard).
    void enter_call();
    void leave_call();

  private:
    enum class State { kReady, kRunning, kSleeping, kLock, kJoin, kDone };
    struct Thread {
        Scheduler* owner = nullptr;
        int index = 0;
        pthread_t handle{};
        void* (*fn)(void*) = nullptr;
        void* arg = nullptr;
        State state = State::kRunning;
        const plat_mutex* waits_lock = nullptr;  // in kLock
        int waits_thread = -1;                   // in kJoin
        bool joined = false;                     // by plat_thread_join
        std::condition_variable baton;           // baton mode: wakes this thread
    };
    struct Lock {
        int number = 0;            // 1, 2, ... in order of first use, for the reports
        int holder = -1;           // thread number, -1 when free
        std::vector<int> waiters;  // baton mode: in the order they came
    };
    struct Event {
        uint64_t deadline;
        uint64_t seq;
        int thread;
        bool operator>(const Event& o) const {
            return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
        }
    };
    using Guard = std::unique_lock<std::mutex>;
    Guard query_guard() const;

    static void* start_routine(void* thread);
    void run_thread(Thread& t);
    void finish_thread(int self);

    Lock& lock_of(const plat_mutex* mutex);
    void make_ready(int thread);
    // Baton mode: gives the baton to the next thread (or, once the run has ended, to thread
    // 0) and waits until it comes back to `self`; throws if the run has ended meanwhile.
    void pass_baton(int self);
    void await_baton(Guard& g, int self);
    [[noreturn]] void throw_end(int self);
    [[noreturn]] void fail(Stopped::Reason reason, const std::string& why);
    void end_locked(const RunEnd& end);
    void release_real_locks(int self);

    std::string name_of_lock(const plat_mutex* mutex) const;
    std::string wait_text(int thread) const;
    // The thread that `thread` waits for, or -1 when it waits for nothing that can hold it.
    int blocker_of(int thread) const;
    // The deadlock report when `self`'s new wait closes a cycle, or nullopt.
    std::optional<std::string> cycle_through(int self) const;

    Clock& clock_;
    const bool realtime_;
    mutable std::mutex mutex_;  // the scheduler's state; in real-time mode the whole world
    std::vector<std::unique_ptr<Thread>> threads_;
    std::unordered_map<const plat_mutex*, Lock> locks_;
    size_t locks_held_ = 0;
    size_t live_ = 0;  // threads other than 0 that have not ended
    int running_ = 0;  // baton mode: the thread that holds the baton
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
    uint64_t seq_ = 0;
    bool ending_ = false;
    bool shut_ = false;
    std::optional<RunEnd> end_;
    std::condition_variable realtime_cv_;  // real-time mode: sleeps, joins, the end
};

// Held for the length of one simulated platform call. In real-time mode it holds the
// world-wide mutex, so that calls of concurrent threads reach the models one at a time, and
// makes a thread other than thread 0 unwind once the run has ended. Under the baton only one
// thread runs and it costs a test of a flag.
class CallGuard {
  public:
    explicit CallGuard(Scheduler& scheduler)
        : scheduler_(scheduler.realtime() ? &scheduler : nullptr) {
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
