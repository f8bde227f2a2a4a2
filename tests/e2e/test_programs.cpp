// The programs end to end, as their users run them: output, files and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sstream>

#include "named_cases.h"
#include "process.h"
#include "startup_text.h"

namespace {

using cases::PrintTo;

// Starts the upgrade program, the simulator and the commands shown in the README as child
// processes, and judges them by exit status, output and the files they leave. Most simulator tests
// are tables of cases: a helper builds the command line, making host files where an option names
// one, and the test compares the outcome with the case. Refusals and limits are tested in pairs,
// so that each boundary is held from both sides. The README tests take their commands out of the
// document itself, so an example that stops working fails here.
const std::string kUpgrade = Q7_UPGRADE_PATH;
const std::string kSim = Q7_SIM_PATH;

// Counts newline characters, so text after the last newline is not counted as a line.
size_t count_lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs the real program, not the simulator, and expects the same start-up text that the simulator
// gives for a missing FPGA. With the device present the program would go on to real hardware,
// hence the skip.
TEST(Programs, UpgradeWithoutTheFpgaReportsTheFailedStartUpAndExits1) {
    struct stat st;
    if (::stat("/dev/axi_fpga_dev", &st) == 0) {
        GTEST_SKIP() << "this machine has the FPGA";
    }
    // The program takes the unit's lock in /run/lock before it looks for the FPGA. Where this
    // machine gives a test a mount namespace of its own, that folder is one of the test's, so
    // that the run leaves nothing behind; elsewhere it is shared with other runs of the programs
    // (the package test), and a moment's wait for the lock is enough.
    const std::string run_lock = temp_path("run-lock");
    ::mkdir(run_lock.c_str(), 0755);
    // With `sh -c`, the first word after the script becomes $0, here the folder to mount, and the
    // words added later become "$@", the program's command. Mapping the user to root inside the
    // namespace is what permits the mount without real root rights. The exec replaces the shell,
    // so the status seen is the program's own.
    const std::vector<std::string> namespaced = {
        "/usr/bin/unshare", "--mount", "--map-root-user", "/bin/sh", "-c",
        "mount --bind \"$0\" /run/lock && exec \"$@\"", run_lock};
    std::vector<std::string> argv = command_line({kUpgrade, "--wait-lock=30", "12", "1"});
    // Tries the same unshare options on /bin/true first: a status of 0 shows that this machine
    // allows the namespace. Without this probe, a refusal by the kernel would look like a failure
    // of the program.
    const bool own_run_lock =
        run_host_process({namespaced[0], namespaced[1], namespaced[2], "/bin/true"}).status == 0;
    if (own_run_lock) {
        // The prefix goes in front of the finished command, which turns that command into the
        // shell's "$@".
        argv.insert(argv.begin(), namespaced.begin(), namespaced.end());
    }
    ProcessResult r = run_host_process(argv);
    EXPECT_EQ(r.out, kStartupFailureOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    if (own_run_lock) {
        // The bind mount makes the program's /run/lock and this folder the same directory, so the
        // lock file can be read here after the namespace is gone. The comparison with 0 asks for
        // the text at the very start of the file.
        EXPECT_EQ(read_file(run_lock + "/q7-control-unit.lock").rfind("q7-upgrade ", 0), 0u)
            << "the unit's lock is not where the program says";
    }
}

// Follows one good run through its output, trace and report, then repeats it to show that nothing
// varies between runs.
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

    // Both of the first trace lines are compared whole, which pins the layout of a line as well as
    // the order of the first two accesses.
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
    // A null stands for something the run did not set: this upgrade leaves the display and the red
    // LED without a value.
    EXPECT_EQ(j["lcd"], nullptr);
    EXPECT_EQ(j["leds"]["red"], nullptr);

    // The same scenario gives the same bytes on every run.
    const std::string trace2 = temp_path("trace");
    // The second run asks for no report, so equal output and traces also show that writing the
    // report does not disturb the run.
    ProcessResult again = run_process({kSim, "--trace=" + trace2, "--", "12", "1"});
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(read_file(trace2), read_file(trace));
}

// One campaign over the 12 chips with at most one chip spoiled. The status is 2 as soon as a
// single chip was not upgraded.
struct AllChipsCase {
    const char* label;
    std::vector<std::string> options;
    int status;
    int spoiled_channel, spoiled_chip;  // -1: none
};

const AllChipsCase kAllChipsCases[] = {
    {"every chip upgraded", {}, 0, -1, -1},
    {"one chip refuses a block", {"--fault=status:10:0:5:18"}, 2, 10, 0},
};

class SimulatorAllChipsRun : public ::testing::TestWithParam<AllChipsCase> {};

// Checks each chip twice, by the firmware the report says it holds and by its closing line in the
// output, so the program cannot claim an upgrade that did not take place.
TEST_P(SimulatorAllChipsRun, Exits0OnlyWhenEveryChipWasUpgraded) {
    const AllChipsCase& c = GetParam();
    const std::string report = temp_path("report.json");
    // No "--" and no program arguments are given, which selects the campaign instead of one chip.
    std::vector<std::string> argv = {kSim, "--judge", "--report=" + report};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, c.status) << r.err;

