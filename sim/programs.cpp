/*
 * Looks a program up by its command-line name and calls its entry function in this process with a
 * rebuilt argv, turning a normal return into an exit status and a thrown Stopped into a stop
 * reason.
 */
#include "programs.h"

#include <cstdio>

#include "run/main.h"

namespace sim {

namespace {
constexpr Program kPrograms[] = {
    {"upgrade", "q7-upgrade", q7_upgrade_main},
};
}

const Program* find_program(const std::string& name) {
    for (const Program& p : kPrograms) {
        if (name == p.name) {
            return &p;
        }
    }
    return nullptr;
}

World::Outcome run_program(World& world, const Program& program,
                           const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.emplace_back(program.binary);
    storage.insert(storage.end(), args.begin(), args.end());
    // These pointers refer into storage, so storage must not grow once this loop has begun.
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    ActiveWorld active(world);
    World::Outcome outcome;
    try {
        outcome.exit_status = program.entry(static_cast<int>(storage.size()), argv.data());
    } catch (const Stopped& stop) {
        outcome.stop = stop;
    }
    std::fflush(stdout);
    return outcome;
}

}  // namespace sim
