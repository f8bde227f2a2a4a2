// q7-sim run as its own process with the program's arguments after "--", keeping the register
// trace and, when asked, the simulator's report and the program's result file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"

struct SimRun {
    ProcessResult process;
    std::string trace;
    nlohmann::json report;  // the simulator's, null when not asked for
    nlohmann::json result;  // the program's result file, null when it wrote none
};

// q7-sim SIM_OPTIONS -- ARGS [--result=FILE]: the result file is asked of the program behind
// its other arguments.
SimRun run_sim(const std::vector<std::string>& sim_options, std::vector<std::string> args,
               bool with_result = true, bool with_report = false);
