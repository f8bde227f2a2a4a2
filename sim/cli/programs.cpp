#include "cli/programs.h"

#include <cstdio>

namespace sim {

World::Outcome run_program(World& world, const Program& program,
                           const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.emplace_back(program.binary);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    ActiveWorld active(world);
    Scheduler& scheduler = world.scheduler();
    // Whichever way the entry ends, the first end recorded is the run's: returning from the
    // entry ends it as an exit with that status does; another thread may have ended it first.
    try {
        if (program.entry == nullptr) {
            throw Stopped{Stopped::Reason::kCrash, std::string("the program '") + program.name +
                                                       "' is not built into this simulator"};
        }
        const int status = program.entry(static_cast<int>(storage.size()), argv.data());
        world.note_entry_returned();
        scheduler.end_run({status, std::nullopt});
    } catch (const Exited& exited) {
        scheduler.end_run({exited.status, std::nullopt});
    } catch (const Stopped& stop) {
        scheduler.end_run({std::nullopt, stop});
    }
    // Every other thread unwinds and is joined before the outcome is returned.
    const RunEnd end = scheduler.shut_down();
    world.fpga().catch_up();  // what the chips heard up to the end, for the report
    std::fflush(stdout);
    return World::Outcome{end.exit_status, end.stop};
}

}  // namespace sim
