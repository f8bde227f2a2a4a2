/*
 * Picks the scheduler that suits the clock and carries out an exit.
 */
#include "sched/scheduler.h"

#include "sched/baton_scheduler.h"
#include "sched/realtime_scheduler.h"
#include "sched/thread_table.h"

namespace sim {

[[noreturn]] void Scheduler::exit(int status) {
    const int self = ThreadTable::current(*this);
    // Recorded before the throw, so that this status is the run's end unless another end came
    // first.
    end_run({status, std::nullopt});
    if (self != 0) {
        throw Unwound{};
    }
    throw Exited{status};
}

std::unique_ptr<Scheduler> make_scheduler(Clock& clock) {
    if (clock.realtime()) {
        return std::make_unique<RealtimeScheduler>(clock);
    }
    return std::make_unique<BatonScheduler>(clock);
}

}  // namespace sim
