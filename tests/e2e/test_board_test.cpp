// The board-test program end to end on the simulated control unit, as a test engineer runs
// it: q7-sim --program=board-test -- ARG...
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "named_cases.h"
#include "process.h"
#include "startup_text.h"

namespace {

using cases::PrintTo;

const std::string kSim = Q7_SIM_PATH;

struct BoardRun {
    ProcessResult process;
    nlohmann::json report;
    std::string trace;
};

BoardRun run_board_test(std::vector<std::string> sim_options,
                        const std::vector<std::string>& args = {}) {
    const std::string report = temp_path("report.json");
    const std::string trace = temp_path("trace");
    std::vector<std::string> argv = {kSim, "--judge", "--program=board-test", "--report=" + report,
                                     "--trace=" + trace};
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    argv.push_back("--");
    argv.insert(argv.end(), args.begin(), args.end());
    BoardRun r;
    r.process = run_process(argv);
    const std::string json = read_file(report);
    r.report = json.empty() ? nlohmann::json() : nlohmann::json::parse(json);
    r.trace = read_file(trace);
    return r;
}

// The values the trace shows written to a register, in order.
std::vector<uint32_t> writes_to(const std::string& trace, int reg) {
    std::vector<uint32_t> values;
    std::istringstream lines(trace);
    std::string us, kind, value;
    int r = 0;
    while (lines >> us >> kind >> r >> value) {
        if (kind == "W" && r == reg) {
            values.push_back(static_cast<uint32_t>(std::stoul(value, nullptr, 16)));
        }
    }
    return values;
}

bool powered_a_board(const std::string& trace) {
    for (uint32_t v : writes_to(trace, 38)) {
        if (v != 0) {
            return true;
        }
    }
    return false;
}

std::string summary_line(const char* chip, const char* temps, const char* steps, int nonces = 0) {
    return std::string("\n--- q7_board_test: ") + chip + " " + temps + ", " + steps + ", nonces " +
           std::to_string(nonces) + "\n";
}

// The line of a chip that failed, naming what it missed.
std::string failed_line(const char* chip, const char* missed) {
    return std::string("\n!!! q7_board_test: ") + chip + " failed: " + missed + "\n";
}

constexpr const char* kAllOk = "init ok, nonce diff ok, nonce interval ok, seed ok";
constexpr const char* kTemps = "board temperature 45, chip temperature 60";
constexpr const char* kNoTemps = "board temperature none, chip temperature none";
constexpr const char* kInitOnly = "init ok, nonce diff not run, nonce interval not run, seed not run";

TEST(BoardTestProgram, AGoodBoardPassesWithTheGreenLed) {
    const BoardRun r = run_board_test({}, {"--seconds=3"});
    EXPECT_EQ(r.process.status, 0) << r.process.err;
    const std::string& out = r.process.out;
    for (const char* chip : {"UART1 ASIC0", "UART1 ASIC1", "UART8 ASIC0", "UART8 ASIC1"}) {
        EXPECT_NE(out.find(summary_line(chip, kTemps, kAllOk, 2)), std::string::npos) << chip;
    }
    EXPECT_TRUE(out.ends_with("\n--- q7_board_test: board test passed\n\n")) << out;
    EXPECT_EQ(out.find("!!!"), std::string::npos) << out;
    EXPECT_EQ(r.report["exit_status"], 0);
    EXPECT_EQ(r.report["leds"]["green"], "1");
    EXPECT_EQ(r.report["leds"]["red"], "0");

    // The board got each step once and the temperature phase's queries.
    for (const auto& chip : r.report["chips"]) {
        if (chip["channel"] != 1 && chip["channel"] != 8) {
            EXPECT_TRUE(chip["frames"].empty()) << chip;
            continue;
        }
        for (const char* code : {"0", "1", "2", "3", "5"}) {
            EXPECT_EQ(chip["frames"][code], 1) << chip << code;
        }
        EXPECT_GE(chip["frames"]["9"].get<int>(), 2) << chip;
        EXPECT_EQ(chip["frames"]["9"], chip["frames"]["4"]);
    }

    // The LCD shows the board's name first, then the test's progress each second.
    const auto& frames = r.report["lcd_frames"];
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].get<std::string>().substr(0, 2), "Q7");
    const std::string last = r.report["lcd"];
    EXPECT_EQ(last.substr(16, 32), "  set seed done  Begin read temp");
    bool showed_init_done = false;
    for (const auto& f : frames) {
        showed_init_done |= f.get<std::string>().substr(16, 16) == "   init done    ";
    }
    EXPECT_TRUE(showed_init_done);
    // The seconds counter went up with the test: about 4 s of steps and the 3 s phase.
    EXPECT_EQ(last.substr(0, 8), "   time ");
    EXPECT_GE(std::stoi(last.substr(8)), 6);
}

