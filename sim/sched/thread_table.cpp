/*
 * Keeps the book of threads, locks and waits from which the schedulers decide. A waiting thread
 * points through blocker_of() to the one thread that holds it up, so a deadlock is a loop in these
 * links, looked for whenever a wait is recorded. The checks return a Stopped for the caller to act
 * on; record_end() keeps the first end and throw_end() turns it into what the calling thread
 * throws. Nothing here takes a mutex: the calling scheduler must keep other threads out.
 */
#include "sched/thread_table.h"

#include <algorithm>

namespace sim {

namespace {

// Which scheduler started the calling thread, and its number there. A thread that no
// scheduler started is thread 0 of every scheduler.
thread_local const Scheduler* tls_owner = nullptr;
thread_local int tls_index = 0;

}  // namespace

std::string thread_name(int index) {
    return "thread " + std::to_string(index);
}

ThreadTable::ThreadTable(Scheduler& owner) : owner_(owner) {
    auto main = std::make_unique<Thread>();
    main->owner = &owner;
    main->handle = pthread_self();
    threads_.push_back(std::move(main));
}

int ThreadTable::current(const Scheduler& owner) {
    return tls_owner == &owner ? tls_index : 0;
}

void ThreadTable::enter(const Thread& t) {
    tls_owner = t.owner;
    tls_index = t.index;
}

ThreadTable::Thread& ThreadTable::add(void* (*fn)(void*), void* arg) {
    auto thread = std::make_unique<Thread>();
    thread->owner = &owner_;
    // The size before the insertion is the new thread's place in threads_. The vector holds
    // pointers, so a Thread keeps its address as more are added.
    thread->index = static_cast<int>(threads_.size());
    thread->fn = fn;
    thread->arg = arg;
    threads_.push_back(std::move(thread));
    return *threads_.back();
}

int ThreadTable::find(pthread_t handle) const {
    int found = -1;
    for (const auto& t : threads_) {
        // The scan does not stop at a match: a handle may be given out again once its thread has
        // been joined, and the newest thread with it wins.
        if (pthread_equal(t->handle, handle)) {
            found = t->index;
        }
    }
    return found;
}

std::optional<Stopped> ThreadTable::join_error(int self, int target) const {
    // Tested first, as the -1 that find() gives for an unknown handle must not index threads_.
    if (target < 0) {
        return Stopped{Stopped::Reason::kCrash,
                       thread_name(self) + " joins a thread that was never started"};
    }
    if (target == self) {
        return Stopped{Stopped::Reason::kDeadlock,
                       "deadlock: " + thread_name(self) + " joins itself"};
    }
    if (threads_[target]->joined) {
        return Stopped{
            Stopped::Reason::kCrash,
            thread_name(self) + " joins " + thread_name(target) + ", which was joined already"};
    }
    return std::nullopt;
}

ThreadTable::Lock& ThreadTable::lock_of(const plat_mutex* mutex) {
    auto [it, inserted] = locks.try_emplace(mutex);
    if (inserted) {
        // Counted after the insertion, so locks are numbered from 1 in the order they are first
        // seen; name_of_lock() gives 0 for one not in the map.
        it->second.number = static_cast<int>(locks.size());
    }
    return it->second;  // references into the map survive later insertions
}

std::optional<Stopped> ThreadTable::take_error(int self, const plat_mutex* mutex) {
    if (lock_of(mutex).holder == self) {
        return Stopped{Stopped::Reason::kDeadlock, "deadlock: " + thread_name(self) + " takes " +
                                                       name_of_lock(mutex) +
                                                       ", which it already holds"};
    }
    return std::nullopt;
}

std::optional<Stopped> ThreadTable::release_error(int self, const plat_mutex* mutex) {
    const int holder = lock_of(mutex).holder;
    if (holder == self) {
        return std::nullopt;
    }
    return Stopped{Stopped::Reason::kCrash,
                   thread_name(self) + " releases " + name_of_lock(mutex) + ", which " +
                       (holder < 0 ? std::string("nobody holds") : thread_name(holder) + " holds")};
}

bool ThreadTable::holds(const plat_mutex* mutex) const {
    auto it = locks.find(mutex);
    return it != locks.end() && it->second.holder >= 0;
}

const plat_mutex* ThreadTable::held_by(int self) const {
    for (const auto& [mutex, lock] : locks) {
        if (lock.holder == self) {
            return mutex;
        }
    }
    return nullptr;
}

std::optional<Stopped> ThreadTable::wait_for_lock(int self, const plat_mutex* mutex) {
    Thread& t = *threads_[self];
    // The wait is recorded first because cycle_through() follows it from `self`. Without a cycle
    // it stays until stop_waiting(); with one it is undone here, after the report has been worded
    // from it.
    t.state = State::kLock;
    t.waits_lock = mutex;
    if (auto report = cycle_through(self)) {
        stop_waiting(self);
        return Stopped{Stopped::Reason::kDeadlock, *report};
    }
    return std::nullopt;
}

std::optional<Stopped> ThreadTable::wait_for_thread(int self, int target) {
    Thread& t = *threads_[self];
    t.state = State::kJoin;
    t.waits_thread = target;
    if (auto report = cycle_through(self)) {
        stop_waiting(self);
        return Stopped{Stopped::Reason::kDeadlock, *report};
    }
    return std::nullopt;
}

void ThreadTable::stop_waiting(int self) {
    Thread& t = *threads_[self];
    t.state = State::kRunning;
    t.waits_lock = nullptr;
    t.waits_thread = -1;
}

bool ThreadTable::record_end(const RunEnd& end) {
    ending_ = true;
    if (end_) {
        return false;
    }
    end_ = end;
    // Noted now, since threads leave their joins as they unwind and their states then no longer
    // show it.
    for (const auto& t : threads_) {
        joining_at_end_ = joining_at_end_ || t->state == State::kJoin;
    }
    return true;
}

[[noreturn]] void ThreadTable::throw_end(int self) {
    const Thread& t = *threads_[self];
    // Must come before stop_waiting(), which clears waits_lock. A thread about to unwind must not
    // stay in line for the lock.
    if (t.state == State::kLock) {
        auto& waiters = locks[t.waits_lock].waiters;
        waiters.erase(std::remove(waiters.begin(), waiters.end(), self), waiters.end());
    }
    stop_waiting(self);
    if (self != 0) {
        throw Unwound{};
    }
    if (end_ && end_->exit_status) {
        throw Exited{*end_->exit_status};
    }
    if (end_ && end_->stop) {
        throw *end_->stop;
    }
    // Reached by thread 0 when the run is ending but no end was recorded.
    throw Stopped{Stopped::Reason::kCrash, "the run has ended"};
}

// ---- Reports ----------------------------------------------------------------------------

std::string ThreadTable::name_of_lock(const plat_mutex* mutex) const {
    auto it = locks.find(mutex);
    return "lock #" + std::to_string(it == locks.end() ? 0 : it->second.number);
}

// Gives -1 when no thread stands in the way: the lock is free, the thread to join is done, or this
// thread waits for neither.
int ThreadTable::blocker_of(int thread) const {
    const Thread& t = *threads_[thread];
    if (t.state == State::kLock) {
        auto it = locks.find(t.waits_lock);
        return it == locks.end() ? -1 : it->second.holder;
    }
    if (t.state == State::kJoin) {
        return threads_[t.waits_thread]->state == State::kDone ? -1 : t.waits_thread;
    }
    return -1;
}

std::string ThreadTable::wait_text(int thread) const {
    const Thread& t = *threads_[thread];
    const std::string name = thread_name(thread);
    switch (t.state) {
        case State::kLock: {
            std::string text = name + " waits for " + name_of_lock(t.waits_lock);
            const int holder = blocker_of(thread);
            return holder < 0 ? text : text + ", held by " + thread_name(holder);
        }
        case State::kJoin:
            return name + " waits for " + thread_name(t.waits_thread) + " to end";
        case State::kSleeping:
            return name + " sleeps";
        case State::kReady:
            return name + " is ready";
        case State::kRunning:
            return name + " runs";
        case State::kDone:
            return name + " has ended";
    }
    return name;
}

std::string ThreadTable::stalled_report() const {
    std::string why = "deadlock: no thread can run and none sleeps:";
    const char* sep = " ";
    for (const auto& t : threads_) {
        if (t->state != State::kDone) {
            why += sep + wait_text(t->index);
            sep = "; ";
        }
    }
    return why;
}

std::optional<std::string> ThreadTable::cycle_through(int self) const {
    // There was no cycle before `self` began to wait, so a cycle now passes through it.
    std::vector<int> path{self};
    // Example: thread 0 holds lock #1 and begins to join thread 1, which waits for that lock. The
    // path starts as {0} and takes in 1; the blocker of 1 is 0 again, so both waits are reported.
    // A chain that reaches a sleeping or ready thread ends at -1.
    for (int next = blocker_of(self); next >= 0; next = blocker_of(next)) {
        if (next == self) {
            std::string why = "deadlock:";
            const char* sep = " ";
            for (int thread : path) {
                why += sep + wait_text(thread);
                sep = "; ";
            }
            return why;
        }
        // A path longer than the number of threads has repeated one without meeting `self`;
        // leaving here keeps the walk finite.
        if (path.size() > threads_.size()) {
            break;
        }
        path.push_back(next);
    }
    return std::nullopt;
}

}  // namespace sim