    auto j = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(j["exit_status"], c.status);
    ASSERT_EQ(j["chips"].size(), 12u);
    for (const auto& chip : j["chips"]) {
        const int ch = chip["channel"];
        const int index = chip["chip"];
        // With -1 in the case, no reported channel matches, so every chip is expected to be good.
        const bool spoiled = ch == c.spoiled_channel && index == c.spoiled_chip;
        SCOPED_TRACE(std::to_string(ch) + "/" + std::to_string(index));
        EXPECT_EQ(chip["firmware_matches"], !spoiled);
        // The failure text stops inside its parenthesis, leaving the rest of that line open, while
        // the success text is matched up to its newline.
        const std::string line =
            (spoiled ? "\n!!! single_Q7_board_test: UART" : "\n--- single_Q7_board_test: UART") +
            std::to_string(ch) + " ASIC" + std::to_string(index) +
            (spoiled ? " not upgraded: 1 block not acknowledged (result 0, ok; "
                     : " upgraded, result 0, 0 blocks not acknowledged\n");
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    // Counting the success lines catches what the search above would miss, such as a line printed
    // twice or one for a chip outside the report. The spoiled chip's line starts with "!!!", so it
    // does not match: 11 instead of 12.
    size_t upgraded = 0;  // one line for each chip that was
    const std::string head = "\n--- single_Q7_board_test: UART";
    for (size_t at = r.out.find(head); at != std::string::npos; at = r.out.find(head, at + 1)) {
        ++upgraded;
    }
    EXPECT_EQ(upgraded, c.spoiled_channel < 0 ? 12u : 11u);
}

INSTANTIATE_TEST_SUITE_P(, SimulatorAllChipsRun, ::testing::ValuesIn(kAllChipsCases),
                         cases::ByLabel());

TEST(Programs, SimulatorMissingFpgaGivesTheStartUpFailure) {
    ProcessResult r = run_process({kSim, "--missing=fpga", "--", "12", "1"});
    EXPECT_EQ(r.out, kStartupFailureOut);
    EXPECT_EQ(r.status, 1);
}

// The limit is in virtual time: 1.5 seconds must appear as exactly 1500000 microseconds. The
// program did not end by itself, so its exit status is null, while the simulator's own status is
// 124.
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
    // 1000 bytes give blocks 0 to 3, so the fault on block 3 strikes the last one. The program is
    // thereby stopped in the step that the output check below looks for.
    ProcessResult r = run_process({kSim, "--judge", "--firmware-size=1000", "--fault=no-header:12:1:3",
                                   "--time-limit=30", "--report=" + report, "--", "12", "1"});
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\n--- TQ7251_upgrade_bin_file_with_ending\n"), std::string::npos);
    auto j = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(j["stopped"]["reason"], "time-limit");
    // The report counts what was still held when the run was stopped: one buffer of 1001 bytes,
    // which is the 1000-byte image and one byte more, and one open stream.
    EXPECT_EQ(j["heap"]["live_blocks_at_end"], 1);
    EXPECT_EQ(j["heap"]["live_bytes_at_end"], 1001);
    EXPECT_EQ(j["files_open_at_end"]["streams"], 1);
}

