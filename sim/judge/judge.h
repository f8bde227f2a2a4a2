// The judge: after a run, every claim the program made (its closing lines on standard output,
// its exit status, its result, metrics and log files, the LCD frames and LEDs it drove, the
// power it switched) is checked against what really happened on the simulated unit.
//
// Every output is read as untrusted text: a torn or malformed file or line is itself a false
// claim, never a crash of the judge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unit/world.h"

namespace sim {

struct FalseClaim {
    std::string source;   // "stdout", "exit", "result", "metrics", "log", "lcd", "leds", "power"
    std::string subject;  // "channel 12 chip 1", "board J2 at 1.2 s", "run"
    std::string said;
    std::string happened;
};

struct JudgeVerdict {
    uint64_t claims = 0;
    std::vector<FalseClaim> false_claims;
};

// What a program produced, as found after its run. A file it did not write (refused, never
// reached, left as it was) is absent.
struct ProgramOutputs {
    std::string program;  // as --program names it: upgrade, board-test or station
    std::vector<std::string> args;  // its command line, without its name
    std::optional<int> exit_status;
    std::string stdout_text;
    std::optional<std::string> result;
    std::optional<std::string> metrics;
    std::optional<std::string> log;  // the lines this run appended
    // The unit's inventory (--inventory, else the state folder's) as it stood before the run
    // and as the run left it, and the inventory's metrics file beside --metrics, when written.
    std::optional<std::string> inventory_before;
    std::optional<std::string> inventory;
    std::optional<std::string> inventory_metrics;
    std::string inventory_path;                   // the inventory's path, when one is kept
    std::optional<std::string> inventory_set_aside;  // FILE.bad as the run left it
};

// The output files a program's arguments name, and what stood at each before the run, so that
// what the run wrote can be told from what was there.
class OutputFiles {
  public:
    OutputFiles(const std::string& program, const std::vector<std::string>& args,
                const std::string& state_dir = "");
    // Reads what the run left: a file written anew, and the log's bytes appended by the run.
    void collect(ProgramOutputs* outputs) const;

  private:
    struct Before {
        std::string path;
        bool existed = false;
        uint64_t size = 0;
        uint64_t inode = 0;
        int64_t mtime_ns = 0;
    };
    static Before look(const std::string& path);
    std::optional<Before> result_;
    std::optional<Before> metrics_;
    std::optional<Before> log_;
    std::optional<Before> inventory_;
    std::optional<std::string> inventory_before_;
    std::optional<Before> inventory_metrics_;
};

// Judges the outputs of the run the world went through; the world's program has ended.
JudgeVerdict judge_run(World& world, const ProgramOutputs& outputs);

// The judge's part of the report: {"claims": N, "false": [{source, subject, said, happened}]}.
std::string judge_json(const JudgeVerdict& verdict);
// One line per false claim and the count, as q7-sim prints them on standard error.
std::string judge_lines(const JudgeVerdict& verdict);

}  // namespace sim
