// The programs end to end, as their users run them: output, files and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <sstream>

#include "process.h"
#include "startup_text.h"

namespace {

const std::string kUpgrade = Q7_UPGRADE_PATH;
const std::string kSim = Q7_SIM_PATH;

size_t count_lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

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

TEST(Programs, SimulatorStoppedInAnEndlessWaitExits124AndReleasesWhatTheProgramHeld) {
    // The last block of a 1000-byte image is answered without a header: the upgrade waits for
    // ever with the firmware file open and its image buffer taken. Built with the sanitizers,
    // a leak would turn 124 into LeakSanitizer's failure.
    const std::string report = temp_path("report.json");
    ProcessResult r = run_process({kSim, "--firmware-size=1000", "--fault=no-header:12:1:3",
                                   "--time-limit=30", "--report=" + report, "--", "12", "1"});
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\n--- TQ7251_upgrade_bin_file_with_ending\n"), std::string::npos);
    auto j = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(j["stopped"]["reason"], "time-limit");
    EXPECT_EQ(j["heap"]["live_blocks_at_end"], 1);
    EXPECT_EQ(j["heap"]["live_bytes_at_end"], 1001);
    EXPECT_EQ(j["files_open_at_end"]["streams"], 1);
}

// A file of `size` bytes that takes no room on disk.
std::string sparse_file(const std::string& name, off_t size) {
    const std::string path = temp_path(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

TEST(Programs, SimulatorRefusesWhatItCannotUseWith64AndOneLine) {
    constexpr off_t kImageLimit = 16 * 1024 * 1024;
    constexpr off_t kConfigLimit = 1024 * 1024;
    const std::string dir = temp_path("dir");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = temp_path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big_image = sparse_file("big.bin", kImageLimit + 1);
    const std::string big_config = sparse_file("big.ini", kConfigLimit + 1);
    struct Case {
        std::vector<std::string> options;
        const char* says;  // part of the line on standard error
    } const cases[] = {
        // Options and values that name nothing.
        {{"--boards=J5"}, "--boards takes a comma list"},
        {{"--boards="}, "--boards takes a comma list of J2, J3, J4, or none, not ''"},
        {{"--boards=J2,"}, "not 'J2,'"},
        {{"--boards=J2,,J4"}, "not 'J2,,J4'"},
        {{"--id=J9"}, "--id takes"},
        {{"--missing=disk"}, "--missing takes"},
        {{"--time-limit=0"}, "--time-limit takes"},
        {{"--program=nothing"}, "no program 'nothing'"},
        {{"--firmware-size=x"}, "--firmware-size takes"},
        {{"--firmware-size=16777217"}, "--firmware-size takes a number of bytes up to 16777216"},
        {{"--trace="}, "--trace takes a file name"},
        {{"--report="}, "--report takes a file name"},
        {{"--no-such-option"}, "unknown or incomplete option '--no-such-option'"},
        // Files it cannot use.
        {{"--firmware=/nonexistent"}, "'/nonexistent': No such file or directory"},
        {{"--firmware=" + dir}, "it is a directory"},
        {{"--firmware=/dev/zero"}, "'/dev/zero': it is not a regular file"},
        {{"--firmware=" + fifo}, "it is not a regular file"},
        {{"--firmware=/proc/self/mem"}, "cannot use the firmware file '/proc/self/mem': "},
        {{"--firmware=" + big_image}, "it is larger than 16777216 bytes"},
        {{"--config=/dev/urandom"}, "'/dev/urandom': it is not a regular file"},
        {{"--config=" + dir}, "it is a directory"},
        {{"--config=" + big_config}, "it is larger than 1048576 bytes"},
        // Faults that are malformed or cannot apply.
        {{"--fault=melt:1:0"}, "unknown fault 'melt:1:0'"},
        {{"--fault=silent:1"}, "needs 2 numbers"},
        {{"--fault=no-memory:0"}, "no-memory counts allocations from 1"},
        {{"--fault=silent:99:99"}, "channel 99 does not exist"},
        {{"--fault=silent:4:0"}, "channel 4 does not exist"},
        {{"--fault=tx-stuck:999"}, "channel 999 does not exist"},
        {{"--fault=tx-stuck:0"}, "channel 0 does not exist"},
        {{"--fault=silent:9:0"}, "channel 9 carries no chips"},
        {{"--fault=silent:12:2"}, "chip 2 does not exist"},
        {{"--boards=J2", "--fault=silent:12:1"}, "channel 12 is on J4, which carries no board"},
        {{"--fault=init-after:12:1:0"}, "init-after counts init frames from 1"},
        {{"--fault=status:12:1:5:300"}, "status 300 does not fit a status byte"},
        {{"--fault=reply-status:12:1:0:256"}, "status 256 does not fit a status byte"},
        {{"--fault=reply-status:12:1:4:1"}, "command 4 has no status that reply-status sets"},
        {{"--fault=reply-status:12:1:6:1"}, "command 6 has no status"},
        {{"--fault=reply-status:12:1:11:1"}, "command 11 has no status"},
        // The default image of 16384 bytes has blocks 0 to 63; the image may come after.
        {{"--fault=status:12:1:64:16"}, "block 64 does not exist"},
        {{"--fault=bad-sum:12:1:3", "--firmware-size=768"}, "block 3 does not exist"},
        {{"--fault=no-header:12:1:0", "--no-firmware"}, "block 0 does not exist"},
        {{"--fault=noise:12:1:5:4294967295"}, "noise takes 1 to 1017 bytes"},
        {{"--fault=noise:12:1:5:1018"}, "noise takes 1 to 1017 bytes"},
        {{"--fault=noise:12:1:5:0"}, "noise takes 1 to 1017 bytes"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A file whose size the file system shows as 0 is read no further than the limit.
    if (read_file("/proc/kallsyms").size() > kConfigLimit) {
        all.push_back({{"--config=/proc/kallsyms"}, "it is larger than 1048576 bytes"});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> argv = {kSim};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", "12", "1"});
        ProcessResult r = run_process(argv);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("q7-sim: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(count_lines(r.err), 2u) << "the line and the hint to --help: " << r.err;
    }
}

TEST(Programs, SimulatorTakesFilesAndFaultsAtTheirLimits) {
    // Each run starts: the missing FPGA ends it at once with the start-up failure.
    const std::string image = sparse_file("limit.bin", 16 * 1024 * 1024);
    const std::string config = sparse_file("limit.ini", 1024 * 1024);
    const std::vector<std::string> cases[] = {
        {"--firmware=" + image, "--config=" + config},
        {"--firmware-size=16777216"},
        {"--firmware-size=769", "--fault=bad-sum:12:1:3", "--fault=noise:12:1:3:1017"},
        {"--fault=status:12:1:63:255", "--fault=reply-status:12:1:10:255"},
        {"--fault=silent:1:0", "--fault=silent:8:1", "--fault=tx-stuck:14", "--fault=tx-stuck:9"},
        {"--boards=J3", "--fault=silent:2:1", "--fault=init-after:10:0:1"},
        {"--boards=J2,J4", "--fault=reply-status:3:0:0:19"},
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options.back());
        std::vector<std::string> argv = {kSim, "--missing=fpga"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--", "12", "1"});
        ProcessResult r = run_process(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, kStartupFailureOut);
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

TEST(Programs, SimulatorHelpAndVersionGoToStandardOutput) {
    ProcessResult help = run_process({kSim, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: q7-sim [OPTION]... [-- ARG...]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("at most 16 MiB"), std::string::npos) << "the limits are documented";
    EXPECT_EQ(help.err, "");
    ProcessResult version = run_process({kSim, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("q7-sim ", 0), 0u);
    EXPECT_EQ(count_lines(version.out), 1u);
    EXPECT_EQ(version.err, "");
}

}  // namespace
