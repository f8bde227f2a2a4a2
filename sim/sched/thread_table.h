// The bookkeeping both schedulers keep: the system's threads and locks, what each thread
// waits for, the deadlock reports and the end of the run. It is plain data; the scheduler
// that holds it guards it with its own mutex.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sched/scheduler.h"

namespace sim {

class ThreadTable {
  public:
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
        bool ended_in_run = false;               // returned before the run ended
        uint64_t ended_ns = 0;                   // when, in virtual time
        std::condition_variable baton;           // under the baton: wakes this thread
    };
    struct Lock {
        int number = 0;            // 1, 2, ... in order of first use, for the reports
        int holder = -1;           // thread number, -1 when free
        std::vector<int> waiters;  // under the baton: in the order they came
    };

    // Thread 0 is the calling thread.
    explicit ThreadTable(Scheduler& owner);

    // The calling thread's number in `owner`'s table: 0 for a thread it did not start.
    static int current(const Scheduler& owner);
    // In the start routine of a new thread: from here on current() gives its number.
    static void enter(const Thread& t);
    // Runs `body` on a thread of the system other than thread 0 and returns how that ended
    // the run, or nullopt when it returned or was unwound.
    template <class Body>
    static std::optional<RunEnd> run_body(int index, Body&& body);

    // Threads that returned during the run, by `before` (virtual time), and that nobody
    // joined: their resources are never taken back.
    // None while a thread was joining another as the run ended: it joins in turn (a campaign
    // waiting on a chip that never ends), so the others were not left alone.
    size_t ended_unjoined(uint64_t before) const {
        if (joining_at_end_) {
            return 0;
        }
        size_t n = 0;
        for (const auto& t : threads_) {
            n += t->ended_in_run && !t->joined && t->ended_ns <= before ? 1 : 0;
        }
        return n;
    }

    Thread& operator[](int index) { return *threads_[index]; }
    const Thread& operator[](int index) const { return *threads_[index]; }
    size_t size() const { return threads_.size(); }

    // plat_thread_start, under the scheduler's mutex: once the run has ended a thread of the
    // system unwinds and thread 0 is refused (EAGAIN); otherwise a new thread that runs
    // fn(arg), whose pthread `create(thread)` makes (with start_routine<S>), returning 0 or an
    // error number. 0 and the handle in *handle, or the error number.
    template <class Create>
    int start(int self, void* (*fn)(void*), void* arg, pthread_t* handle, Create&& create);
    // The start routine of the pthreads that scheduler S creates: the thread knows its
    // number, then S::run_thread runs it.
    template <class S>
    static void* start_routine(void* thread);

    // plat_thread_join, under the scheduler's mutex: the thread with that handle, the checks
    // (a handle never started, itself, a thread joined already) and, when it has not ended,
    // the wait recorded for the deadlock reports; `wait(target)` then waits until it has.
    // `fail(stop)` ends the run with a misuse or a deadlock and does not return. Returns the
    // joined thread.
    template <class Wait, class Fail>
    Thread& join(int self, pthread_t handle, Wait&& wait, Fail&& fail);

    // The thread with that handle, or -1.
    int find(pthread_t handle) const;
    // Why `self` may not join `target` (-1 for a handle never started): itself, or a thread
    // joined already; nullopt when it may.
    std::optional<Stopped> join_error(int self, int target) const;
    // The lock, known from its first use on.
    Lock& lock_of(const plat_mutex* mutex);
    // Why `self` may not take the lock (it holds it) or release it (it does not hold it).
    std::optional<Stopped> take_error(int self, const plat_mutex* mutex);
    std::optional<Stopped> release_error(int self, const plat_mutex* mutex);
    bool holds(const plat_mutex* mutex) const;
    // The first lock `self` holds, or null.
    const plat_mutex* held_by(int self) const;
    // Records that `self` waits for a lock or a thread. When the wait closes a cycle it is
    // not recorded and the deadlock report is returned.
    std::optional<Stopped> wait_for_lock(int self, const plat_mutex* mutex);
    std::optional<Stopped> wait_for_thread(int self, int target);
    // `self` runs again.
    void stop_waiting(int self);

    // "deadlock: no thread can run and none sleeps: ..." with every thread's wait.
    std::string stalled_report() const;
    std::string name_of_lock(const plat_mutex* mutex) const;

    // The run has ended, or the scheduler is shutting down: no thread of the system runs on.
    bool ending() const { return ending_; }
    void set_ending() { ending_ = true; }
    // Records how the run ended and returns true when this end is the first, which counts.
    bool record_end(const RunEnd& end);
    RunEnd end() const { return end_.value_or(RunEnd{}); }
    // Once the run has ended: `self` leaves what it waits in; thread 0 carries the recorded
    // end out and any other thread unwinds.
    [[noreturn]] void throw_end(int self);

    size_t locks_held = 0;
    size_t live = 0;  // threads other than 0 that have not ended
    std::unordered_map<const plat_mutex*, Lock> locks;

  private:
    // A new thread, not yet running.
    Thread& add(void* (*fn)(void*), void* arg);

    std::string wait_text(int thread) const;
    // The thread that `thread` waits for, or -1 when it waits for nothing that can hold it.
    int blocker_of(int thread) const;
    // The deadlock report when `self`'s new wait closes a cycle, or nullopt.
    std::optional<std::string> cycle_through(int self) const;

    Scheduler& owner_;
    std::vector<std::unique_ptr<Thread>> threads_;
    bool ending_ = false;
    bool joining_at_end_ = false;  // a thread was waiting to join another as the run ended
    std::optional<RunEnd> end_;
};

std::string thread_name(int index);

template <class Body>
std::optional<RunEnd> ThreadTable::run_body(int index, Body&& body) {
    try {
        body();
    } catch (const Unwound&) {
    } catch (const Stopped& stop) {
        return RunEnd{std::nullopt, stop};
    } catch (const Exited& exited) {
        return RunEnd{exited.status, std::nullopt};
    } catch (const std::exception& e) {
        return RunEnd{std::nullopt,
                      Stopped{Stopped::Reason::kCrash,
                              thread_name(index) + " ended by an exception: " + e.what()}};
    }
    return std::nullopt;
}

template <class Create>
int ThreadTable::start(int self, void* (*fn)(void*), void* arg, pthread_t* handle,
                       Create&& create) {
    if (ending_) {
        if (self != 0) {
            throw Unwound{};
        }
        return EAGAIN;  // no new thread once the run has ended
    }
    Thread& t = add(fn, arg);
    const int err = create(t);
    if (err != 0) {
        threads_.pop_back();
        return err;
    }
    ++live;
    *handle = t.handle;
    return 0;
}

template <class S>
void* ThreadTable::start_routine(void* thread) {
    auto& t = *static_cast<Thread*>(thread);
    enter(t);
    static_cast<S*>(t.owner)->run_thread(t);
    return nullptr;
}

template <class Wait, class Fail>
ThreadTable::Thread& ThreadTable::join(int self, pthread_t handle, Wait&& wait, Fail&& fail) {
    if (ending_ && self != 0) {
        throw Unwound{};
    }
    const int target = find(handle);
    if (auto error = join_error(self, target)) {
        fail(*error);
    }
    Thread& other = *threads_[target];
    if (other.state != State::kDone) {
        if (ending_) {
            throw_end(self);
        }
        if (auto deadlock = wait_for_thread(self, target)) {
            fail(*deadlock);
        }
        wait(other);
    }
    other.joined = true;
    return other;
}

// Why a run stopped at its time limit.
inline constexpr const char* kTimeLimitWhy = "the time limit was reached";

}  // namespace sim
