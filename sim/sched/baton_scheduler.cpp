/*
 * Runs the simulated program's threads as real pthreads, but one at a time: the thread named by
 * running_ has the baton and keeps it until it sleeps, has to wait for a lock or a join, or ends.
 * queue_ holds the ready and sleeping threads with the virtual time at which each is due, and
 * handing the baton on moves the clock to that time. Recording an end of the run changes what the
 * waiting calls do: they throw, so that the threads unwind, and shut_down collects them.
 */
#include "sched/baton_scheduler.h"

#include <cerrno>
#include <limits>

namespace sim {

BatonScheduler::BatonScheduler(Clock& clock)
    : Scheduler(/*guards_calls=*/false), clock_(clock), table_(*this) {}

// Harmless after an explicit shut_down, since shut_ lets the work happen only once.
BatonScheduler::~BatonScheduler() {
    shut_down();
}

size_t BatonScheduler::locks_held() const {
    const Guard g(mutex_);
    return table_.locks_held;
}

bool BatonScheduler::holds(const plat_mutex* mutex) const {
    const Guard g(mutex_);
    return table_.holds(mutex);
}

size_t BatonScheduler::ended_unjoined_threads(uint64_t before) const {
    const Guard g(mutex_);
    return table_.ended_unjoined(before);
}

size_t BatonScheduler::live_threads() const {
    const Guard g(mutex_);
    return table_.live;
}

// ---- Threads ----------------------------------------------------------------------------

int BatonScheduler::start(void* (*fn)(void*), void* arg, pthread_t* handle) {
    const int self = ThreadTable::current(*this);
    const Guard g(mutex_);
    return table_.start(self, fn, arg, handle, [&](ThreadTable::Thread& t) {
        // The new thread waits for the baton, and for the mutex held here, before it runs.
        const int err =
            pthread_create(&t.handle, nullptr, &ThreadTable::start_routine<BatonScheduler>, &t);
        // Queued only once the thread exists; otherwise the baton could go to a thread that never
        // takes it.
        if (err == 0) {
            make_ready(t.index);
        }
        return err;
    });
}

void BatonScheduler::run_thread(ThreadTable::Thread& t) {
    const auto end = ThreadTable::run_body(t.index, [&] {
        {
            // This scope releases mutex_ before the body runs, because the body's own sleep and
            // lock calls take it.
            Guard g(mutex_);
            await_baton(g, t.index);
        }
        t.fn(t.arg);
    });
    // Recorded before finish_thread, so that its pass_baton sees the ended run and resumes thread
    // 0.
    if (end) {
        end_run(*end);
    }
    finish_thread(t.index);
}

void BatonScheduler::finish_thread(int self) {
    const Guard g(mutex_);
    if (const plat_mutex* held = table_.held_by(self); held != nullptr && !table_.ending()) {
        // Nobody could ever take the lock again.
        table_.record_end(
            {std::nullopt, Stopped{Stopped::Reason::kCrash, thread_name(self) + " ended holding " +
                                                                table_.name_of_lock(held)}});
    }
    table_[self].state = State::kDone;
    table_[self].ended_in_run = !table_.ending();
    table_[self].ended_ns = clock_.now_ns();
    --table_.live;
    // Joiners must be queued before the baton is passed, or an otherwise empty queue would be
    // reported as a deadlock.
    for (size_t i = 0; i < table_.size(); ++i) {
        const ThreadTable::Thread& t = table_[static_cast<int>(i)];
        if (t.state == State::kJoin && t.waits_thread == self) {
            make_ready(t.index);
        }
    }
    // The thread does not wait for the baton again. During shut_down this call sets running_ to 0
    // and notifies thread 0, which is waiting there for the state kDone set above.
    pass_baton(self);
}

int BatonScheduler::join(pthread_t handle) {
    const int self = ThreadTable::current(*this);
    Guard g(mutex_);
    table_.join(
        self, handle,
        [&](const ThreadTable::Thread&) {
            // While it waits, this thread has no entry in queue_; finish_thread of the joined
            // thread puts it there.
            pass_baton(self);
            await_baton(g, self);
            table_[self].waits_thread = -1;
        },
        [&](const Stopped& stop) { fail(stop); });
    return 0;
}

// ---- Time -------------------------------------------------------------------------------

void BatonScheduler::sleep_ns(uint64_t ns) {
    if (table_.live == 0) {
        // Thread 0 alone: a sleep is an addition to the clock. No other thread exists that
        // could touch the state read here.
        if (table_.ending()) {
            table_.throw_end(0);
        }
        clock_.note_sleep();
        const uint64_t now = clock_.now_ns();
        // Compares with the time left instead of adding, because now + ns could wrap. Reaching the
        // limit exactly counts as hitting it: with 1 s left, a sleep of 1 s ends the run.
        if (ns >= clock_.limit_ns() - now) {
            const Guard g(mutex_);
            clock_.advance_to(clock_.limit_ns());
            table_.record_end({std::nullopt, Stopped{Stopped::Reason::kTimeLimit, kTimeLimitWhy}});
            table_.throw_end(0);
        }
        clock_.advance_to(now + ns);
        return;
    }

    const int self = ThreadTable::current(*this);
    Guard g(mutex_);
    if (table_.ending()) {
        table_.throw_end(self);
    }
    clock_.note_sleep();
    const uint64_t now = clock_.now_ns();
    const uint64_t limit = clock_.limit_ns();
    // A sleep too long to add stays at the largest value instead of wrapping round to a time in
    // the past.
    const uint64_t deadline = ns >= std::numeric_limits<uint64_t>::max() - now
                                  ? std::numeric_limits<uint64_t>::max()
                                  : now + ns;
    ThreadTable::Thread& t = table_[self];
    t.state = State::kSleeping;
    // Pushed before the top is examined, so that the queue's own order also settles ties with
    // other threads due at the same time.
    queue_.push({deadline, seq_++, self});
    if (queue_.top().thread == self && deadline < limit) {
        // Nobody else is due before this thread wakes: it keeps the baton.
        queue_.pop();
        clock_.advance_to(deadline);
        t.state = State::kRunning;
        return;
    }
    // Also reached when this thread is first but its deadline is at or past the limit; pass_baton
    // then ends the run.
    pass_baton(self);
    await_baton(g, self);
}

// ---- Locks ------------------------------------------------------------------------------

void BatonScheduler::lock(plat_mutex* mutex) {
    const int self = ThreadTable::current(*this);
    Guard g(mutex_);
    // After the end, other threads unwind here, while thread 0 may still take a lock that is free.
    if (table_.ending() && self != 0) {
        throw Unwound{};
    }
    ThreadTable::Lock& l = table_.lock_of(mutex);
    if (auto deadlock = table_.take_error(self, mutex)) {
        fail(*deadlock);
    }
    if (l.holder < 0) {
        l.holder = self;
        ++table_.locks_held;
        return;
    }
    if (table_.ending()) {
        table_.throw_end(self);  // thread 0 cannot wait for anybody once the run has ended
    }
    if (auto deadlock = table_.wait_for_lock(self, mutex)) {
        fail(*deadlock);
    }
    // Waiters are served in order of arrival. They are not in queue_, so only an unlock can make
    // them ready.
    l.waiters.push_back(self);
    pass_baton(self);
    await_baton(g, self);
    // The holder handed the lock over on its release.
    table_[self].waits_lock = nullptr;
}

void BatonScheduler::unlock(plat_mutex* mutex) {
    const int self = ThreadTable::current(*this);
    const Guard g(mutex_);
    if (table_.ending() && self != 0) {
        throw Unwound{};
    }
    ThreadTable::Lock& l = table_.lock_of(mutex);
    if (auto misuse = table_.release_error(self, mutex)) {
        fail(*misuse);
    }
    if (!l.waiters.empty()) {
        // Straight to the first waiter, so that the releasing thread cannot take it back
        // before the waiter runs.
        l.holder = l.waiters.front();
        // locks_held stays as it is, since the lock goes from one holder to the next without
        // becoming free. The releasing thread keeps the baton; the new holder runs when its turn
        // comes.
        l.waiters.erase(l.waiters.begin());
        make_ready(l.holder);
        return;
    }
    l.holder = -1;
    --table_.locks_held;
}

// ---- The baton --------------------------------------------------------------------------

void BatonScheduler::make_ready(int thread) {
    // Due at the present time, so handing it the baton does not move the clock.
    table_[thread].state = State::kReady;
    queue_.push({clock_.now_ns(), seq_++, thread});
}

// The caller holds mutex_ and has already set its own state and any queue entry. With threads due
// at 30 and 50 and a limit of 100, the first is removed, the clock moves to 30 and that thread
// runs.
void BatonScheduler::pass_baton(int self) {
    int next = 0;
    if (!table_.ending()) {
        // With nothing queued, no sleeper or ready thread is left that could release a lock or end
        // for a joiner.
        if (queue_.empty()) {
            table_.record_end(
                {std::nullopt, Stopped{Stopped::Reason::kDeadlock, table_.stalled_report()}});
        } else if (queue_.top().deadline >= clock_.limit_ns()) {
            clock_.advance_to(clock_.limit_ns());
            table_.record_end({std::nullopt, Stopped{Stopped::Reason::kTimeLimit, kTimeLimitWhy}});
        } else {
            const Event e = queue_.top();
            queue_.pop();
            clock_.advance_to(e.deadline);
            next = e.thread;
            table_[next].state = State::kRunning;
        }
    }
    // Once the run has ended only thread 0 is resumed: it carries the end to the runner.
    running_ = next;
    // A caller that picked itself needs no signal, because await_baton tests running_ before it
    // blocks.
    if (next != self) {
        table_[next].baton.notify_one();
    }
}

void BatonScheduler::await_baton(Guard& g, int self) {
    // The predicate covers both spurious wakeups and a notification sent before this thread began
    // to wait.
    table_[self].baton.wait(g, [&] { return running_ == self; });
    if (table_.ending()) {
        table_.throw_end(self);
    }
}

[[noreturn]] void BatonScheduler::fail(const Stopped& stop) {
    // Called with mutex_ held; the caller's guard releases it as the exception leaves. The baton
    // stays with the throwing thread.
    table_.record_end({std::nullopt, stop});
    throw stop;
}

// ---- The end of the run -----------------------------------------------------------------

void BatonScheduler::end_run(const RunEnd& end) {
    const Guard g(mutex_);
    table_.record_end(end);
}

RunEnd BatonScheduler::shut_down() {
    // Waits on thread 0's baton, so it has to be called from thread 0 while the others are
    // blocked.
    Guard g(mutex_);
    if (!shut_) {
        shut_ = true;
        table_.set_ending();
        // One at a time, each thread unwinds out of the call it waits in.
        for (size_t i = 1; i < table_.size(); ++i) {
            ThreadTable::Thread& t = table_[static_cast<int>(i)];
            if (t.state == State::kDone) {
                continue;
            }
            // The woken thread finds running_ equal to its own index, throws out of await_baton
            // because the run is ending, and reports back through finish_thread. Waiting for kDone
            // each time keeps two threads from unwinding at once.
            running_ = t.index;
            t.baton.notify_one();
            table_[0].baton.wait(g, [&] { return t.state == State::kDone; });
        }
        running_ = 0;
        // No thread is added any more (start refuses once the run has ended).
        const size_t count = table_.size();
        g.unlock();
        for (size_t i = 1; i < count; ++i) {
            pthread_join(table_[static_cast<int>(i)].handle, nullptr);
        }
        // Taken again because the end returned below is read from the shared table.
        g.lock();
    }
    return table_.end();
}

}  // namespace sim
