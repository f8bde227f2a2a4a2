// Several threads of the system on the simulated control unit: the baton on virtual time
// (interleaving, ties, locks, joins, deadlock reports, the end of a run) and real-time mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/programs.h"
#include "named_cases.h"
#include "platform/platform.h"
#include "sim_test.h"

namespace {

using cases::PrintTo;
using Reason = sim::Stopped::Reason;

// Locks of the baton tests; the real mutex inside is never touched under the baton.
plat_mutex lock_a = PLAT_MUTEX_INIT;
// Used only by the two threads that take the locks in opposite order. In the expected reports
// lock_a is #1 and this one #2.
plat_mutex lock_b = PLAT_MUTEX_INIT;

// Virtual time of the current world in whole microseconds, the remainder cut off. It can still be
// read after a run has ended, as long as its world exists.
unsigned long long now_us() {
    return sim::World::current().clock().now_ns() / sim::kNsPerUs;
}

// Prints its name at the start and after each of `rounds` sleeps, with the virtual time;
// rounds < 0 sleeps for ever.
struct Sleeper {
    const char* name;
    uint32_t period_us;
    int rounds;
};

// Prints rounds + 1 lines, so 5 rounds give 6. The thread keeps only a pointer to its Sleeper,
// which must therefore outlive it; the callers make theirs static.
void* sleeper(void* arg) {
    const auto* s = static_cast<const Sleeper*>(arg);
    std::printf("%s %llu\n", s->name, now_us());
    for (int i = 0; s->rounds < 0 || i < s->rounds; ++i) {
        plat_usleep(s->period_us);
        std::printf("%s %llu\n", s->name, now_us());
    }
    return nullptr;
}

// A thread that can end only by being unwound. It always has a wake-up to come, so it is never
// part of a deadlock itself.
void* sleep_for_ever(void*) {
    for (;;) {
        plat_sleep(1000);
    }
}

// Returns the handle by value, so the caller holds a copy at another address. A thread that needs
// the address of its own handle has to be started with plat_thread_start directly. A failed start
// is recorded, but the test goes on.
plat_thread start(void* (*fn)(void*), void* arg = nullptr) {
    plat_thread t{};
    EXPECT_EQ(plat_thread_start(&t, fn, arg), 0);
    return t;
}

class Threads : public SimTest {};

// ---- Interleaving on virtual time -------------------------------------------------------

void interleaving() {
    static Sleeper a{"a", 3000, 5};
    static Sleeper b{"b", 5000, 3};
    plat_thread ta = start(sleeper, &a);
    plat_thread tb = start(sleeper, &b);
    // Printed before either sleeper's first line: starting a thread does not pass the baton on,
    // which happens only when thread 0 blocks in the join below.
    std::printf("main %llu\n", now_us());
    EXPECT_EQ(plat_thread_join(&ta), 0);
    // Returns without more waiting: b printed its last line at 15000 ahead of a, whose end the
    // first join waited for.
    EXPECT_EQ(plat_thread_join(&tb), 0);
    std::printf("joined %llu\n", now_us());
}

TEST_F(Threads, InterleavingAndTimesAreExactAndRepeat) {
    // At 15 ms both are due: b went to sleep (at 10 ms) before a did (at 12 ms), so b goes
    // first although it was started second.
    const char* expected =
        "main 0\na 0\nb 0\na 3000\nb 5000\na 6000\na 9000\nb 10000\na 12000\nb 15000\na 15000\n"
        "joined 15000\n";
    std::string runs[2];
    for (std::string& out : runs) {
        // A new world puts the clock back to 0, so the second run can be compared with the first
        // character by character.
        boot();
        Captured c = capture([] { interleaving(); });
        EXPECT_FALSE(c.stop);
        out = c.out;
        // The clock stands at the last wake-up, 5 x 3 ms for a and 3 x 5 ms for b, and does not
        // run on past it.
        EXPECT_EQ(world().clock().now_ns(), 15 * sim::kNsPerMs);
        EXPECT_EQ(world().scheduler().live_threads(), 0u);
    }
    EXPECT_EQ(runs[0], expected);
    EXPECT_EQ(runs[1], runs[0]);
}

TEST_F(Threads, TiesGoInStartOrderAndTheStarterRunsOnUntilItSleeps) {
    boot();
    Captured c = capture([] {
        // With equal periods all three are due together at 10000 and 20000, so only the tie rule
        // decides the order of the lines.
        static Sleeper x{"x", 10000, 2}, y{"y", 10000, 2}, z{"z", 10000, 2};
        plat_thread tx = start(sleeper, &x);
        plat_thread ty = start(sleeper, &y);
        plat_thread tz = start(sleeper, &z);
        std::printf("main %llu\n", now_us());
        plat_usleep(0);  // every thread started before it runs first
        std::printf("main again %llu\n", now_us());
        // Joined in another order than started, to show that the order of the joins does not
        // change the order in which the threads run.
        plat_thread_join(&tz);
        plat_thread_join(&tx);
        plat_thread_join(&ty);
    });
    EXPECT_FALSE(c.stop);
    EXPECT_EQ(c.out,
              "main 0\nx 0\ny 0\nz 0\nmain again 0\n"
              "x 10000\ny 10000\nz 10000\nx 20000\ny 20000\nz 20000\n");
}

// ---- Locks and joins ---------------------------------------------------------------------

void* holder(void*) {
    // Taken at time 0, before the waiters wake at 1000 and 2000, so both find the lock held and
    // queue up behind this thread.
    plat_mutex_lock(&lock_a);
    std::printf("h locked %llu\n", now_us());
    plat_usleep(10000);
    std::printf("h unlocks %llu\n", now_us());
    plat_mutex_unlock(&lock_a);
    plat_mutex_lock(&lock_a);  // the waiters came first
    std::printf("h locked again %llu\n", now_us());
    plat_mutex_unlock(&lock_a);
    return nullptr;
}

// delay_us sets when the thread asks for the lock and so its place in the queue; hold_us is how
// long it then keeps it.
struct Waiter {
    const char* name;
    uint32_t delay_us;
    uint32_t hold_us;
};

void* waiter(void* arg) {
    const auto* w = static_cast<const Waiter*>(arg);
    plat_usleep(w->delay_us);
    std::printf("%s waits %llu\n", w->name, now_us());
    plat_mutex_lock(&lock_a);
    std::printf("%s locked %llu\n", w->name, now_us());
    // The lock stays held during this sleep. w1 gets it at 10000 and keeps it for 1000, which is
    // why w2 gets it at 11000; w2 holds it for 0 and the holder has it again at 11000.
    plat_usleep(w->hold_us);
    plat_mutex_unlock(&lock_a);
    return nullptr;
}

TEST_F(Threads, ALockHeldAcrossASleepBlocksOthersWhoGetItInTurn) {
    sim::World& w = boot();
    Captured c = capture([&w] {
        static Waiter w1{"w1", 1000, 1000}, w2{"w2", 2000, 0};
        plat_thread th = start(holder);
        plat_thread t1 = start(waiter, &w1);
        plat_thread t2 = start(waiter, &w2);
        plat_usleep(5000);
        // At 5000 two threads are waiting, yet one lock counts as held. Thread 0 does not own it
        // and still reads 1, so holds() tells whether the lock is taken, not whether the caller
        // has it.
        std::printf("main sees %zu held %d\n", w.locks_held(), w.holds(&lock_a));
        plat_thread_join(&th);
        plat_thread_join(&t1);
        plat_thread_join(&t2);
        std::printf("main %llu, %zu held\n", now_us(), w.locks_held());
    });
    EXPECT_FALSE(c.stop);
    EXPECT_EQ(c.out,
              "h locked 0\nw1 waits 1000\nw2 waits 2000\nmain sees 1 held 1\nh unlocks 10000\n"
              "w1 locked 10000\nw2 locked 11000\nh locked again 11000\nmain 11000, 0 held\n");
}

void* end_at_once(void*) {
    return nullptr;
}

TEST_F(Threads, JoinWaitsForTheEndAndReturnsAtOnceForAThreadThatHasEnded) {
    boot();
    Captured c = capture([] {
        static Sleeper s{"s", 7000, 1};
        plat_thread ts = start(sleeper, &s);
        // This thread ends at time 0 and is joined only at 7000. Its end must be remembered until
        // then, and the late join must not move the clock.
        plat_thread tq = start(end_at_once);
        EXPECT_EQ(plat_thread_join(&ts), 0);
        std::printf("joined s %llu\n", now_us());
        EXPECT_EQ(plat_thread_join(&tq), 0);
        std::printf("joined q %llu\n", now_us());
    });
    EXPECT_FALSE(c.stop);
    EXPECT_EQ(c.out, "s 0\ns 7000\njoined s 7000\njoined q 7000\n");
}

// ---- Deadlocks and misuse ---------------------------------------------------------------

void* lock_a_then_b(void*) {
    plat_mutex_lock(&lock_a);
    // The sleep lets the other thread take its first lock. Without it this thread would have both
    // locks before the other one ran, and no cycle would form.
    plat_usleep(1000);
    plat_mutex_lock(&lock_b);
    std::printf("never\n");
    return nullptr;
}

void* lock_b_then_a(void*) {
    // The same steps with the locks exchanged. Both threads wake at 1000 and then ask for what the
    // other holds.
    plat_mutex_lock(&lock_b);
    plat_usleep(1000);
    plat_mutex_lock(&lock_a);
    std::printf("never\n");
    return nullptr;
}

void* join_self(void* self) {
    // The argument is the address of the thread's own handle, so the join waits for the thread
    // that makes it.
    plat_thread_join(static_cast<plat_thread*>(self));
    std::printf("never\n");
    return nullptr;
}

void* take_a(void*) {
    // Ends without releasing. One case has thread 0 hold the lock first, so the thread blocks
    // here; in another the lock is free and the thread ends as its owner.
    plat_mutex_lock(&lock_a);
    return nullptr;
}

void* release_a(void*) {
    plat_mutex_unlock(&lock_a);
    return nullptr;
}

// A body that runs as thread 0 and the stop it must lead to. The body is a plain function pointer,
// so its lambda cannot capture and works on globals and statics. The whole text of why is
// compared, not a part of it.
struct FailureCase {
    const char* label;
    void (*body)();
    Reason reason;
    const char* why;
};

// Threads are numbered in start order, with 0 for the body. A deadlock report begins with the
// thread whose request closes the cycle: in the first case thread 1 is already waiting for lock #2
// when thread 2 asks for lock #1, so thread 2 is named first.
constexpr FailureCase kFailureCases[] = {
    {"each waits for the other's lock",
     [] {
         plat_thread p = start(lock_a_then_b);
         start(lock_b_then_a);
         plat_thread_join(&p);
     },
     Reason::kDeadlock,
     "deadlock: thread 2 waits for lock #1, held by thread 1; thread 1 waits for lock #2, "
     "held by thread 2"},
    {"a thread joins itself",
     [] {
         // The thread is given the address of this handle, which start() could not offer. It is
         // static because the stop unwinds this body while the thread still waits, until the
         // scheduler is shut down.
         static plat_thread t;
         ASSERT_EQ(plat_thread_start(&t, join_self, &t), 0);
         plat_thread_join(&t);
     },
     Reason::kDeadlock, "deadlock: thread 1 joins itself"},
    {"the holder of the lock waits for the waiter",
     [] {
         // Thread 0 is already in the join when thread 1 first runs and asks for the lock, so
         // thread 1 closes the cycle. The chain mixes a lock with a join, and the search has to
         // follow both.
         plat_mutex_lock(&lock_a);
         plat_thread t = start(take_a);
         plat_thread_join(&t);
     },
     Reason::kDeadlock,
     "deadlock: thread 1 waits for lock #1, held by thread 0; thread 0 waits for thread 1 "
     "to end"},
    {"thread 0 takes a lock it holds",
     [] {
         plat_mutex_lock(&lock_a);
         plat_mutex_lock(&lock_a);
     },
     Reason::kDeadlock, "deadlock: thread 0 takes lock #1, which it already holds"},
    {"a lock released that nobody holds",
     [] {
         plat_thread t = start(release_a);
         plat_thread_join(&t);
     },
     Reason::kCrash, "thread 1 releases lock #1, which nobody holds"},
    {"a lock released that another thread holds",
     [] {
         plat_mutex_lock(&lock_a);
         plat_thread t = start(release_a);
         plat_thread_join(&t);
     },
     Reason::kCrash, "thread 1 releases lock #1, which thread 0 holds"},
    {"a thread ends holding a lock",
     [] {
         // The fault is found when the thread ends, so the report names thread 1 and not the
         // thread that joins it.
         plat_thread t = start(take_a);
         plat_thread_join(&t);
     },
     Reason::kCrash, "thread 1 ended holding lock #1"},
    {"a thread joined twice",
     [] {
         plat_thread t = start(end_at_once);
         plat_thread_join(&t);
         plat_thread_join(&t);
     },
     Reason::kCrash, "thread 0 joins thread 1, which was joined already"},
};

class ThreadMisuse : public SimTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ThreadMisuse, IsReportedWithWhoWaitsForWhat) {
    const FailureCase& c = GetParam();
    sim::World& w = boot();
    Captured got = capture(c.body);
    // The thread functions print "never" after a call that must not return, so an empty output
    // shows that none of them got past it.
    EXPECT_EQ(got.out, "");
    // Stops the test here, because the next lines dereference the value.
    ASSERT_TRUE(got.stop);
    EXPECT_EQ(got.stop->reason, c.reason);
    EXPECT_EQ(got.stop->why, c.why);
    // Shutting down unwinds the threads still waiting and keeps the first end.
    const sim::RunEnd end = w.scheduler().shut_down();
    EXPECT_EQ(w.scheduler().live_threads(), 0u);
    ASSERT_TRUE(end.stop);
    EXPECT_EQ(end.stop->why, c.why);
    // A run ends either with a stop or with an exit status, and this one was stopped.
    EXPECT_FALSE(end.exit_status);
}

