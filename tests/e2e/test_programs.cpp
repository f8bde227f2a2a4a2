// The programs end to end, as their users run them: output, files and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "process.h"

namespace {

const std::string kUpgrade = Q7_UPGRADE_PATH;
const std::string kSim = Q7_SIM_PATH;

constexpr const char* kStartupFailure =
    "\n\n--- cgpu_init\n"
    "/dev/axi_fpga_dev open failed. fd = -1\n"
    "\n\n--- quarvel_axi_close\n"
    "green led closed!!!\n"
    "red led closed!!!\n"
    "key closed!!!\n"
    "lcd close failed!!!\n"
    "\n\n--- cgpu_init fail\n";

TEST(Programs, UpgradeWithoutTheFpgaReportsTheFailedStartUpAndExits1) {
    struct stat st;
    if (::stat("/dev/axi_fpga_dev", &st) == 0) {
        GTEST_SKIP() << "this machine has the FPGA";
    }
    ProcessResult r = run_process({kUpgrade, "12", "1"});
    EXPECT_EQ(r.out, kStartupFailure);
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

TEST(Programs, SimulatorMissingFpgaGivesTheStartUpFailure) {
    ProcessResult r = run_process({kSim, "--missing=fpga", "--", "12", "1"});
    EXPECT_EQ(r.out, kStartupFailure);
    EXPECT_EQ(r.status, 1);
}

TEST(Programs, SimulatorStopsAtTheTimeLimit) {
    const std::string report = temp_path("report.json");
    ProcessResult r = run_process(
        {kSim, "--fault=fpga-init-stuck", "--time-limit=1.5", "--report=" + report});
    EXPECT_EQ(r.status, 124);
    EXPECT_NE(r.out.find("---single_Q7_board_test: init fpga\n\n"), std::string::npos);
    auto j = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(j["exit_status"], nullptr);
    EXPECT_EQ(j["time_limit_reached"], true);
    EXPECT_EQ(j["virtual_us"], 1500000);
}

TEST(Programs, SimulatorRefusesBadOptionsWith64) {
    const char* const bad[] = {
        "--boards=J5",      "--id=J9",          "--fault=melt:1:0",   "--fault=silent:1",
        "--missing=disk",   "--time-limit=0",   "--program=nothing",  "--firmware=/nonexistent",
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
