// The programs end to end, as their users run them: output, files and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "process.h"
#include "startup_text.h"

namespace {

const std::string kUpgrade = Q7_UPGRADE_PATH;
const std::string kSim = Q7_SIM_PATH;

TEST(Programs, UpgradeWithoutTheFpgaReportsTheFailedStartUpAndExits1) {
    struct stat st;
    if (::stat("/dev/axi_fpga_dev", &st) == 0) {
        GTEST_SKIP() << "this machine has the FPGA";
    }
    ProcessResult r = run_process({kUpgrade, "12", "1"});
    EXPECT_EQ(r.out, kStartupFailureOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST(Programs, SimulatorRunsTheUpgradeWithTraceAndReport) {
    const std::string trace = temp_path("trace");
    const std::string report = temp_path("report.json");
    ProcessResult r =
        run_process({kSim, "--trace=" + trace, "--report=" + report, "--", "12", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\n\n--- cgpu_init\nmmap axi_fpga_addr = 0x76fff000\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n--- Q7_check_chain, We use J2: Uart 1, Uart 8, I2c 0\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("exited with status 0"), std::string::npos) << r.err;

    std::istringstream lines(read_file(trace));
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first, "0 R 0 0x00000725");
    EXPECT_EQ(second, "0 W 32 0x80008000");

    auto j = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(j["exit_status"], 0);
    EXPECT_EQ(j["time_limit_reached"], false);
    EXPECT_GE(j["register_writes"].get<int>(), 10);
    EXPECT_EQ(j["chips"].size(), 12u);
    EXPECT_EQ(j["chips"][0]["channel"], 1);
    EXPECT_EQ(j["lcd"], nullptr);
    EXPECT_EQ(j["leds"]["red"], nullptr);

    // The same scenario gives the same bytes on every run.
    const std::string trace2 = temp_path("trace");
    ProcessResult again = run_process({kSim, "--trace=" + trace2, "--", "12", "1"});
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(read_file(trace2), read_file(trace));
}

TEST(Programs, SimulatorAllChipsRunExits0OnlyWhenEveryChipWasUpgraded) {
    struct {
        const char* name;
        std::vector<std::string> options;
        int status;
        int spoiled_channel, spoiled_chip;  // -1: none
    } const cases[] = {
        {"every chip upgraded", {}, 0, -1, -1},
        {"one chip refuses a block", {"--fault=status:10:0:5:18"}, 2, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = temp_path("report.json");
        std::vector<std::string> argv = {kSim, "--report=" + report};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ProcessResult r = run_process(argv);
        EXPECT_EQ(r.status, c.status) << r.err;

        auto j = nlohmann::json::parse(read_file(report));
        EXPECT_EQ(j["exit_status"], c.status);
        ASSERT_EQ(j["chips"].size(), 12u);
        for (const auto& chip : j["chips"]) {
            const int ch = chip["channel"];
            const int index = chip["chip"];
            const bool spoiled = ch == c.spoiled_channel && index == c.spoiled_chip;
            SCOPED_TRACE(std::to_string(ch) + "/" + std::to_string(index));
            EXPECT_EQ(chip["firmware_matches"], !spoiled);
            const std::string line =
                (spoiled ? "\n!!! single_Q7_board_test: UART"
                         : "\n--- single_Q7_board_test: UART") +
                std::to_string(ch) + " ASIC" + std::to_string(index) +
                (spoiled ? " not upgraded, result 0, 1 block not acknowledged\n"
                         : " upgraded, result 0, 0 blocks not acknowledged\n");
            EXPECT_NE(r.out.find(line), std::string::npos) << line;
        }
        size_t upgraded = 0;  // one line for each chip that was
        const std::string head = "\n--- single_Q7_board_test: UART";
        for (size_t at = r.out.find(head); at != std::string::npos; at = r.out.find(head, at + 1)) {
            ++upgraded;
        }
        EXPECT_EQ(upgraded, c.spoiled_channel < 0 ? 12u : 11u);
    }
}

TEST(Programs, SimulatorMissingFpgaGivesTheStartUpFailure) {
    ProcessResult r = run_process({kSim, "--missing=fpga", "--", "12", "1"});
    EXPECT_EQ(r.out, kStartupFailureOut);
    EXPECT_EQ(r.status, 1);
}

TEST(Programs, SimulatorStopsAtTheTimeLimit) {
    const std::string report = temp_path("report.json");
    ProcessResult r =
        run_process({kSim, "--fault=fpga-init-stuck", "--time-limit=1.5", "--report=" + report});
    EXPECT_EQ(r.status, 124);
    EXPECT_NE(r.out.find("---single_Q7_board_test: init fpga\n\n"), std::string::npos);
    auto j = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(j["exit_status"], nullptr);
    EXPECT_EQ(j["time_limit_reached"], true);
    EXPECT_EQ(j["virtual_us"], 1500000);
}

TEST(Programs, SimulatorRefusesBadOptionsWith64) {
    const char* const bad[] = {
        "--boards=J5",       "--id=J9",          "--fault=melt:1:0",    "--fault=silent:1",
        "--missing=disk",    "--time-limit=0",   "--program=nothing",   "--firmware=/nonexistent",
        "--firmware-size=x", "--no-such-option", "--fault=no-memory:0",
    };
    for (const char* option : bad) {
        SCOPED_TRACE(option);
        ProcessResult r = run_process({kSim, option});
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("q7-sim: "), std::string::npos);
    }
}

TEST(Programs, SimulatorIdentificationWordFollowsTheBoards) {
    struct {
        std::vector<std::string> options;
        const char* detection;  // nullptr: no board detected
    } const cases[] = {
        {{"--boards=J4"}, "We use J4: Uart 3, Uart 12, I2c 2"},
        {{"--boards=J3,J4"}, "We use J3: Uart 2, Uart 10, I2c 1"},
        {{"--boards=none"}, nullptr},
        {{"--id=0x04003008"}, "We use J4: Uart 3, Uart 12, I2c 2"},
        {{"--boards=J2", "--id=none"}, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kSim};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--time-limit=1", "--", "12", "1"});
        ProcessResult r = run_process(argv);
        SCOPED_TRACE(c.options[0]);
        if (c.detection) {
            EXPECT_NE(r.out.find(c.detection), std::string::npos);
        } else {
            EXPECT_EQ(r.out.find("We use"), std::string::npos);
        }
    }
}

TEST(Programs, SimulatorHelpAndVersion) {
    ProcessResult help = run_process({kSim, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("Usage: q7-sim [OPTION]... [-- ARG...]"), std::string::npos);
    ProcessResult version = run_process({kSim, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err.rfind("q7-sim ", 0), 0u);
}

}  // namespace