INSTANTIATE_TEST_SUITE_P(, ThreadMisuse, ::testing::ValuesIn(kFailureCases), cases::ByLabel());

// ---- The end of a run --------------------------------------------------------------------

int secondary_exits(int, char**) {
    start(sleep_for_ever);
    // The return type is spelled out because the body has no return statement: plat_exit does not
    // come back, and the lambda would otherwise return void and not fit start().
    plat_thread t = start([](void*) -> void* {
        plat_usleep(5000);
        std::printf("exits %llu\n", now_us());
        plat_exit(3);
    });
    // Thread 0 is blocked here when the other thread exits. The status must be that thread's 3,
    // not the 0 below.
    plat_thread_join(&t);
    std::printf("never\n");
    return 0;
}

int entry_returns(int, char**) {
    start(sleep_for_ever);
    plat_usleep(2000);
    // Returning from the entry ends the run with this status, although the sleeper was never
    // joined.
    return 7;
}

int main_exits(int, char**) {
    start(sleep_for_ever);
    plat_usleep(1000);
    plat_exit(5);
}

int sleepers_until_the_limit(int, char**) {
    // Negative rounds: neither thread ends by itself, so only the time limit can stop this
    // program.
    static Sleeper a{"a", 20000, -1}, b{"b", 30000, -1};
    plat_thread ta = start(sleeper, &a);
    start(sleeper, &b);
    plat_thread_join(&ta);
    std::printf("never\n");
    return 0;
}