struct FaultyCase {
    const char* label;
    const char* fault;
    const char* fail_line;
    std::vector<std::string> summary;  // the chip lines, in the failure order
    std::vector<const char*> failed;   // why each chip failed, in the same order; null: it did not
    const char* never_sent;            // a command code no chip received
};

// A chip fails only for a step that ran, or for answers it did not give in a temperature phase
// that ran: the steps after the one that failed were not run, and hold nothing against the
// other chips.
const FaultyCase kFaultyCases[] = {
    {"a silent chip fails init, and the steps after it are not run",
     "--fault=silent:8:1",
     "\n!!!Q7_init: port1 Uart8 ASIC1 init fail!!!\n",
     {summary_line("UART1 ASIC0", kNoTemps, kInitOnly),
      summary_line("UART1 ASIC1", kNoTemps, kInitOnly),
      summary_line("UART8 ASIC0", kNoTemps, kInitOnly),
      summary_line("UART8 ASIC1", kNoTemps,
                   "init failed, nonce diff not run, nonce interval not run, seed not run")},
     {nullptr, nullptr, nullptr, "init not acknowledged"},
     "1"},
    {"a chip that ignores the nonce difficulty fails that step alone",
     "--fault=ignore:8:1:1",
     "\n!!!Q7_set_nonce_diff: port1 Uart8 ASIC1 set nonce diff fail!!!\n",
     {summary_line("UART1 ASIC0", kNoTemps,
                   "init ok, nonce diff ok, nonce interval not run, seed not run"),
      summary_line("UART1 ASIC1", kNoTemps,
                   "init ok, nonce diff ok, nonce interval not run, seed not run"),
      summary_line("UART8 ASIC0", kNoTemps,
                   "init ok, nonce diff ok, nonce interval not run, seed not run"),
      summary_line("UART8 ASIC1", kNoTemps,
                   "init ok, nonce diff failed, nonce interval not run, seed not run")},
     {nullptr, nullptr, nullptr, "nonce difficulty not acknowledged"},
     "5"},
    {"an error status on the nonce interval ends the sequence before the seed",
     "--fault=reply-status:8:1:5:19",
     "\n!!!Q7_set_nonce_interval: port1 Uart8 ASIC1 set nonce interval fail!!!\n",
     {summary_line("UART1 ASIC0", kNoTemps,
                   "init ok, nonce diff ok, nonce interval ok, seed not run"),
      summary_line("UART1 ASIC1", kNoTemps,
                   "init ok, nonce diff ok, nonce interval ok, seed not run"),
      summary_line("UART8 ASIC0", kNoTemps,
                   "init ok, nonce diff ok, nonce interval ok, seed not run"),
      summary_line("UART8 ASIC1", kNoTemps,
                   "init ok, nonce diff ok, nonce interval failed, seed not run")},
     {nullptr, nullptr, nullptr, "nonce interval not acknowledged"},
     "2"},
    {"an error status on the seed fails the last step",
     "--fault=reply-status:1:0:2:19",
     "\n!!!Q7_set_seed: port1 Uart1 ASIC0 set seed fail!!!\n",
     {summary_line("UART1 ASIC0", kNoTemps,
                   "init ok, nonce diff ok, nonce interval ok, seed failed"),
      summary_line("UART1 ASIC1", kNoTemps, kAllOk), summary_line("UART8 ASIC0", kNoTemps, kAllOk),
      summary_line("UART8 ASIC1", kNoTemps, kAllOk)},
     {"seed not acknowledged", nullptr, nullptr, nullptr},
     "3"},
};

class FaultyChip : public ::testing::TestWithParam<FaultyCase> {};

TEST_P(FaultyChip, FailsTheTestWithTheRedLed) {
    const FaultyCase& c = GetParam();
    const BoardRun r = run_board_test({c.fault}, {"--seconds=2"});
    EXPECT_EQ(r.process.status, 2) << r.process.err;
    const std::string& out = r.process.out;
    EXPECT_NE(out.find(c.fail_line), std::string::npos) << out;
    std::string summary;
    for (const std::string& line : c.summary) {
        summary += line;
    }
    const char* const chips[] = {"UART1 ASIC0", "UART1 ASIC1", "UART8 ASIC0", "UART8 ASIC1"};
    for (size_t i = 0; i < 4; ++i) {
        if (c.failed[i] != nullptr) {
            summary += failed_line(chips[i], c.failed[i]);
        }
    }
    EXPECT_NE(out.find(summary + "\n--- q7_board_test: nonce total 0\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n!!! q7_board_test: board test failed\n\n")) << out;
    EXPECT_EQ(out.find(" failed: "), out.rfind(" failed: ")) << "one chip failed: " << out;
    EXPECT_EQ(r.report["leds"]["red"], "1");
    EXPECT_EQ(r.report["leds"]["green"], "0");
    for (const auto& chip : r.report["chips"]) {
        EXPECT_FALSE(chip["frames"].contains(c.never_sent)) << chip;
        EXPECT_FALSE(chip["frames"].contains("9")) << chip;  // no temperature phase
    }
}