// 16777216 bytes; the refusal texts below spell this number out, so both must change together with
// the simulator's limit.
constexpr off_t kImageLimitBytes = 16 * 1024 * 1024;
// 1048576 bytes, likewise spelled out in the expected texts. The test of a /proc file also uses it
// to decide whether that file is large enough.
constexpr off_t kConfigLimitBytes = 1024 * 1024;

// A file of `size` bytes that takes no room on disk.
std::string sparse_file(const std::string& name, off_t size) {
    const std::string path = temp_path(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Growing an empty file leaves a hole that reads as zeros, so the 16 MiB cases cost no disk
    // space. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

// A host file made for a case, by the name its options give it in braces.
std::string make_host_file(const std::string& name) {
    // The directory and the fifo are made at this path; the sparse files get paths of their own
    // and return early.
    const std::string path = temp_path("host-file");
    if (name == "directory") {
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else if (name == "fifo") {
        // Nothing ever opens the other end, so a reader that opened this in the usual blocking way
        // would hang. The simulator has to notice the kind of file instead.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (name == "image at the limit") {
        return sparse_file("limit.bin", kImageLimitBytes);
    } else if (name == "image over the limit") {
        // One byte over is the smallest size that must be refused; the case at the limit is the
        // largest that must be taken.
        return sparse_file("big.bin", kImageLimitBytes + 1);
    } else if (name == "config at the limit") {
        return sparse_file("limit.ini", kConfigLimitBytes);
    } else if (name == "config over the limit") {
        return sparse_file("big.ini", kConfigLimitBytes + 1);
    } else {
        // A misspelt name in a table fails the test here, instead of passing by chance as a file
        // that does not exist.
        ADD_FAILURE() << "no host file '" << name << "'";
    }
    return path;
}

// q7-sim OPTIONS -- 12 1, each "{name}" in the options replaced by a host file made for it.
ProcessResult run_sim_on_chip(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {kSim, "--judge"};
    // Each option is copied, so the replacement leaves the shared case table as it was.
    for (std::string option : options) {
        // In "--firmware={fifo}" the braces stand at 11 and 16: the 6 characters from 11 on are
        // replaced by the path made for "fifo". An option without braces finds no position and
        // passes unchanged. One pair for each option is handled.
        const size_t first = option.find('{');
        const size_t last = option.find('}', first);
        if (first != std::string::npos && last != std::string::npos) {
            option.replace(first, last - first + 1,
                           make_host_file(option.substr(first + 1, last - first - 1)));
        }
        argv.push_back(option);
    }
    argv.insert(argv.end(), {"--", "12", "1"});
    return run_process(argv);
}

// A refusal has to come before the program starts, so standard output must be empty. Status 64,
// the usual code for a usage error, keeps it apart from the program's own 1 and 2 and from the
// time limit's 124.
void expect_refused(const ProcessResult& r, const char* says) {
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("q7-sim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    // More than two lines would mean that further errors followed the first one.
    EXPECT_EQ(count_lines(r.err), 2u) << "the line and the hint to --help: " << r.err;
}

// `says` is searched for anywhere in standard error, so a case can quote just the part that tells
// its refusal from others.
struct RefusalCase {
    const char* label;
    std::vector<std::string> options;
    const char* says;  // part of the line on standard error
};

// Many of these values lie one step past a limit: 16777217 bytes, block 64 of blocks 0 to 63, 1018
// bytes of noise, status 256. An image of 768 bytes is exactly 3 blocks, 0 to 2, so block 3 does
// not exist. 4294967295 is the largest 32-bit unsigned number, where a sum in 32 bits would wrap
// round to a small value and slip past a check.
const RefusalCase kRefusalCases[] = {
    // Options and values that name nothing.
    {"a connector that does not exist", {"--boards=J5"}, "--boards takes a comma list"},
    {"an empty board list",
     {"--boards="},
     "--boards takes a comma list of J2, J3, J4, or none, not ''"},
    {"a board list ending in a comma", {"--boards=J2,"}, "not 'J2,'"},
    {"an empty item in the board list", {"--boards=J2,,J4"}, "not 'J2,,J4'"},
    {"an unknown identification word", {"--id=J9"}, "--id takes"},
    {"an unknown device", {"--missing=disk"}, "--missing takes"},
    {"a time limit of 0", {"--time-limit=0"}, "--time-limit takes"},
    {"an unknown program", {"--program=nothing"}, "no program 'nothing'"},
    {"a firmware size that is no number", {"--firmware-size=x"}, "--firmware-size takes"},
    {"a firmware size over the limit",
     {"--firmware-size=16777217"},
     "--firmware-size takes a number of bytes up to 16777216"},
    {"an empty trace file name", {"--trace="}, "--trace takes a file name"},
    {"an empty report file name", {"--report="}, "--report takes a file name"},
    {"an unknown option", {"--no-such-option"}, "unknown or incomplete option '--no-such-option'"},
    // Files it cannot use.
    {"a firmware file that does not exist",
     {"--firmware=/nonexistent"},
     "'/nonexistent': No such file or directory"},
    {"a firmware directory", {"--firmware={directory}"}, "it is a directory"},
    {"a firmware device", {"--firmware=/dev/zero"}, "'/dev/zero': it is not a regular file"},
    {"a firmware fifo", {"--firmware={fifo}"}, "it is not a regular file"},
    {"a firmware file that cannot be read",
     {"--firmware=/proc/self/mem"},
     "cannot use the firmware file '/proc/self/mem': "},
    {"a firmware file over the limit",
     {"--firmware={image over the limit}"},
     "it is larger than 16777216 bytes"},
    {"a configuration device",
     {"--config=/dev/urandom"},
     "'/dev/urandom': it is not a regular file"},
    {"a configuration directory", {"--config={directory}"}, "it is a directory"},
    {"a configuration file over the limit",
     {"--config={config over the limit}"},
     "it is larger than 1048576 bytes"},
    // Faults that are malformed or cannot apply.
    {"an unknown fault", {"--fault=melt:1:0"}, "unknown fault 'melt:1:0'"},
    {"a fault short of a number", {"--fault=silent:1"}, "needs 2 numbers"},
    {"no memory from allocation 0", {"--fault=no-memory:0"}, "no-memory counts allocations from 1"},
    {"a chip fault on channel 99", {"--fault=silent:99:99"}, "channel 99 does not exist"},
    {"a chip fault on channel 4", {"--fault=silent:4:0"}, "channel 4 does not exist"},
    {"a stuck transmit on channel 999", {"--fault=tx-stuck:999"}, "channel 999 does not exist"},
    {"a stuck transmit on channel 0", {"--fault=tx-stuck:0"}, "channel 0 does not exist"},
    {"a chip fault on a channel without chips",
     {"--fault=silent:9:0"},
     "channel 9 carries no chips"},
    {"chip 2", {"--fault=silent:12:2"}, "chip 2 does not exist"},
    {"a chip fault on a connector without a board",
     {"--boards=J2", "--fault=silent:12:1"},
     "channel 12 is on J4, which carries no board"},
    {"init answered from init 0",
     {"--fault=init-after:12:1:0"},
     "init-after counts init frames from 1"},
    {"a block status over 255",
     {"--fault=status:12:1:5:300"},
     "status 300 does not fit a status byte"},
    {"a reply status over 255",
     {"--fault=reply-status:12:1:0:256"},
     "status 256 does not fit a status byte"},
    {"a reply status of the status query",
     {"--fault=reply-status:12:1:4:1"},
     "command 4 has no status that reply-status sets"},
    {"a reply status of a firmware block",
     {"--fault=reply-status:12:1:6:1"},
     "command 6 has no status"},
    {"a reply status of a command that does not exist",
     {"--fault=reply-status:12:1:11:1"},
     "command 11 has no status"},
    // The default image of 16384 bytes has blocks 0 to 63; the image may come after.
    {"block 64 of the default image", {"--fault=status:12:1:64:16"}, "block 64 does not exist"},
    {"a block past an image given after the fault",
     {"--fault=bad-sum:12:1:3", "--firmware-size=768"},
     "block 3 does not exist"},
    {"a block of no image",
     {"--fault=no-header:12:1:0", "--no-firmware"},
     "block 0 does not exist"},
    {"noise of 2 to the 32 less 1 bytes",
     {"--fault=noise:12:1:5:4294967295"},
     "noise takes 1 to 1017 bytes"},
    {"noise of 1018 bytes", {"--fault=noise:12:1:5:1018"}, "noise takes 1 to 1017 bytes"},
    {"noise of 0 bytes", {"--fault=noise:12:1:5:0"}, "noise takes 1 to 1017 bytes"},
};

class SimulatorRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SimulatorRefuses, WhatItCannotUseWith64AndOneLine) {
    const RefusalCase& c = GetParam();
    expect_refused(run_sim_on_chip(c.options), c.says);
}

INSTANTIATE_TEST_SUITE_P(, SimulatorRefuses, ::testing::ValuesIn(kRefusalCases), cases::ByLabel());

// A size check before reading sees 0 and lets this file through, so the refusal must come from
// counting the bytes as they are read.
TEST(Programs, SimulatorReadsAFileOfUnknownSizeNoFurtherThanTheLimit) {
    // /proc shows the size of its files as 0.
    if (read_file("/proc/kallsyms").size() <= static_cast<size_t>(kConfigLimitBytes)) {
        GTEST_SKIP() << "/proc/kallsyms is not larger than the limit here";
    }
    // The same message is expected as for an ordinary file over the limit, although the excess is
    // found in another way.
    expect_refused(run_sim_on_chip({"--config=/proc/kallsyms"}), "it is larger than 1048576 bytes");
}

// Holds no expected outcome, because each case must end in the same way.
struct LimitCase {
    const char* label;
    std::vector<std::string> options;
};

// The counterpart of the refusals, with values just inside the limits. 769 bytes are 3 full blocks
// and 1 byte, so here block 3 exists, while with 768 bytes it is refused. Channels 9 and 14 carry
// no chips, yet a stuck transmit is allowed on them.
const LimitCase kLimitCases[] = {
    {"files at their limits",
     {"--firmware={image at the limit}", "--config={config at the limit}"}},
    {"a generated image at the limit", {"--firmware-size=16777216"}},
    {"the last block of an image and the most noise",
     {"--firmware-size=769", "--fault=bad-sum:12:1:3", "--fault=noise:12:1:3:1017"}},
    {"the last block of the default image and the highest statuses",
     {"--fault=status:12:1:63:255", "--fault=reply-status:12:1:10:255"}},
    {"the channels of J2 and transmit channels without chips",
     {"--fault=silent:1:0", "--fault=silent:8:1", "--fault=tx-stuck:14", "--fault=tx-stuck:9"}},
    {"chip faults on J3 alone", {"--boards=J3", "--fault=silent:2:1", "--fault=init-after:10:0:1"}},
    {"a chip fault on J4 beside J2", {"--boards=J2,J4", "--fault=reply-status:3:0:0:19"}},
};

class SimulatorTakes : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SimulatorTakes, FilesAndFaultsAtTheirLimits) {
    // Each run starts: the missing FPGA ends it at once with the start-up failure.
    std::vector<std::string> options = {"--missing=fpga"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    const ProcessResult r = run_sim_on_chip(options);
    // Status 1 with the start-up text proves that the options were accepted, since a refusal would
    // give 64 and no output.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, kStartupFailureOut);
}

INSTANTIATE_TEST_SUITE_P(, SimulatorTakes, ::testing::ValuesIn(kLimitCases), cases::ByLabel());

struct IdentificationCase {
    const char* label;
    std::vector<std::string> options;
    // The text names the connector and its channels together, so a right connector with wrong
    // channels fails too.
    const char* detection;  // nullptr: no board detected
};

// With two boards present, the first one is reported. The last two groups show that the word
// decides and not the boards: a given word leads to J4, and a J2 board without a word is not
// detected.
const IdentificationCase kIdentificationCases[] = {
    {"J4 alone", {"--boards=J4"}, "We use J4: Uart 3, Uart 12, I2c 2"},
    {"the first of J3 and J4", {"--boards=J3,J4"}, "We use J3: Uart 2, Uart 10, I2c 1"},
    {"no board", {"--boards=none"}, nullptr},
    {"the word of J4 given", {"--id=0x04003008"}, "We use J4: Uart 3, Uart 12, I2c 2"},
    {"no word beside a J2 board", {"--boards=J2", "--id=none"}, nullptr},
};

class SimulatorIdentificationWord : public ::testing::TestWithParam<IdentificationCase> {};

TEST_P(SimulatorIdentificationWord, FollowsTheBoards) {
    const IdentificationCase& c = GetParam();
    std::vector<std::string> options = c.options;
    // Detection comes early in a run, so one second is enough. The exit status is left unchecked
    // because the cases may end in different ways.
    options.push_back("--time-limit=1");
    const ProcessResult r = run_sim_on_chip(options);
    if (c.detection) {
        EXPECT_NE(r.out.find(c.detection), std::string::npos) << r.out;
    } else {
        // Looks for the common start of the detection lines, so a report of any connector fails
        // the case.
        EXPECT_EQ(r.out.find("We use"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(, SimulatorIdentificationWord, ::testing::ValuesIn(kIdentificationCases),
                         cases::ByLabel());

// Standard error must stay empty in both runs, so that the texts can be piped. The version has to
// be a single line.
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

// The README's examples, run as written: each command of its sh blocks for the simulated unit
// in a folder of its own, and each command of a control unit on q7-sim with the unit's
// folders (those the package makes) under that folder. None may be refused or lose a file.
class ReadmeExamples : public ::testing::Test {
  protected:
    // The commands of the README's sh blocks that start with `first`, continuations joined.
    static std::vector<std::string> commands(const std::vector<std::string>& firsts) {
        // Reads the document line by line, collecting pieces in `command` until a line does not
        // end in a backslash. The finished command is then compared with the wanted program names.
        std::istringstream readme(read_file(Q7_README_PATH));
        std::vector<std::string> found;
        std::string line;
        std::string command;
        bool in_block = false;
        while (std::getline(readme, line)) {
            // A fence opens a block only if it reads exactly "```sh"; the next fence closes it.
            // For a block in another language both its fences leave `in_block` false, so its lines
            // are passed over.
            if (line.rfind("```", 0) == 0) {
                in_block = !in_block && line == "```sh";
                continue;
            }
            if (!in_block) {
                continue;
            }
            command += line;
            if (!command.empty() && command.back() == '\\') {
                // Drops the backslash and keeps what was gathered, so the next line is joined to
                // it.
                command.pop_back();
                continue;
            }
            // The space before the # is required, so a # within a word stays. With no comment, the
            // search gives npos and the whole command is kept.
            command = command.substr(0, command.find(" #"));  // its comment
            for (const std::string& first : firsts) {
                // The added space makes the name match as a whole word; a longer program name with
                // the same beginning is not taken.
                if (command.rfind(first + " ", 0) == 0 || command == first) {
                    found.push_back(command);
                }
            }
            command.clear();
        }
        return found;
    }
    static ProcessResult run_in(const std::string& dir, const std::vector<std::string>& words) {
        // Here "sh" fills $0 and the folder is $1; the shift removes the folder, and the rest runs
        // as the command. Passing the folder as an argument, not inside the script, keeps special
        // characters in it from being read by the shell.
        std::string script = "cd \"$1\" && shift && exec \"$@\"";
        std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", dir};
#ifdef Q7_TEST_EMULATOR
        // The macro may expand to several strings separated by commas, and the braces turn them
        // into one word each.
        for (const std::string& word : std::vector<std::string>{Q7_TEST_EMULATOR}) {
            argv.push_back(word);
        }
#endif
        argv.insert(argv.end(), words.begin(), words.end());
        return run_host_process(argv);
    }
    // Splits at white space alone. Quotes and variables are not interpreted as a shell would, so a
    // README example that needs them would reach the program with those characters in it.
    static std::vector<std::string> words(const std::string& command) {
        std::istringstream in(command);
        std::vector<std::string> out;
        for (std::string word; in >> word;) {
            out.push_back(word);
        }
        return out;
    }
};

TEST_F(ReadmeExamples, OfTheSimulatedUnitRunAsWritten) {
    const auto found = commands({"q7-sim"});
    // Without this, a README whose blocks are no longer recognized would pass with nothing run.
    ASSERT_FALSE(found.empty());
    for (const std::string& command : found) {
        SCOPED_TRACE(command);
        // The address difference is the command's index, which gives each example its own folder.
        // It holds because the loop variable is a reference into the vector; a copy would break
        // it.
        const std::string dir = temp_path("readme-sim-" + std::to_string(&command - &found[0]));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        std::vector<std::string> argv = words(command);
        // The README names the program as installed; the test puts the built one in its place.
        // Relative file names in the example then land in the folder made above.
        argv[0] = kSim;
        const ProcessResult r = run_in(dir, argv);
        // 124: a station runs until it is stopped, here by the time limit.
        EXPECT_TRUE(r.status == 0 || r.status == 124) << r.status << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("cannot be written"), std::string::npos) << r.out;
    }
}

TEST_F(ReadmeExamples, OfAControlUnitRunAsWrittenInTheUnitsFolders) {
    const std::map<std::string, std::string> programs = {
        {"q7-upgrade", "upgrade"}, {"q7-board-test", "board-test"}, {"q7-station", "station"}};
    const auto found = commands({"q7-upgrade", "q7-board-test", "q7-station"});
    ASSERT_FALSE(found.empty());
    for (const std::string& command : found) {
        SCOPED_TRACE(command);
        const std::string root = temp_path("readme-unit-" + std::to_string(&command - &found[0]));
        // Parents come first, since mkdir makes one level at a time; the empty string makes the
        // root itself.
        for (const char* folder : {"", "/var", "/var/log", "/var/log/q7"}) {
            ASSERT_EQ(::mkdir((root + folder).c_str(), 0755), 0);
        }
        std::vector<std::string> unit = words(command);
        // The README's program name becomes the simulator's --program value, and the name's own
        // arguments follow after the "--". The keys of the map must match the names searched for,
        // or at() throws.
        std::vector<std::string> argv = {kSim, "--program=" + programs.at(unit[0]), "--"};
        for (size_t i = 1; i < unit.size(); ++i) {
            // Moves a value under /var into the test's folder: "=/var/log/q7/a" becomes "=" + root
            // + "/var/log/q7/a". The search starts at the "=", so a path given as a word of its
            // own is not moved.
            const size_t at = unit[i].find("=/var/");
            argv.push_back(at == std::string::npos ? unit[i]
                                                   : unit[i].substr(0, at + 1) + root +
                                                         unit[i].substr(at + 1));
        }
        const ProcessResult r = run_in(root, argv);
        // Unlike the examples for the simulated unit, these must each end with 0; stopping at a
        // time limit does not count as success.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}