int deadlock_in_program(int, char**) {
    plat_thread p = start(lock_a_then_b);
    start(lock_b_then_a);
    // This thread can always run again later, so the deadlock has to be found from the cycle
    // itself and not from there being nothing left to run.
    start(sleep_for_ever);
    plat_thread_join(&p);
    return 0;
}

// One of exit_status and reason is set in each case. The virtual-time test compares out and end_us
// exactly. The real-time test ignores out and takes end_us as a lower bound, except at the time
// limit, where it is exact.
struct EndCase {
    const char* label;
    sim::ProgramEntry entry;
    uint64_t time_limit_ms;
    std::optional<int> exit_status;
    std::optional<Reason> reason;
    const char* out;
    unsigned long long end_us;
};

// In the time limit case both threads next wake at 60000, but the limit is 45 ms: the clock must
// stop at 45000, between two events. The other cases get a limit far beyond their last event.
constexpr EndCase kEndCases[] = {
    {"a secondary thread exits while another sleeps for ever", secondary_exits, 7200000, 3,
     std::nullopt, "exits 5000\n", 5000},
    {"the entry returns while a thread sleeps", entry_returns, 7200000, 7, std::nullopt, "", 2000},
    {"thread 0 exits", main_exits, 7200000, 5, std::nullopt, "", 1000},
    {"the time limit", sleepers_until_the_limit, 45, std::nullopt, Reason::kTimeLimit,
     "a 0\nb 0\na 20000\nb 30000\na 40000\n", 45000},
    {"a deadlock while another thread sleeps", deadlock_in_program, 7200000, std::nullopt,
     Reason::kDeadlock, "", 1000},
};

