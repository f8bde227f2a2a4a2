#include "scheduler.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>

#include "platform/platform.h"

#if defined(__SANITIZE_THREAD__)
#define Q7_SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define Q7_SIM_TSAN 1
#endif
#endif

#if defined(Q7_SIM_TSAN)
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace sim {

namespace {

// ---- ThreadSanitizer in real-time mode ----------------------------------------------------
// Every platform call holds the world-wide mutex, and every sleep and join waits on it. Seen
// by ThreadSanitizer, that would order each thread after every other at each call, as the
// control unit's platform never does, and hide every race of the system's threads. So the
// scheduler's work in real-time mode (its mutex, its waits and the models it guards) is
// hidden from the sanitizer, and only what orders threads on the control unit orders them
// here: starting a thread, joining it, and the system's own locks. Without the sanitizer
// these cost nothing.

// Hides the calling thread's synchronisation and memory accesses while it lives.
class Hidden {
  public:
    explicit Hidden(bool on) : on_(on) {
        if (on_) {
            hide();
        }
    }
    ~Hidden() {
        if (on_) {
            show();
        }
    }
    Hidden(const Hidden&) = delete;
    Hidden& operator=(const Hidden&) = delete;

    static void hide() {
#if defined(Q7_SIM_TSAN)
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }
    static void show() {
#if defined(Q7_SIM_TSAN)
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
    }

  private:
    bool on_;
};

// Inside a hidden stretch: lets the sanitizer see one synchronisation that the control unit
// has too (a thread's start or join, a lock of the system).
class Shown {
  public:
    explicit Shown(bool on) : on_(on) {
#if defined(Q7_SIM_TSAN)
        if (on_) {
            AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
        }
#endif
    }
    ~Shown() {
#if defined(Q7_SIM_TSAN)
        if (on_) {
            AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
        }
#endif
    }
    Shown(const Shown&) = delete;
    Shown& operator=(const Shown&) = delete;

  private:
    [[maybe_unused]] bool on_;
};

// A thread's end, and the join that waits for it, as the sanitizer sees pthread_join.
void thread_ended(void* thread) {
#if defined(Q7_SIM_TSAN)
    __tsan_release(thread);
#else
    (void)thread;
#endif
}
void thread_joined(void* thread) {
#if defined(Q7_SIM_TSAN)
    __tsan_acquire(thread);
#else
    (void)thread;
#endif
}

// Which scheduler started the calling thread, and its number there. A thread that no
// scheduler started is thread 0 of every scheduler.
thread_local Scheduler* tls_owner = nullptr;
thread_local int tls_index = 0;
// Real-time mode: the calling thread is inside a platform call and holds the world-wide
// mutex, so that the models can ask about the locks from there.
thread_local bool tls_in_call = false;

std::string thread_name(int index) {
    return "thread " + std::to_string(index);
}

const char* const kTimeLimitWhy = "the time limit was reached";

}  // namespace

Scheduler::Scheduler(Clock& clock) : clock_(clock), realtime_(clock.realtime()) {
    auto main = std::make_unique<Thread>();
    main->owner = this;
    main->handle = pthread_self();
    threads_.push_back(std::move(main));
}

Scheduler::~Scheduler() {
    shut_down();
}

int Scheduler::current() const {
    return tls_owner == this ? tls_index : 0;
}

Scheduler::Guard Scheduler::query_guard() const {
    return tls_in_call ? Guard(mutex_, std::defer_lock) : Guard(mutex_);
}

size_t Scheduler::locks_held() const {
    const Hidden hidden(realtime_);
    const Guard g = query_guard();
    return locks_held_;
}

bool Scheduler::holds(const plat_mutex* mutex) const {
    const Hidden hidden(realtime_);
    const Guard g = query_guard();
    auto it = locks_.find(mutex);
    return it != locks_.end() && it->second.holder >= 0;
}

size_t Scheduler::live_threads() const {
    const Hidden hidden(realtime_);
    const Guard g = query_guard();
    return live_;
}

// ---- Threads ----------------------------------------------------------------------------

int Scheduler::start(void* (*fn)(void*), void* arg, pthread_t* handle) {
    const int self = current();
    const Hidden hidden(realtime_);
    Guard g(mutex_);
    if (ending_) {
        if (self != 0) {
            throw Unwound{};
        }
        return EAGAIN;  // no new thread once the run has ended
    }
    auto thread = std::make_unique<Thread>();
    Thread& t = *thread;
    t.owner = this;
    t.index = static_cast<int>(threads_.size());
    t.fn = fn;
    t.arg = arg;
    threads_.push_back(std::move(thread));
    // The new thread waits for the scheduler's mutex, held here, before it looks at itself.
    int err = 0;
    {
        const Shown shown(realtime_);
        err = pthread_create(&t.handle, nullptr, &Scheduler::start_routine, &t);
    }
    if (err != 0) {
        threads_.pop_back();
        return err;
    }
    ++live_;
    if (!realtime_) {
        make_ready(t.index);
    }
    *handle = t.handle;
    return 0;
}

void* Scheduler::start_routine(void* thread) {
    Thread& t = *static_cast<Thread*>(thread);
    tls_owner = t.owner;
    tls_index = t.index;
    t.owner->run_thread(t);
    return nullptr;
}

void Scheduler::run_thread(Thread& t) {
    try {
        {
            const Hidden hidden(realtime_);
            Guard g(mutex_);
            if (!realtime_) {
                await_baton(g, t.index);
            } else if (ending_) {
                throw Unwound{};
            }
        }
        t.fn(t.arg);
    } catch (const Unwound&) {
    } catch (const Stopped& stop) {
        end_run({std::nullopt, stop});
    } catch (const Exited& exited) {
        end_run({exited.status, std::nullopt});
    } catch (const std::exception& e) {
        end_run(
            {std::nullopt, Stopped{Stopped::Reason::kCrash,
                                   thread_name(t.index) + " ended by an exception: " + e.what()}});
    }
    if (realtime_) {
        thread_ended(&t);
    }
    finish_thread(t.index);
}

void Scheduler::finish_thread(int self) {
    const Hidden hidden(realtime_);
    Guard g(mutex_);
    for (const auto& [mutex, lock] : locks_) {
        if (lock.holder == self) {
            // Nobody could ever take the lock again.
            if (!ending_) {
                end_locked({std::nullopt,
                            Stopped{Stopped::Reason::kCrash,
                                    thread_name(self) + " ended holding " + name_of_lock(mutex)}});
            }
            break;
        }
    }
    if (realtime_) {
        release_real_locks(self);
    }
    threads_[self]->state = State::kDone;
    --live_;
    for (const auto& t : threads_) {
        if (t->state == State::kJoin && t->waits_thread == self && !realtime_) {
            make_ready(t->index);
        }
    }
    if (realtime_) {
        realtime_cv_.notify_all();
        return;
    }
    pass_baton(self);
}

int Scheduler::join(pthread_t handle) {
    const int self = current();
    const Hidden hidden(realtime_);
    Guard g(mutex_);
    if (ending_ && self != 0) {
        throw Unwound{};
    }
    int target = -1;
    for (const auto& t : threads_) {
        if (pthread_equal(t->handle, handle)) {
            target = t->index;
        }
    }
    if (target < 0) {
        fail(Stopped::Reason::kCrash, thread_name(self) + " joins a thread that was never started");
    }
    if (target == self) {
        fail(Stopped::Reason::kDeadlock, "deadlock: " + thread_name(self) + " joins itself");
    }
    Thread& other = *threads_[target];
    if (other.joined) {
        fail(Stopped::Reason::kCrash,
             thread_name(self) + " joins " + thread_name(target) + ", which was joined already");
    }
    if (other.state != State::kDone) {
        if (ending_) {
            throw_end(self);
        }
        Thread& t = *threads_[self];
        t.state = State::kJoin;
        t.waits_thread = target;
        if (auto report = cycle_through(self)) {
            t.state = State::kRunning;
            t.waits_thread = -1;
            fail(Stopped::Reason::kDeadlock, *report);
        }
        if (realtime_) {
            realtime_cv_.wait(g, [&] { return other.state == State::kDone || ending_; });
            t.state = State::kRunning;
            t.waits_thread = -1;
            if (other.state != State::kDone || (ending_ && self != 0)) {
                throw_end(self);
            }
        } else {
            pass_baton(self);
            await_baton(g, self);
            t.waits_thread = -1;
        }
    }
    if (realtime_) {
        const Shown shown(true);
        thread_joined(&other);
    }
    other.joined = true;
    return 0;
}

[[noreturn]] void Scheduler::exit(int status) {
    const int self = current();
    end_run({status, std::nullopt});
    if (self != 0) {
        throw Unwound{};
    }
    throw Exited{status};
}

// ---- Time -------------------------------------------------------------------------------

void Scheduler::sleep_ns(uint64_t ns) {
    if (!realtime_ && live_ == 0) {
        // Thread 0 alone: a sleep is an addition to the clock. No other thread exists that
        // could touch the state read here.
        if (ending_) {
            throw_end(0);
        }
        clock_.note_sleep();
        const uint64_t now = clock_.now_ns();
        if (ns >= clock_.limit_ns() - now) {
            Guard g(mutex_);
            clock_.advance_to(clock_.limit_ns());
            end_locked({std::nullopt, Stopped{Stopped::Reason::kTimeLimit, kTimeLimitWhy}});
            throw_end(0);
        }
        clock_.advance_to(now + ns);
        return;
    }

    const int self = current();
    const Hidden hidden(realtime_);
    Guard g(mutex_);
    if (ending_) {
        throw_end(self);
    }
    clock_.note_sleep();
    const uint64_t now = clock_.now_ns();
    const uint64_t limit = clock_.limit_ns();
    const uint64_t deadline = ns >= std::numeric_limits<uint64_t>::max() - now
                                  ? std::numeric_limits<uint64_t>::max()
                                  : now + ns;
    Thread& t = *threads_[self];
    t.state = State::kSleeping;

    if (realtime_) {
        const auto ended = [this] { return ending_; };
        if (deadline >= limit) {
            if (!realtime_cv_.wait_until(g, clock_.wall_at(limit), ended)) {
                clock_.freeze_at(limit);
                end_locked({std::nullopt, Stopped{Stopped::Reason::kTimeLimit, kTimeLimitWhy}});
            }
        } else {
            realtime_cv_.wait_until(g, clock_.wall_at(deadline), ended);
        }
        t.state = State::kRunning;
        if (ending_) {
            throw_end(self);
        }
        return;
    }

    queue_.push({deadline, seq_++, self});
    if (queue_.top().thread == self && deadline < limit) {
        // Nobody else is due before this thread wakes: it keeps the baton.
        queue_.pop();
        clock_.advance_to(deadline);
        t.state = State::kRunning;
        return;
    }
    pass_baton(self);
    await_baton(g, self);
}

// ---- Locks ------------------------------------------------------------------------------

Scheduler::Lock& Scheduler::lock_of(const plat_mutex* mutex) {
    auto [it, inserted] = locks_.try_emplace(mutex);
    if (inserted) {
        it->second.number = static_cast<int>(locks_.size());
    }
    return it->second;  // references into the map survive later insertions
}

void Scheduler::lock(plat_mutex* mutex) {
    const int self = current();
    const Hidden hidden(realtime_);
    Guard g(mutex_);
    if (ending_ && self != 0) {
        throw Unwound{};
    }
    Lock& l = lock_of(mutex);
    if (l.holder == self) {
        fail(Stopped::Reason::kDeadlock, "deadlock: " + thread_name(self) + " takes " +
                                             name_of_lock(mutex) + ", which it already holds");
    }
    if (!realtime_ && l.holder < 0) {
        l.holder = self;
        ++locks_held_;
        return;
    }
    if (!realtime_ && ending_) {
        throw_end(self);  // thread 0 cannot wait for anybody once the run has ended
    }
    Thread& t = *threads_[self];
    t.state = State::kLock;
    t.waits_lock = mutex;
    if (auto report = cycle_through(self)) {
        t.state = State::kRunning;
        t.waits_lock = nullptr;
        fail(Stopped::Reason::kDeadlock, *report);
    }

    if (realtime_) {
        // The world stays open while this thread waits for the real mutex.
        g.unlock();
        {
            const Shown shown(true);
            pthread_mutex_lock(&mutex->m);
        }
        g.lock();
        t.state = State::kRunning;
        t.waits_lock = nullptr;
        l.holder = self;
        ++locks_held_;
        if (ending_ && self != 0) {
            throw Unwound{};  // the start routine releases the lock
        }
        return;
    }

    l.waiters.push_back(self);
    pass_baton(self);
    await_baton(g, self);
    // The holder handed the lock over on its release.
    t.waits_lock = nullptr;
}

void Scheduler::unlock(plat_mutex* mutex) {
    const int self = current();
    const Hidden hidden(realtime_);
    Guard g(mutex_);
    if (ending_ && self != 0) {
        throw Unwound{};
    }
    Lock& l = lock_of(mutex);
    if (l.holder != self) {
        fail(Stopped::Reason::kCrash,
             thread_name(self) + " releases " + name_of_lock(mutex) + ", which " +
                 (l.holder < 0 ? std::string("nobody holds") : thread_name(l.holder) + " holds"));
    }
    if (!realtime_ && !l.waiters.empty()) {
        // Straight to the first waiter, so that the releasing thread cannot take it back
        // before the waiter runs.
        l.holder = l.waiters.front();
        l.waiters.erase(l.waiters.begin());
        make_ready(l.holder);
        return;
    }
    l.holder = -1;
    --locks_held_;
    if (realtime_) {
        const Shown shown(true);
        pthread_mutex_unlock(&mutex->m);
    }
}

void Scheduler::release_real_locks(int self) {
    for (auto& [mutex, lock] : locks_) {
        if (lock.holder == self) {
            lock.holder = -1;
            --locks_held_;
            const Shown shown(realtime_);
            pthread_mutex_unlock(&const_cast<plat_mutex*>(mutex)->m);
        }
    }
}

// ---- The baton --------------------------------------------------------------------------

void Scheduler::make_ready(int thread) {
    threads_[thread]->state = State::kReady;
    queue_.push({clock_.now_ns(), seq_++, thread});
}

void Scheduler::pass_baton(int self) {
    int next = 0;
    if (!ending_) {
        if (queue_.empty()) {
            std::string why = "deadlock: no thread can run and none sleeps:";
            const char* sep = " ";
            for (const auto& t : threads_) {
                if (t->state != State::kDone) {
                    why += sep + wait_text(t->index);
                    sep = "; ";
                }
            }
            end_locked({std::nullopt, Stopped{Stopped::Reason::kDeadlock, why}});
        } else if (queue_.top().deadline >= clock_.limit_ns()) {
            clock_.advance_to(clock_.limit_ns());
            end_locked({std::nullopt, Stopped{Stopped::Reason::kTimeLimit, kTimeLimitWhy}});
        } else {
            const Event e = queue_.top();
            queue_.pop();
            clock_.advance_to(e.deadline);
            next = e.thread;
            threads_[next]->state = State::kRunning;
        }
    }
    // Once the run has ended only thread 0 is resumed: it carries the end to the runner.
    running_ = next;
    if (next != self) {
        threads_[next]->baton.notify_one();
    }
}

void Scheduler::await_baton(Guard& g, int self) {
    threads_[self]->baton.wait(g, [&] { return running_ == self; });
    if (ending_) {
        throw_end(self);
    }
}

[[noreturn]] void Scheduler::throw_end(int self) {
    Thread& t = *threads_[self];
    if (t.state == State::kLock) {
        auto& waiters = locks_[t.waits_lock].waiters;
        waiters.erase(std::remove(waiters.begin(), waiters.end(), self), waiters.end());
    }
    t.state = State::kRunning;
    t.waits_lock = nullptr;
    t.waits_thread = -1;
    if (self != 0) {
        throw Unwound{};
    }
    if (end_ && end_->exit_status) {
        throw Exited{*end_->exit_status};
    }
    if (end_ && end_->stop) {
        throw *end_->stop;
    }
    throw Stopped{Stopped::Reason::kCrash, "the run has ended"};
}

[[noreturn]] void Scheduler::fail(Stopped::Reason reason, const std::string& why) {
    Stopped stop{reason, why};
    end_locked({std::nullopt, stop});
    throw stop;
}

// ---- The end of the run -----------------------------------------------------------------

void Scheduler::end_run(const RunEnd& end) {
    const Hidden hidden(realtime_);
    Guard g(mutex_);
    end_locked(end);
}

void Scheduler::end_locked(const RunEnd& end) {
    if (!end_) {
        end_ = end;
        if (realtime_) {
            clock_.freeze_at(clock_.now_ns());
        }
    }
    ending_ = true;
    if (realtime_) {
        realtime_cv_.notify_all();
    }
}

RunEnd Scheduler::shut_down() {
    const Hidden hidden(realtime_);
    Guard g(mutex_);
    if (!shut_) {
        shut_ = true;
        ending_ = true;
        if (realtime_) {
            // Threads waiting for a lock of thread 0 get it, and then unwind.
            release_real_locks(0);
            realtime_cv_.notify_all();
        } else {
            // One at a time, each thread unwinds out of the call it waits in.
            for (const auto& t : threads_) {
                if (t->index == 0 || t->state == State::kDone) {
                    continue;
                }
                running_ = t->index;
                t->baton.notify_one();
                threads_[0]->baton.wait(g, [&] { return t->state == State::kDone; });
            }
            running_ = 0;
        }
        // No thread is added any more (start refuses once the run has ended).
        const size_t count = threads_.size();
        g.unlock();
        for (size_t i = 1; i < count; ++i) {
            const Shown shown(realtime_);
            pthread_join(threads_[i]->handle, nullptr);
        }
        g.lock();
    }
    return end_.value_or(RunEnd{});
}

void Scheduler::enter_call() {
    Hidden::hide();
    mutex_.lock();
    if (ending_ && current() != 0) {
        mutex_.unlock();
        Hidden::show();
        throw Unwound{};
    }
    tls_in_call = true;
}

void Scheduler::leave_call() {
    tls_in_call = false;
    mutex_.unlock();
    Hidden::show();
}

// ---- Reports ----------------------------------------------------------------------------

std::string Scheduler::name_of_lock(const plat_mutex* mutex) const {
    auto it = locks_.find(mutex);
    return "lock #" + std::to_string(it == locks_.end() ? 0 : it->second.number);
}

int Scheduler::blocker_of(int thread) const {
    const Thread& t = *threads_[thread];
    if (t.state == State::kLock) {
        auto it = locks_.find(t.waits_lock);
        return it == locks_.end() ? -1 : it->second.holder;
    }
    if (t.state == State::kJoin) {
        return threads_[t.waits_thread]->state == State::kDone ? -1 : t.waits_thread;
    }
    return -1;
}

std::string Scheduler::wait_text(int thread) const {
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

std::optional<std::string> Scheduler::cycle_through(int self) const {
    // There was no cycle before `self` began to wait, so a cycle now passes through it.
    std::vector<int> path{self};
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
        if (path.size() > threads_.size()) {
            break;
        }
        path.push_back(next);
    }
    return std::nullopt;
}

}  // namespace sim