INSTANTIATE_TEST_SUITE_P(, FaultyChip, ::testing::ValuesIn(kFaultyCases), cases::ByLabel());

// The line of a run that ends before its work: the unit left safe.
const std::string kSafe =
    "\n--- q7_board_test: every connector powered off, every chain held in reset\n";

struct NothingCase {
    const char* label;
    std::vector<std::string> options;
    const char* config;  // the text of a configuration file given with --config, or null
    std::string last_lines;
    bool brought_up;  // the bring-up ran (without powering a board)
    const char* lcd_name;
};

const NothingCase kNothingCases[] = {
    {"no board on any connector",
     {"--boards=none"},
     nullptr,
     "---single_Q7_board_test: release reset hashboard\n\n"
     "\n!!! q7_board_test: no hash board detected\n\n" + kSafe,
     true,
     "Q7"},
    {"a board name of another type",
     {},
     "# the board of this unit\nName=Z9\n",
     "\n!!! q7_board_test: the board named in /usr/bin/Config.ini is not a Q7 board\n\n" + kSafe,
     false,
     "Z9"},
    {"no configuration file",
     {"--no-config"},
     nullptr,
     "\n!!! q7_board_test: /usr/bin/Config.ini is missing: it names the board to test\n\n" + kSafe,
     false,
     "  "},
};

class NothingToTest : public ::testing::TestWithParam<NothingCase> {};

TEST_P(NothingToTest, StopsWithStatus2BeforeTheBoardIsPowered) {
    const NothingCase& c = GetParam();
    std::vector<std::string> options = c.options;
    if (c.config != nullptr) {
        const std::string path = temp_path("Config.ini");
        std::ofstream(path) << c.config;
        options.push_back("--config=" + path);
    }
    const BoardRun r = run_board_test(options);
    EXPECT_EQ(r.process.status, 2) << r.process.err;
    EXPECT_TRUE(r.process.out.ends_with(c.last_lines)) << r.process.out;
    EXPECT_FALSE(powered_a_board(r.trace));
    EXPECT_EQ(writes_to(r.trace, 15).empty(), !c.brought_up);
    EXPECT_EQ(writes_to(r.trace, 38).back(), 0u) << "left powered off";
    EXPECT_EQ(writes_to(r.trace, 13).back(), 0xFFFFu) << "left in reset";
    EXPECT_EQ(r.process.out.find("Q7_init"), std::string::npos);
    EXPECT_EQ(r.report["leds"]["red"], "1");
    EXPECT_EQ(r.report["leds"]["green"], "0");
    EXPECT_EQ(r.report["lcd_frames"][0].get<std::string>().substr(0, 2), c.lcd_name);
}

INSTANTIATE_TEST_SUITE_P(, NothingToTest, ::testing::ValuesIn(kNothingCases), cases::ByLabel());

// A board pulled out during the test's steps or its temperature phase: every connector off
// at once, the test abandoned and failed as removed; no chip is passed or blamed for what it
// did not finish.
TEST(BoardTestProgram, ABoardPulledOutDuringTheTestIsNeitherPassedNorBlamed) {
    // In the steps, in the temperature phase, and in the watcher's last reads before the test
    // ends by itself (at 8.43 s), which the watcher has not yet seen.
    for (const char* at : {"1.5", "3", "6", "8.4"}) {
        SCOPED_TRACE(at);
        const std::string result = temp_path("pulled.json");
        const BoardRun r = run_board_test({"--boards=J2", std::string("--remove=J2@") + at},
                                          {"--seconds=3", "--result=" + result});
        EXPECT_EQ(r.process.status, 2) << r.process.err;
        EXPECT_NE(r.process.out.find("!!! q7_board_test: the board is no longer seen"),
                  std::string::npos)
            << r.process.out;
        const nlohmann::json doc = nlohmann::json::parse(read_file(result));
        EXPECT_EQ(doc["passed"], false);
        EXPECT_EQ(doc["why"], "the board was removed");
        for (const nlohmann::json& chip : doc["chips"]) {
            SCOPED_TRACE(chip.dump());
            EXPECT_EQ(chip["verdict"], "not run");
            for (const auto& [step, verdict] : chip["step_verdicts"].items()) {
                EXPECT_NE(verdict, "failed") << step;
            }
        }
        const std::vector<uint32_t> power = writes_to(r.trace, 38);
        ASSERT_FALSE(power.empty());
        EXPECT_EQ(power.back(), 0u);
        EXPECT_EQ(r.report["unsafe_power_ups"], 0);
    }
}