class ThreadRunEnd : public SimTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ThreadRunEnd, EveryThreadStopsAtAnExitTheEntrysReturnOrAStop) {
    const EndCase& c = GetParam();
    sim::Scenario s;
    s.time_limit_ns = c.time_limit_ms * sim::kNsPerMs;
    sim::World& w = boot(s);
    const sim::Program program{"test", "test", c.entry};
    sim::World::Outcome outcome;
    Captured got = capture([&] { outcome = sim::run_program(w, program, {}); });
    // run_program turns a stop into its outcome, so nothing reaches the capture around it.
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.stop.has_value(), c.reason.has_value());
    if (outcome.stop && c.reason) {
        EXPECT_EQ(outcome.stop->reason, *c.reason);
    }
    // Read after the run: stopping the remaining threads must not move the clock on to their
    // wake-ups.
    EXPECT_EQ(now_us(), c.end_us);
    // Nothing of the program runs any more.
    EXPECT_EQ(w.scheduler().live_threads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, ThreadRunEnd, ::testing::ValuesIn(kEndCases), cases::ByLabel());

// ---- Real time ---------------------------------------------------------------------------

// The lock of the real-time tests: its real mutex is taken, and must be free at the end.
plat_mutex real_a = PLAT_MUTEX_INIT;
long shared_count = 0;  // guarded by real_a

