/*
 * Runs the system's threads side by side and ends them together. Sleeps and joins wait on wake_,
 * which releases mutex_ meanwhile, while a lock waits on the real mutex with mutex_ let go by
 * hand. The first recorded end freezes the clock and wakes the waiters; the other threads then
 * leave by throwing Unwound, and finish_thread() releases what they held. The calls that start,
 * join, sleep, lock, unlock or end the run take mutex_ themselves, so they must not be made
 * between enter_call() and leave_call().
 */
#include "sched/realtime_scheduler.h"

#include <cerrno>
#include <limits>

#include "platform/platform.h"
#include "sched/tsan_annotations.h"

namespace sim {

using tsan::Hidden;
using tsan::Shown;

namespace {

// The calling thread is inside a platform call and holds the world-wide mutex, so that the
// models can ask about the locks from there.
thread_local bool tls_in_call = false;

}  // namespace

RealtimeScheduler::RealtimeScheduler(Clock& clock)
    : Scheduler(/*guards_calls=*/true), clock_(clock), table_(*this) {}

RealtimeScheduler::~RealtimeScheduler() {
    shut_down();
}

RealtimeScheduler::Guard RealtimeScheduler::query_guard() const {
    // std::mutex is not recursive: a model asking from inside a platform call would block on its
    // own thread, so it gets a guard that holds nothing.
    return tls_in_call ? Guard(mutex_, std::defer_lock) : Guard(mutex_);
}

size_t RealtimeScheduler::locks_held() const {
    const Hidden hidden;
    const Guard g = query_guard();
    return table_.locks_held;
}

bool RealtimeScheduler::holds(const plat_mutex* mutex) const {
    const Hidden hidden;
    const Guard g = query_guard();
    return table_.holds(mutex);
}

size_t RealtimeScheduler::ended_unjoined_threads(uint64_t before) const {
    const Hidden hidden;
    const Guard g = query_guard();
    return table_.ended_unjoined(before);
}

size_t RealtimeScheduler::live_threads() const {
    const Hidden hidden;
    const Guard g = query_guard();
    return table_.live;
}

// ---- Threads ----------------------------------------------------------------------------

int RealtimeScheduler::start(void* (*fn)(void*), void* arg, pthread_t* handle) {
    const int self = ThreadTable::current(*this);
    const Hidden hidden;
    const Guard g(mutex_);
    return table_.start(self, fn, arg, handle, [](ThreadTable::Thread& t) {
        // The new thread waits for the mutex held here before it looks at itself.
        const Shown shown;
        return pthread_create(&t.handle, nullptr, &ThreadTable::start_routine<RealtimeScheduler>,
                              &t);
    });
}

void RealtimeScheduler::run_thread(ThreadTable::Thread& t) {
    const auto end = ThreadTable::run_body(t.index, [&] {
        {
            const Hidden hidden;
            const Guard g(mutex_);
            // The run may end between start() and this thread's first turn; fn is then never
            // called.
            if (table_.ending()) {
                throw Unwound{};
            }
        }
        t.fn(t.arg);
    });
    // The end is recorded before finish_thread(), which would otherwise report a lock left held by
    // the throw as the reason the run ended.
    if (end) {
        end_run(*end);
    }
    tsan::thread_ended(&t);
    finish_thread(t.index);
}

void RealtimeScheduler::finish_thread(int self) {
    const Hidden hidden;
    const Guard g(mutex_);
    if (const plat_mutex* held = table_.held_by(self); held != nullptr && !table_.ending()) {
        // Nobody could ever take the lock again.
        end_locked({std::nullopt,
                    Stopped{Stopped::Reason::kCrash,
                            thread_name(self) + " ended holding " + table_.name_of_lock(held)}});
    }
    release_real_locks(self);
    table_[self].state = State::kDone;
    table_[self].ended_in_run = !table_.ending();
    table_[self].ended_ns = clock_.now_ns();
    --table_.live;
    wake_.notify_all();
}

int RealtimeScheduler::join(pthread_t handle) {
    const int self = ThreadTable::current(*this);
    const Hidden hidden;
    Guard g(mutex_);
    ThreadTable::Thread& other = table_.join(
        self, handle,
        [&](const ThreadTable::Thread& target) {
            wake_.wait(g, [&] { return target.state == State::kDone || table_.ending(); });
            table_.stop_waiting(self);
            // Thread 0 may still complete the join of a finished thread after the run has ended;
            // the other threads unwind in either case.
            if (target.state != State::kDone || (table_.ending() && self != 0)) {
                table_.throw_end(self);
            }
        },
        [&](const Stopped& stop) { fail(stop); });
    const Shown shown;
    tsan::thread_joined(&other);
    return 0;
}

// ---- Time -------------------------------------------------------------------------------

void RealtimeScheduler::sleep_ns(uint64_t ns) {
    const int self = ThreadTable::current(*this);
    const Hidden hidden;
    Guard g(mutex_);
    if (table_.ending()) {
        table_.throw_end(self);
    }
    clock_.note_sleep();
    const uint64_t now = clock_.now_ns();
    const uint64_t limit = clock_.limit_ns();
    // The sum could wrap round: with now at 10, a sleep of max - 5 would give a deadline of 4, so
    // it is held at max instead.
    const uint64_t deadline = ns >= std::numeric_limits<uint64_t>::max() - now
                                  ? std::numeric_limits<uint64_t>::max()
                                  : now + ns;
    table_[self].state = State::kSleeping;
    const auto ended = [this] { return table_.ending(); };
    if (deadline >= limit) {
        // wait_until returns the predicate, so false means that the limit passed with the run
        // still going. With a limit of 5 s, a sleep of 3 s begun at 4 s waits until 5 s and ends
        // the run there.
        if (!wake_.wait_until(g, clock_.wall_at(limit), ended)) {
            // Frozen at exactly the limit first, so that end_locked() reads that value back and
            // not the slightly later wall time.
            clock_.freeze_at(limit);
            end_locked({std::nullopt, Stopped{Stopped::Reason::kTimeLimit, kTimeLimitWhy}});
        }
    } else {
        wake_.wait_until(g, clock_.wall_at(deadline), ended);
    }
    table_[self].state = State::kRunning;
    if (table_.ending()) {
        table_.throw_end(self);
    }
}

// ---- Locks ------------------------------------------------------------------------------

void RealtimeScheduler::lock(plat_mutex* mutex) {
    const int self = ThreadTable::current(*this);
    const Hidden hidden;
    Guard g(mutex_);
    if (table_.ending() && self != 0) {
        throw Unwound{};
    }
    ThreadTable::Lock& l = table_.lock_of(mutex);
    if (auto deadlock = table_.take_error(self, mutex)) {
        fail(*deadlock);
    }
    // The wait is entered in the table before mutex_ is let go, so that a thread that begins to
    // wait later sees it when it looks for a cycle.
    if (auto deadlock = table_.wait_for_lock(self, mutex)) {
        fail(*deadlock);
    }
    // The world stays open while this thread waits for the real mutex.
    g.unlock();
    {
        const Shown shown;
        pthread_mutex_lock(&mutex->m);
    }
    g.lock();
    table_.stop_waiting(self);
    // The holder is written before the test below, since release_real_locks() finds the locks to
    // release by their holder.
    l.holder = self;
    ++table_.locks_held;
    if (table_.ending() && self != 0) {
        throw Unwound{};  // the start routine releases the lock
    }
}

void RealtimeScheduler::unlock(plat_mutex* mutex) {
    const int self = ThreadTable::current(*this);
    const Hidden hidden;
    const Guard g(mutex_);
    if (table_.ending() && self != 0) {
        throw Unwound{};
    }
    ThreadTable::Lock& l = table_.lock_of(mutex);
    if (auto misuse = table_.release_error(self, mutex)) {
        fail(*misuse);
    }
    // The holder is cleared before the real unlock, with mutex_ held throughout. The next owner
    // writes its number only once it has mutex_, so this line cannot wipe it out.
    l.holder = -1;
    --table_.locks_held;
    const Shown shown;
    pthread_mutex_unlock(&mutex->m);
}

void RealtimeScheduler::release_real_locks(int self) {
    for (auto& [mutex, lock] : table_.locks) {
        if (lock.holder == self) {
            lock.holder = -1;
            --table_.locks_held;
            const Shown shown;
            pthread_mutex_unlock(&const_cast<plat_mutex*>(mutex)->m);
        }
    }
}

// ---- The end of the run -----------------------------------------------------------------

[[noreturn]] void RealtimeScheduler::fail(const Stopped& stop) {
    // The caller holds mutex_, and its Guard releases it as the throw unwinds. The stop is thrown
    // even when an earlier end is the one on record.
    end_locked({std::nullopt, stop});
    throw stop;
}

void RealtimeScheduler::end_run(const RunEnd& end) {
    const Hidden hidden;
    const Guard g(mutex_);
    end_locked(end);
}

void RealtimeScheduler::end_locked(const RunEnd& end) {
    if (table_.record_end(end)) {
        clock_.freeze_at(clock_.now_ns());
    }
    wake_.notify_all();
}

RunEnd RealtimeScheduler::shut_down() {
    const Hidden hidden;
    Guard g(mutex_);
    // A second call, such as the destructor's after an explicit one, only returns the recorded
    // end.
    if (!shut_) {
        shut_ = true;
        table_.set_ending();
        // Threads waiting for a lock of thread 0 get it, and then unwind.
        release_real_locks(0);
        wake_.notify_all();
        // No thread is added any more (start refuses once the run has ended).
        const size_t count = table_.size();
        // The unwinding threads need mutex_ in finish_thread(), so joining them with it held would
        // never return.
        g.unlock();
        for (size_t i = 1; i < count; ++i) {
            const Shown shown;
            pthread_join(table_[static_cast<int>(i)].handle, nullptr);
        }
        g.lock();
    }
    return table_.end();
}

void RealtimeScheduler::enter_call() {
    tsan::hide();
    mutex_.lock();
    // A throw from here leaves the CallGuard constructor, so its destructor never runs
    // leave_call(); the mutex and the tsan state are put back by hand.
    if (table_.ending() && ThreadTable::current(*this) != 0) {
        mutex_.unlock();
        tsan::show();
        throw Unwound{};
    }
    tls_in_call = true;
}

void RealtimeScheduler::leave_call() {
    tls_in_call = false;
    mutex_.unlock();
    tsan::show();
}

}  // namespace sim