// The phase of one second on J4 ends at 5.43 s; the program reads on until its next tick
// (6.43 s), and only then are the answers still missing failures. A stop before that blames
// no chip for an answer that was still to be read: such a chip is not run.
TEST(BoardTestProgram, AStopAfterThePhaseBlamesNoChipStillToBeRead) {
    const struct {
        const char* at;
        std::vector<std::string> verdicts;
    } cases[] = {
        {"5.3", {"not run", "not run", "not run", "not run"}},
        {"5.449", {"passed", "not run", "passed", "not run"}},
        {"6", {"passed", "passed", "passed", "passed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        const std::string result = temp_path("stopped.json");
        const BoardRun r = run_board_test({"--boards=J4", std::string("--signal=INT@") + c.at},
                                          {"--seconds=1", "--result=" + result});
        EXPECT_EQ(r.process.status, 130) << r.process.err;
        const nlohmann::json doc = nlohmann::json::parse(read_file(result));
        EXPECT_EQ(doc["passed"], false);
        std::vector<std::string> verdicts;
        for (const nlohmann::json& chip : doc["chips"]) {
            verdicts.push_back(chip["verdict"]);
        }
        EXPECT_EQ(verdicts, c.verdicts);
    }
}

TEST(BoardTestProgram, WithoutTheFpgaTheStartUpFailsWithStatus1) {
    const BoardRun r = run_board_test({"--missing=fpga"});
    EXPECT_EQ(r.process.status, 1);
    EXPECT_EQ(r.process.out, kStartupFailureOut);
    EXPECT_EQ(r.trace, "");
    EXPECT_EQ(r.report["leds"]["red"], nullptr);
}

TEST(BoardTestProgram, OptionsHelpAndVersion) {
    const std::string usage = "Usage: q7-board-test [--seconds=N] [--progress] [--result=FILE] [--metrics=FILE]\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out_start;  // when it is not refused
        std::string refusal;    // the one line on standard error, before its pointer to --help
    } const cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, "q7-board-test ", ""},
        {{"--bogus"}, 64, "", "unknown option '--bogus'"},
        {{"--seconds=x"}, 64, "", "--seconds takes 1 to 86400 seconds, not 'x'"},
        {{"--seconds=-1"}, 64, "", "--seconds takes 1 to 86400 seconds, not '-1'"},
        {{"--seconds=0"}, 64, "", "--seconds takes 1 to 86400 seconds, not '0'"},
        {{"--seconds"}, 64, "",
         "option '--seconds' needs its value after '=' in the same word: --seconds=N"},
        {{"--seconds", "5"}, 64, "",
         "option '--seconds' needs its value after '=' in the same word: --seconds=N"},
        {{"--second=5"}, 64, "",
         "unknown option '--second=5': options are written out whole, as --seconds=N"},
        {{"12", "1"}, 64, "", "unexpected argument '12'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const BoardRun r = run_board_test({}, c.args);
        EXPECT_EQ(r.process.status, c.status);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.process.out.rfind(c.out_start, 0), 0u) << r.process.out;
        } else {
            EXPECT_EQ(r.process.out, "");
            EXPECT_NE(r.process.err.find("q7-board-test: " + c.refusal +
                                         " (see q7-board-test --help)\n"),
                      std::string::npos)
                << r.process.err;
        }
        EXPECT_EQ(r.trace, "");  // nothing of the control unit was touched
    }
}

TEST(BoardTestProgram, TheSameScenarioPrintsTheSameBytesOnEveryRun) {
    for (const char* fault : {"--fault=init-after:8:0:2", "--fault=silent:1:1"}) {
        SCOPED_TRACE(fault);
        const BoardRun a = run_board_test({fault}, {"--seconds=2"});
        const BoardRun b = run_board_test({fault}, {"--seconds=2"});
        EXPECT_EQ(a.process.out, b.process.out);
        EXPECT_EQ(a.trace, b.trace);
        EXPECT_EQ(a.report["lcd_frames"], b.report["lcd_frames"]);
        EXPECT_EQ(a.report["virtual_us"], b.report["virtual_us"]);
        EXPECT_FALSE(a.process.out.empty());
    }
}

}  // namespace