void* count_under_lock(void*) {
    // Ten rounds with two sleeps of 100 us make at least 2000 us per thread, the bound checked by
    // the test.
    for (int i = 0; i < 10; ++i) {
        plat_mutex_lock(&real_a);
        const long seen = shared_count;
        plat_usleep(100);  // the other thread must wait here, or an update is lost
        shared_count = seen + 1;
        plat_mutex_unlock(&real_a);
        // Done outside the lock, so both threads may allocate at the same moment and the world's
        // own counting is tested too: 2 threads x 10 rounds give 20 allocations.
        plat_free(plat_malloc(16));
        plat_usleep(100);
    }
    return nullptr;
}

TEST_F(Threads, RealTimeThreadsRunSideBySideUnderRealLocks) {
    sim::Scenario s;
    s.realtime = true;
    sim::World& w = boot(s);
    // The counter is a global and would keep its value if the test were repeated in one process.
    shared_count = 0;
    Captured c = capture([] {
        plat_thread t1 = start(count_under_lock);
        plat_thread t2 = start(count_under_lock);
        plat_thread_join(&t1);
        plat_thread_join(&t2);
    });
    EXPECT_FALSE(c.stop);
    // Two threads of ten rounds each; an update lost between the read and the write would leave
    // less than 20.
    EXPECT_EQ(shared_count, 20);
    EXPECT_EQ(w.allocations(), 20u);
    EXPECT_EQ(w.live_bytes(), 0u);
    EXPECT_EQ(w.locks_held(), 0u);
    // Each thread slept 20 times 100 us; virtual time follows the wall clock.
    EXPECT_GE(now_us(), 2000u);
}

