// The metrics of real runs on the simulated control unit: each program's result file turned
// into its metrics file as the programs do at the end of a run (q7-metrics-of-result), and
// checked by promtool, the Prometheus project's own checker of the format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_cases.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using cases::PrintTo;

// Runs a simulated scenario, converts the result file it leaves into metrics text and looks for
// the expected samples in that text. A table of cases drives one parameterized test: each case
// gives the simulator's options, the program's arguments, the exit status and the sample lines.
// The steps depend on each other through two files in a temporary folder, so a wrong exit status
// or a failed conversion ends the case early. Where the build found promtool, the same metrics
// file then goes through its format check.
const std::string kSim = Q7_SIM_PATH;
const std::string kMetricsOfResult = Q7_METRICS_OF_RESULT_PATH;
const std::string kPromtool = Q7_PROMTOOL;  // empty when the build found none

// `sim_options` goes before the "--" on the simulator's command line and `args` after it, so
// swapping them would hand an option to the wrong reader. An empty `args` gives the campaign over
// 12 chips.
struct RunCase {
    const char* label;
    std::vector<std::string> sim_options;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // sample lines the metrics must hold
};

// Blocks hold 256 bytes (the default 16384-byte image has 64), so 1000 bytes make 4 blocks. One
// refused block leaves 3 acknowledged and exit status 2. The interrupted run ends with 143, which
// is 128 plus SIGTERM's number 15, with 3 of its 12 chips upgraded.
const RunCase kRunCases[] = {
    {"a good upgrade",
     {"--firmware-size=1000"},
     {"12", "1"},
     0,
     {R"(q7_run_exit_status{program="q7-upgrade"} 0)",
      R"(q7_run_interrupted{program="q7-upgrade"} 0)", "q7_image_size_bytes{program=\"q7-upgrade\"} 1000",
      R"(q7_chip_upgraded{program="q7-upgrade",connector="J4",channel="12",chip="1"} 1)",
      R"(q7_chip_blocks_acknowledged{program="q7-upgrade",connector="J4",channel="12",chip="1"} 4)",
      R"(q7_chip_upgrade_result{program="q7-upgrade",connector="J4",channel="12",chip="1"} 0)"}},
    {"a chip refusing a block",
     {"--firmware-size=1000", "--fault=status:12:1:1:18"},
     {"12", "1"},
     2,
     {R"(q7_run_exit_status{program="q7-upgrade"} 2)",
      R"(q7_chip_upgraded{program="q7-upgrade",connector="J4",channel="12",chip="1"} 0)",
      R"(q7_chip_blocks{program="q7-upgrade",connector="J4",channel="12",chip="1"} 4)",
      R"(q7_chip_blocks_acknowledged{program="q7-upgrade",connector="J4",channel="12",chip="1"} 3)",
      "q7_upgrade_chips_upgraded{program=\"q7-upgrade\"} 0"}},
    {"a failed start-up",
     {"--missing=fpga"},
     {"12", "1"},
     1,
     {R"(q7_run_exit_status{program="q7-upgrade"} 1)",
      R"(q7_chip_upgraded{program="q7-upgrade",connector="J4",channel="12",chip="1"} 0)"}},
    // SIGTERM during the upgrade of chip 0 on channel 10, the fourth of the campaign.
    {"an interrupted campaign",
     {"--firmware-size=1000", "--signal=TERM@28.25"},
     {},
     143,
     {R"(q7_run_exit_status{program="q7-upgrade"} 143)",
      R"(q7_run_interrupted{program="q7-upgrade"} 1)", "q7_upgrade_chips_targeted{program=\"q7-upgrade\"} 12",
      "q7_upgrade_chips_upgraded{program=\"q7-upgrade\"} 3",
      R"(q7_chip_upgraded{program="q7-upgrade",connector="J3",channel="10",chip="0"} 0)"}},
    {"a good board test",
     {"--program=board-test"},
     {"--seconds=3"},
     0,
     {R"(q7_run_exit_status{program="q7-board-test"} 0)", R"(q7_board_passed{program="q7-board-test",connector="J2"} 1)",
      R"(q7_board_chip_passed{program="q7-board-test",connector="J2",channel="8",chip="1"} 1)",
      R"(q7_board_chip_board_temperature_raw{program="q7-board-test",connector="J2",channel="1",chip="0"} 45)",
      R"(q7_board_chip_temperature_raw{program="q7-board-test",connector="J2",channel="1",chip="0"} 60)"}},
    {"a board test with a chip returning no nonce",
     {"--program=board-test", "--fault=no-nonce:8:1"},
     {"--seconds=3"},
     2,
     {R"(q7_board_passed{program="q7-board-test",connector="J2"} 0)",
      R"(q7_board_chip_passed{program="q7-board-test",connector="J2",channel="8",chip="1"} 0)",
      R"(q7_board_chip_nonces{program="q7-board-test",connector="J2",channel="8",chip="1"} 0)",
      R"(q7_board_chip_passed{program="q7-board-test",connector="J2",channel="8",chip="0"} 1)"}},
    {"a board test without a board",
     {"--program=board-test", "--boards=none"},
     {},
     2,
     {R"(q7_board_passed{program="q7-board-test",connector=""} 0)"}},
};

class RunMetrics : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunMetrics, AreWhatTheResultFileSaysInAFormatPromtoolAccepts) {
    const RunCase& c = GetParam();
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string result = dir.file("result.json");
    const std::string metrics = dir.file("q7.prom");

    // The result option is added last, behind the "--", because the program writes that file and
    // not the simulator.
    std::vector<std::string> argv = {kSim, "--judge"};
    argv.insert(argv.end(), c.sim_options.begin(), c.sim_options.end());
    argv.push_back("--");
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("--result=" + result);
    const ProcessResult run = run_process(argv);
    ASSERT_EQ(run.status, c.status) << run.out << run.err;

    // Conversion must succeed for failed and interrupted runs too, since their results are also to
    // be reported.
    const ProcessResult converted = run_process({kMetricsOfResult, result, metrics});
    ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
    const std::string text = read_file(metrics);
    for (const std::string& line : c.lines) {
        // The newlines on both sides force a whole-line match: without the last one, an expected
        // value of 1 would also be found in a line ending in 12.
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }

    // The skip stands after the sample checks, so those run on machines without promtool as well;
    // a failure they recorded still fails the test.
    if (kPromtool.empty()) {
        GTEST_SKIP() << "promtool was not found when the build was configured, so the format "
                        "is not checked (scripts/install-deps installs Debian's prometheus, "
                        "which carries it)";
    }
    // The checker reads the metrics from standard input, so the file's path is passed beside the
    // command and not as one of its words.
    const ProcessResult check = run_host_process({kPromtool, "check", "metrics"}, metrics);
    EXPECT_EQ(check.status, 0) << check.out << check.err << text;
    // Remarks count as failures: the checker has to print nothing on either stream.
    EXPECT_EQ(check.out + check.err, "") << text;
}

INSTANTIATE_TEST_SUITE_P(, RunMetrics, ::testing::ValuesIn(kRunCases), cases::ByLabel());

}  // namespace
