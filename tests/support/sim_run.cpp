/*
 * Starts the simulator with the program's arguments behind the separator, waits for it to end,
 * then gathers what the run left in temporary files into one SimRun.
 */
#include "sim_run.h"

SimRun run_sim(const std::vector<std::string>& sim_options, std::vector<std::string> args,
               bool with_result, bool with_report) {
    const std::string trace = temp_path("trace");
    const std::string report = temp_path("report.json");
    const std::string result = temp_path("result.json");
    std::vector<std::string> argv = {Q7_SIM_PATH, "--judge", "--trace=" + trace};
    if (with_report) {
        argv.push_back("--report=" + report);
    }
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    argv.push_back("--");
    if (with_result) {
        args.push_back("--result=" + result);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    SimRun r;
    r.process = run_process(argv);
    r.trace = read_file(trace);
    const std::string report_text = with_report ? read_file(report) : std::string();
    r.report = report_text.empty() ? nlohmann::json() : nlohmann::json::parse(report_text);
    // Read even when with_result is false: the path is a fresh one, so the text comes back empty
    // and the result stays null. Text that is not JSON makes parse throw.
    const std::string result_text = read_file(result);
    r.result = result_text.empty() ? nlohmann::json() : nlohmann::json::parse(result_text);
    return r;
}