// Takes the lock and keeps it while it sleeps for ever.
void* hold_real_a(void*) {
    // There is no unlock on any path: the lock can become free only when the thread is unwound.
    plat_mutex_lock(&real_a);
    sleep_for_ever(nullptr);
    return nullptr;
}

void* take_real_a(void*) {
    plat_mutex_lock(&real_a);
    plat_mutex_unlock(&real_a);
    return nullptr;
}

int real_exit(int, char**) {
    start(sleep_for_ever);
    plat_thread t = start([](void*) -> void* {
        plat_usleep(2000);
        plat_exit(4);
    });
    plat_thread_join(&t);
    return 0;
}

// At the limit the holder unwinds and frees the lock that the waiter is blocked on. The limit
// leaves the waiter time to start on a loaded machine (or under an emulator): a start after it
// is refused.
int real_sleepers(int, char**) {
    plat_thread t = start(hold_real_a);
    // Gives the first thread time to take the lock, so that the second one blocks on it.
    plat_usleep(1000);
    start(take_real_a);
    plat_thread_join(&t);
    return 0;
}

// Thread 0 holds the lock and joins the thread that waits for it; whichever closes the cycle
// reports it.
int real_deadlock(int, char**) {
    plat_mutex_lock(&real_a);
    plat_thread t = start(take_real_a);
    // Gives the other thread time to block on the lock, though the cycle forms in either order.
    plat_usleep(1000);
    plat_thread_join(&t);
    return 0;
}

constexpr EndCase kRealTimeEndCases[] = {
    {"a thread exits while another sleeps for ever", real_exit, 7200000, 4, std::nullopt, "", 2000},
    {"the time limit", real_sleepers, 500, std::nullopt, Reason::kTimeLimit, "", 500000},
    {"a deadlock on a real lock", real_deadlock, 7200000, std::nullopt, Reason::kDeadlock, "",
     1000},
};

class RealTimeRunEnd : public SimTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RealTimeRunEnd, EveryThreadStopsAndTheLocksAreLeftFree) {
    const EndCase& c = GetParam();
    sim::Scenario s;
    s.realtime = true;
    s.time_limit_ns = c.time_limit_ms * sim::kNsPerMs;
    sim::World& w = boot(s);
    const sim::Program program{"test", "test", c.entry};
    // Measured by the wall clock, because a thread left to finish its sleep would hold up the end
    // of the run without showing in the outcome.
    const auto wall_start = std::chrono::steady_clock::now();
    sim::World::Outcome outcome;
    capture([&] { outcome = sim::run_program(w, program, {}); });
    // Sleepers are woken, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - wall_start, std::chrono::seconds(2));
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    // Unlike in the virtual-time test this must stop on a mismatch, since the check below
    // dereferences the stop on the strength of c.reason alone.
    ASSERT_EQ(outcome.stop.has_value(), c.reason.has_value());
    if (c.reason) {
        EXPECT_EQ(outcome.stop->reason, *c.reason);
    }
    // A run stopped by the limit ends exactly on it, at 500000. Otherwise the time follows the
    // wall clock, and a loaded machine can only make it later.
    if (c.reason == Reason::kTimeLimit) {
        EXPECT_EQ(now_us(), c.end_us);
    } else {
        EXPECT_GE(now_us(), c.end_us);
    }
    EXPECT_EQ(w.scheduler().live_threads(), 0u);
    EXPECT_EQ(w.locks_held(), 0u);
    // locks_held() is the world's own record, whereas this asks the real mutex. If trylock
    // succeeds the test owns the mutex and has to release it, or the next case would block on it.
    ASSERT_EQ(pthread_mutex_trylock(&real_a.m), 0) << "the real lock was left taken";
    pthread_mutex_unlock(&real_a.m);
}

INSTANTIATE_TEST_SUITE_P(, RealTimeRunEnd, ::testing::ValuesIn(kRealTimeEndCases),
                         cases::ByLabel());

}  // namespace
