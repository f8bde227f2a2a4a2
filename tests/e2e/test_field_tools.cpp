// The programs as field tools, end to end on the simulated control unit: a command line that
// refuses mistakes before anything is touched, bounded waits, no success without an upgrade
// or a working board, the progress line and the result file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sha2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "named_cases.h"
#include "sim_run.h"
#include "startup_text.h"
#include "unit/scenario.h"

namespace {

using cases::PrintTo;
using nlohmann::json;

const std::string kSim = Q7_SIM_PATH;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string closing_line(int channel, int chip, const std::string& rest) {
    return "single_Q7_board_test: UART" + std::to_string(channel) + " ASIC" + std::to_string(chip) +
           " " + rest + "\n";
}

std::string sha256_hex(const std::vector<uint8_t>& bytes) {
    char hex[SHA256_DIGEST_STRING_LENGTH];
    SHA256Data(bytes.data(), bytes.size(), hex);
    return hex;
}

// The keys every result file has, with the types the format promises.
void expect_common_keys(const json& j, const std::string& program, int status, bool interrupted) {
    ASSERT_TRUE(j.is_object()) << j;
    EXPECT_EQ(j["format"], 1);
    EXPECT_EQ(j["program"], program);
    EXPECT_TRUE(j["version"].is_string());
    EXPECT_TRUE(j["command_line"].is_array());
    EXPECT_EQ(j["command_line"][0], program);
    for (const char* key : {"started", "ended"}) {
        const std::string t = j[key];
        EXPECT_EQ(t.size(), 20u) << t;  // 2026-01-01T00:00:00Z
        EXPECT_EQ(t.substr(0, 4), "2026") << t;
        EXPECT_EQ(t.back(), 'Z') << t;
    }
    EXPECT_EQ(j["host"], "q7-sim");
    EXPECT_EQ(j["exit_status"], status);
    EXPECT_FALSE(j["exit_meaning"].get<std::string>().empty());
    EXPECT_EQ(j["interrupted"], interrupted);
}

// A refusal: one line on standard error with a pointer to --help, nothing on standard output.
void expect_refusal(const ProcessResult& p, const std::string& program, const std::string& text) {
    EXPECT_EQ(p.status, 64);
    EXPECT_EQ(p.out, "") << "not the usage, nor anything else";
    EXPECT_NE(p.err.find(program + ": " + text + " (see " + program + " --help)\n"),
              std::string::npos)
        << p.err;
}

// The forms an option may and may not take: written out whole, its value after its '=' in the
// same word. A separate value or an abbreviation is refused, naming the option and how to
// write it, so that no target is taken for a value and no value for a target.
TEST(UpgradeCommandLine, OptionFormsAndBadOptionsTouchNothing) {
    struct {
        std::vector<std::string> args;
        std::string refusal;   // empty: not refused
        std::string out_start;  // for what is not refused
    } const cases[] = {
        {{"--help"}, "", "Usage: q7-upgrade [OPTION]... [CHANNEL CHIP]\n"},
        {{"-h"}, "", "Usage: q7-upgrade [OPTION]... [CHANNEL CHIP]\n"},
        {{"12", "1", "--help"}, "", "Usage: q7-upgrade"},
        {{"--version"}, "", "q7-upgrade 0."},
        {{"--bogus"}, "unknown option '--bogus'", ""},
        // A mistyped option after a one-chip target is refused, never taken as a third
        // argument that would start the all-chips campaign.
        {{"12", "1", "--wiat=5"}, "unknown option '--wiat=5'", ""},
        {{"12", "1", "-x"}, "unknown option '-x'", ""},
        // The value in a word of its own: "--result 12 1" would write a file named 12 and
        // upgrade every chip.
        {{"--result", "12", "1"},
         "option '--result' needs its value after '=' in the same word: --result=FILE", ""},
        {{"--metrics", "12", "1"},
         "option '--metrics' needs its value after '=' in the same word: --metrics=FILE", ""},
        {{"--wait", "12", "1"},
         "option '--wait' needs its value after '=' in the same word: --wait=SECONDS", ""},
        {{"12", "--wait", "1"},
         "option '--wait' needs its value after '=' in the same word: --wait=SECONDS", ""},
        {{"--wait"}, "option '--wait' needs its value after '=' in the same word: --wait=SECONDS",
         ""},
        // Abbreviations: the shortest option they could stand for, written out.
        {{"--wai=5", "12", "1"},
         "unknown option '--wai=5': options are written out whole, as --wait=SECONDS", ""},
        {{"--par", "12", "1"},
         "unknown option '--par': options are written out whole, as --parallel", ""},
        {{"--res=r.json", "12", "1"},
         "unknown option '--res=r.json': options are written out whole, as --result=FILE", ""},
        {{"--wait=0"}, "--wait takes 1 to 86400 seconds, not '0'", ""},
        {{"--wait=86401"}, "--wait takes 1 to 86400 seconds, not '86401'", ""},
        {{"--wait=5s"}, "--wait takes 1 to 86400 seconds, not '5s'", ""},
        {{"--wait="}, "--wait takes 1 to 86400 seconds, not ''", ""},
        {{"--result="}, "--result takes a file name", ""},
        // Each refusal names the option as it was typed; numbers are digits only.
        {{"--parallel=1"}, "option '--parallel=1' takes no value", ""},
        {{"--help=x"}, "option '--help=x' takes no value", ""},
        {{"-xy"}, "unknown option '-x'", ""},
        {{"--wait= 5"}, "--wait takes 1 to 86400 seconds, not ' 5'", ""},
        {{"--wait=+5"}, "--wait takes 1 to 86400 seconds, not '+5'", ""},
        {{"--wait=99999999999999999999"},
         "--wait takes 1 to 86400 seconds, not '99999999999999999999'", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const SimRun r = run_sim({}, c.args, false);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.process.status, 0);
            EXPECT_EQ(r.process.out.rfind(c.out_start, 0), 0u) << r.process.out;
        } else {
            expect_refusal(r.process, "q7-upgrade", c.refusal);
        }
        EXPECT_EQ(r.trace, "") << "a register was touched";
        EXPECT_FALSE(contains(r.process.out, "cgpu_init"));
    }
}

TEST(UpgradeCommandLine, TargetsThatCannotExistAreRefusedBeforeTheFpgaIsOpened) {
    const std::string kChannels = "one of the FPGA's channels (1, 2, 3, 8 to 14)";
    const std::string kChips = "a chip of a channel (0 or 1)";
    struct {
        std::string channel, chip;
        std::string line;
    } const cases[] = {
        {"0", "1", "channel 0 is not " + kChannels},
        {"4", "1", "channel 4 is not " + kChannels},
        {"99", "1", "channel 99 is not " + kChannels},
        // The campaign takes the low 8 bits: the refusal says what the number came to.
        {"261", "1", "channel 261 is channel 5 by its low 8 bits, not " + kChannels},
        // 2^32 + 12 would be channel 12 through a 64-bit atoi, and something else on the
        // control unit's 32-bit one.
        {"4294967308", "1", "channel '4294967308' does not fit in 32 bits"},
        {"abc", "def", "channel 'abc' is not a decimal number"},
        {"12", "2", "chip 2 is not " + kChips},
        {"12", "-1", "chip -1 is chip 255 by its low 8 bits, not " + kChips},
        {"12", "1x", "chip '1x' is not a decimal number"},
        // A target must fit in a signed 32-bit int, as atoi reads it on the unit.
        {"2147483648", "1", "channel '2147483648' does not fit in 32 bits"},
        {"4294967295", "1", "channel '4294967295' does not fit in 32 bits"},
        {"-2147483649", "1", "channel '-2147483649' does not fit in 32 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel + " " + c.chip);
        const SimRun r = run_sim({}, {c.channel, c.chip}, false);
        expect_refusal(r.process, "q7-upgrade", c.line);
        EXPECT_EQ(r.trace, "");
    }
}

// A target that exists but that nothing may answer: on a channel no connector carries, or off
// the board the bring-up detected. The run goes on, warned, with a hint about --wait.
TEST(UpgradeCommandLine, ATargetNothingMayAnswerIsWarnedOf) {
    const std::string kHint = "; without --wait=SECONDS the upgrade waits for it without end\n";
    struct {
        std::vector<std::string> sim_options;
        std::vector<std::string> args;
        std::string warning;
    } const cases[] = {
        {{"--time-limit=20"},
         {"14", "0"},
         "q7-upgrade: warning: no connector carries channel 14 (J2 has 1 and 8, J3 2 and 10, J4 "
         "3 and 12), so its chip may never answer" + kHint},
        {{},
         {"--wait=1", "9", "1"},
         "q7-upgrade: warning: no connector carries channel 9 (J2 has 1 and 8, J3 2 and 10, J4 3 "
         "and 12), so its chip may never answer\n"},
        {{"--boards=J2", "--time-limit=20"},
         {"12", "1"},
         "single_Q7_board_test: warning: channel 12 is off the detected board (the board "
         "detected is in J2, on channels 1 and 8), so its chip may never answer" + kHint},
        {{"--boards=none"},
         {"--wait=1", "8", "0"},
         "single_Q7_board_test: warning: channel 8 is off the detected board (no board was "
         "detected), so its chip may never answer\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const SimRun r = run_sim(c.sim_options, c.args, false);
        EXPECT_NE(r.process.err.find(c.warning), std::string::npos) << r.process.err;
        EXPECT_NE(r.trace, "") << "the run went on";
    }
    const SimRun fitted = run_sim({"--boards=J4"}, {"12", "1"}, false);
    EXPECT_EQ(fitted.process.err.find("warning"), std::string::npos) << fitted.process.err;
}

struct ArgumentCase {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::pair<int, int>> upgraded;  // the closing lines, in order
};

const ArgumentCase kArgumentCases[] = {
    // The low 8 bits of the channel still count: 264 is channel 8.
    {"264 is channel 8", {"264", "0"}, {{8, 0}}},
    // A '-' and digits is a number wherever it stands, also first.
    {"-248 is channel 8", {"-248", "0"}, {{8, 0}}},
    {"a negative first of three arguments: every chip", {"-1", "2", "3"}, {}},
    {"the longest wait", {"--wait=86400", "12", "1"}, {{12, 1}}},
    {"options between the arguments", {"12", "--wait=30", "1"}, {{12, 1}}},
    {"three arguments: every chip", {"12", "1", "7"}, {}},
    {"one argument: every chip", {"121"}, {}},
};

class ArgumentCount : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentCount, ChoosesTheCampaign) {
    const ArgumentCase& c = GetParam();
    const SimRun r = run_sim({}, c.args, false);
    EXPECT_EQ(r.process.status, 0) << r.process.err;
    size_t lines = 0;
    for (size_t at = r.process.out.find(" upgraded, result 0"); at != std::string::npos;
         at = r.process.out.find(" upgraded, result 0", at + 1)) {
        ++lines;
    }
    if (c.upgraded.empty()) {
        EXPECT_EQ(lines, 12u);
        EXPECT_TRUE(r.process.out.ends_with(
            closing_line(12, 1, "upgraded, result 0, 0 blocks not acknowledged")));
    } else {
        EXPECT_EQ(lines, 1u);
        const auto [channel, chip] = c.upgraded[0];
        EXPECT_TRUE(r.process.out.ends_with(
            closing_line(channel, chip, "upgraded, result 0, 0 blocks not acknowledged")))
            << r.process.out;
    }
}

INSTANTIATE_TEST_SUITE_P(, ArgumentCount, ::testing::ValuesIn(kArgumentCases), cases::ByLabel());

// The highest channel the FPGA offers is a target like any other (no board carries it here,
// so its chip never answers).
TEST(UpgradeCommandLine, Channel14IsATarget) {
    const SimRun r = run_sim({}, {"--wait=1", "14", "0"}, false);
    EXPECT_EQ(r.process.status, 2) << r.process.out;
    EXPECT_TRUE(r.process.out.ends_with(closing_line(
        14, 0, "not upgraded: init wait timed out (result -111; 0 of 0 blocks acknowledged)")))
        << r.process.out;
}

TEST(BoundedWaits, OneBoardOnJ3FinishesWithItsFourChipsAndTheOthersNotAnswering) {
    const SimRun r = run_sim({"--boards=J3"}, {"--wait=5"});
    EXPECT_EQ(r.process.status, 2) << r.process.err;
    const std::string& out = r.process.out;
    for (int chip : {0, 1}) {
        for (int channel : {1, 8, 2, 10, 3, 12}) {
            SCOPED_TRACE(std::to_string(channel) + "/" + std::to_string(chip));
            const bool fitted = channel == 2 || channel == 10;
            EXPECT_TRUE(
                contains(out, closing_line(channel, chip,
                                           fitted ? "upgraded, result 0, 0 blocks not acknowledged"
                                                  : "not upgraded: init wait timed out (result "
                                                    "-111; 0 of 0 blocks acknowledged)")));
            EXPECT_EQ(contains(out, "\n!!! TQ7251_send_init_dead_wait_ack: UART" +
                                        std::to_string(channel) + " ASIC" + std::to_string(chip) +
                                        " init wait timed out after 5 s\n"),
                      !fitted);
        }
    }
    // Each chip that does not answer is given up exactly 5 s after its wait began.
    ASSERT_EQ(r.result["chips"].size(), 12u);
    for (const json& c : r.result["chips"]) {
        const bool fitted = c["connector"] == "J3";
        EXPECT_EQ(c["upgraded"], fitted) << c;
        EXPECT_EQ(c["result_name"], fitted ? "ok" : "init wait timed out") << c;
        if (!fitted) {
            EXPECT_DOUBLE_EQ(c["seconds"].get<double>(), 5.0) << c;
        }
    }
    EXPECT_EQ(r.result["upgraded"], 4);
    EXPECT_EQ(r.result["not_upgraded"], 8);
    EXPECT_EQ(r.result["wait_seconds"], 5);
}

TEST(BoundedWaits, ALastBlockNeverAnsweredEndsThatChipOnly) {
    // The chip takes every full block but never answers the last one.
    const SimRun r =
        run_sim({"--firmware-size=1000", "--fault=ignore:12:1:7"}, {"--wait=3", "12", "1"});
    EXPECT_EQ(r.process.status, 2);
    EXPECT_TRUE(contains(r.process.out,
                         "\n!!! TQ7251_upgrade_bin_file_with_ending: UART12 ASIC1 last block "
                         "answer wait timed out after 3 s\n"));
    EXPECT_TRUE(r.process.out.ends_with(closing_line(
        12, 1, "not upgraded: last block answer timed out (result -112; 3 of 4 blocks acknowledged)")))
        << r.process.out;
    const json& chip = r.result["chips"][0];
    EXPECT_EQ(chip["result"], -112);
    EXPECT_EQ(chip["blocks"], 4);
    EXPECT_EQ(chip["blocks_acknowledged"], 3);
}


struct ResultCase {
    const char* label;
    std::vector<std::string> sim_options;
    std::vector<std::string> args;
    int status;
    bool interrupted;
    std::vector<std::string> why;  // per targeted chip, in order ("" upgraded)
};

const ResultCase kResultCases[] = {
    {"a good run", {}, {"12", "1"}, 0, false, {""}},
    {"a chip refusing a block",
     {"--fault=status:12:1:1:18"},
     {"12", "1"},
     2,
     false,
     {"1 block not acknowledged"}},
    {"a failed start-up", {"--missing=fpga"}, {"12", "1"}, 1, false, {"not reached"}},
    // SIGTERM during the upgrade of chip 0 on channel 10, the fourth of the campaign.
    {"an interrupted campaign",
     {"--signal=TERM@28.25"},
     {},
     143,
     true,
     {"", "", "", "stopped during its upgrade", "not reached", "not reached", "not reached",
      "not reached", "not reached", "not reached", "not reached", "not reached"}},
};

class UpgradeResultFile : public ::testing::TestWithParam<ResultCase> {};

TEST_P(UpgradeResultFile, SaysWhatHappenedToEachTargetedChip) {
    const ResultCase& c = GetParam();
    const std::string image_path = temp_path("image.bin");
    const std::vector<uint8_t> image = sim::generated_image(1000);
    std::ofstream(image_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));
    std::vector<std::string> sim_options = {"--firmware=" + image_path};
    sim_options.insert(sim_options.end(), c.sim_options.begin(), c.sim_options.end());
    const SimRun r = run_sim(sim_options, c.args);
    EXPECT_EQ(r.process.status, c.status) << r.process.err;
    const json& j = r.result;
    expect_common_keys(j, "q7-upgrade", c.status, c.interrupted);
    EXPECT_EQ(j["mode"], c.args.size() == 2 ? "one chip" : "all chips");
    EXPECT_EQ(j["wait_seconds"], nullptr);
    EXPECT_EQ(j["image"]["path"], "/usr/bin/tq7251_v3.bin");
    EXPECT_EQ(j["image"]["size"], 1000);
    EXPECT_EQ(j["image"]["sha256"], sha256_hex(image));
    ASSERT_EQ(j["chips"].size(), c.why.size());
    int upgraded = 0;
    for (size_t i = 0; i < c.why.size(); ++i) {
        const json& chip = j["chips"][i];
        SCOPED_TRACE(chip.dump());
        EXPECT_EQ(chip["why"], c.why[i]);
        EXPECT_EQ(chip["upgraded"], c.why[i].empty());
        upgraded += c.why[i].empty() ? 1 : 0;
        const bool reached = c.why[i] != "not reached";
        EXPECT_EQ(chip["result"].is_null(), !reached || c.why[i] == "stopped during its upgrade");
        EXPECT_EQ(chip["result_name"] == "not reached", !reached);
        EXPECT_EQ(chip["seconds"].get<double>() > 0, reached);
        for (const char* key : {"connector", "channel", "chip", "blocks", "blocks_acknowledged"}) {
            EXPECT_TRUE(chip.contains(key)) << key;
        }
    }
    EXPECT_EQ(j["upgraded"], upgraded);
    EXPECT_EQ(j["not_upgraded"], static_cast<int>(c.why.size()) - upgraded);
    if (c.interrupted) {
        EXPECT_TRUE(r.process.out.ends_with(
            "\n!!! q7_upgrade: stopped by SIGTERM\n"
            "\n--- q7_upgrade: every connector powered off, every chain held in reset\n"))
            << r.process.out;
        EXPECT_EQ(j["chips"][3]["channel"], 10);
        EXPECT_GT(j["chips"][3]["blocks_sent"].get<int>(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(, UpgradeResultFile, ::testing::ValuesIn(kResultCases), cases::ByLabel());

TEST(ResultFile, IsReplacedWholeAndNotWrittenForABadCommandLine) {
    const std::string path = temp_path("result.json");
    std::ofstream(path) << "old contents";
    const ProcessResult bad = run_process({kSim, "--", "99", "1", "--result=" + path});
    EXPECT_EQ(bad.status, 64);
    EXPECT_EQ(read_file(path), "old contents");
    const ProcessResult good = run_process({kSim, "--", "12", "1", "--result=" + path});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(json::parse(read_file(path))["exit_status"], 0);
    // Nothing is left beside it: the temporary file was renamed over it.
    const std::string dir = path.substr(0, path.rfind('/'));
    const ProcessResult listing = run_process({"/bin/ls", dir});
    EXPECT_FALSE(contains(listing.out, "result.json.")) << listing.out;
}

TEST(Progress, ShowsOnATerminalOnlyAndLeavesStandardOutputAsItIs) {
    const SimRun plain = run_sim({}, {"12", "1"}, false);
    const SimRun off = run_sim({}, {"--progress", "12", "1"}, false);
    const SimRun on = run_sim({"--stderr-tty"}, {"--progress", "12", "1"}, false);
    EXPECT_EQ(off.process.out, plain.process.out);
    EXPECT_EQ(on.process.out, plain.process.out);
    EXPECT_EQ(on.trace, plain.trace);
    EXPECT_FALSE(contains(off.process.err, "\rq7-upgrade: "));
    EXPECT_TRUE(contains(on.process.err, "\rq7-upgrade: UART12 ASIC1 init; 0 upgraded, 0 failed"));
    const size_t block = on.process.err.find("\rq7-upgrade: UART12 ASIC1 block ");
    ASSERT_NE(block, std::string::npos) << on.process.err;
    EXPECT_NE(on.process.err.find("/64; 0 upgraded, 0 failed; ", block), std::string::npos);
    EXPECT_TRUE(contains(on.process.err, "\rq7-upgrade: done; 1 upgraded, 0 failed; "));
    EXPECT_EQ(on.process.status, 0);

    const SimRun board =
        run_sim({"--program=board-test", "--stderr-tty"}, {"--progress", "--seconds=5"}, false);
    const SimRun board_off = run_sim({"--program=board-test"}, {"--progress", "--seconds=5"}, false);
    const SimRun board_plain = run_sim({"--program=board-test"}, {"--seconds=5"}, false);
    EXPECT_FALSE(contains(board_off.process.err, "\rq7-board-test: ")) << board_off.process.err;
    EXPECT_EQ(board_off.process.out, board_plain.process.out);
    EXPECT_EQ(board.process.out, board_plain.process.out);
    EXPECT_EQ(board.process.status, 0);
    EXPECT_TRUE(contains(board.process.err, "\rq7-board-test: init; "));
    EXPECT_TRUE(contains(board.process.err, "\rq7-board-test: temperature phase, 3 s left; "))
        << board.process.err;
}

struct VerdictCase {
    const char* label;
    const char* fault;
    const char* chip;
    const char* why;  // in the failure line and the result file alike
    int channel, index;
};

constexpr VerdictCase kVerdictCases[] = {
    {"no board temperature", "--fault=ignore:8:1:9", "UART8 ASIC1",
     "no board temperature answered", 8, 1},
    {"no chip temperature", "--fault=ignore:1:1:10", "UART1 ASIC1", "no chip temperature answered",
     1, 1},
    {"no nonce", "--fault=no-nonce:1:0", "UART1 ASIC0", "no nonce returned", 1, 0},
};

class BoardVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(BoardVerdict, AChipThatDoesNotAnswerOrReturnsNoNonceFailsTheBoard) {
    const VerdictCase& c = GetParam();
    const SimRun r = run_sim({"--program=board-test", c.fault}, {"--seconds=3"});
    EXPECT_EQ(r.process.status, 2) << r.process.err;
    const std::string& out = r.process.out;
    EXPECT_TRUE(contains(
        out, std::string("\n!!! q7_board_test: ") + c.chip + " failed: " + c.why + "\n"))
        << out;
    EXPECT_TRUE(out.ends_with("\n!!! q7_board_test: board test failed\n\n"));
    EXPECT_EQ(out.find(" failed: "), out.rfind(" failed: ")) << "only that chip failed";

    // The result file agrees with the printed summary, chip by chip.
    const json& j = r.result;
    expect_common_keys(j, "q7-board-test", 2, false);
    EXPECT_EQ(j["seconds"], 3);
    EXPECT_EQ(j["board"], json({{"connector", "J2"}, {"channels", {1, 8}}}));
    EXPECT_EQ(j["passed"], false);
    ASSERT_EQ(j["chips"].size(), 4u);
    for (const json& chip : j["chips"]) {
        SCOPED_TRACE(chip.dump());
        const bool faulty = chip["channel"] == c.channel && chip["chip"] == c.index;
        EXPECT_EQ(chip["passed"], !faulty);
        EXPECT_EQ(chip["verdict"], faulty ? "failed" : "passed");
        EXPECT_EQ(chip["why"], faulty ? json::array({c.why}) : json::array());
        EXPECT_EQ(
            chip["steps"],
            json({{"init", true}, {"nonce_diff", true}, {"nonce_interval", true}, {"seed", true}}));
        const std::string name = "UART" + std::to_string(chip["channel"].get<int>()) + " ASIC" +
                                 std::to_string(chip["chip"].get<int>());
        auto shown = [](const json& v) {
            return v.is_null() ? std::string("none") : std::to_string(v.get<int>());
        };
        EXPECT_TRUE(contains(out, "\n--- q7_board_test: " + name + " board temperature " +
                                      shown(chip["board_temperature"]) + ", chip temperature " +
                                      shown(chip["chip_temperature"]) +
                                      ", init ok, nonce diff ok, nonce interval ok, seed ok, "
                                      "nonces " +
                                      std::to_string(chip["nonces"].get<int>()) + "\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(, BoardVerdict, ::testing::ValuesIn(kVerdictCases), cases::ByLabel());

TEST(BoardTestVerdict, ResultFileOfAGoodBoardAndOfNoBoard) {
    const SimRun good = run_sim({"--program=board-test"}, {"--seconds=2"});
    EXPECT_EQ(good.process.status, 0);
    expect_common_keys(good.result, "q7-board-test", 0, false);
    EXPECT_EQ(good.result["passed"], true);
    for (const json& chip : good.result["chips"]) {
        EXPECT_EQ(chip["board_temperature"], 45);
        EXPECT_EQ(chip["chip_temperature"], 60);
        EXPECT_GT(chip["nonces"].get<int>(), 0);
    }
    const SimRun none = run_sim({"--program=board-test", "--boards=none"}, {});
    EXPECT_EQ(none.process.status, 2);
    expect_common_keys(none.result, "q7-board-test", 2, false);
    EXPECT_EQ(none.result["board"], nullptr);
    EXPECT_EQ(none.result["chips"], json::array());
    EXPECT_EQ(none.result["why"], "no hash board detected");
    const SimRun stopped = run_sim({"--program=board-test", "--signal=INT@4.5"}, {"--seconds=10"});
    EXPECT_EQ(stopped.process.status, 130);
    expect_common_keys(stopped.result, "q7-board-test", 130, true);
    EXPECT_EQ(stopped.result["passed"], false);
    EXPECT_EQ(stopped.result["chips"].size(), 4u);
}

}  // namespace

namespace {

// The last value the trace wrote to a register, or -1 when none.
long last_write(const std::string& trace, int reg) {
    std::istringstream lines(trace);
    std::string us, kind, value;
    int r = 0;
    long last = -1;
    while (lines >> us >> kind >> r >> value) {
        if (kind == "W" && r == reg) {
            last = std::stol(value, nullptr, 16);
        }
    }
    return last;
}

struct EndCase {
    const char* label;
    std::vector<std::string> sim_options;
    std::vector<std::string> args;  // the program's; the outputs are added behind them
    int status;
    bool powered_off;   // the unit left safe, and the outputs say so
    long power, reset;  // the last writes of registers 38 and 13 (-1: none)
    bool outputs = true;  // with --result (--log for the station) and --metrics
};

// Every end after the FPGA is open leaves every connector off and every chain in reset, and
// says so; the upgrade's own end of a run leaves the boards as its campaign left them.
const EndCase kEndCases[] = {
    {"the upgrade's normal end", {}, {"12", "1"}, 0, false, 7, 0},
    {"the upgrade with a chip not upgraded", {"--fault=silent:12:1"}, {"--wait=2", "12", "1"}, 2,
     false, 7, 0},
    {"the upgrade stopped by SIGINT", {"--signal=INT@12.5"}, {}, 130, true, 0, 0xFFFF},
    // Ctrl-C on a plain command line, no file asked for: the stop is taken all the same.
    {"the upgrade stopped with no output asked for", {"--signal=INT@12.5"}, {}, 130, true, 0,
     0xFFFF, false},
    // Within the 10 s with every connector off: left so, and said so.
    {"the upgrade stopped in the power cycle", {"--signal=TERM@40"}, {}, 143, true, 0, 0xFFFF},
    {"a failed start-up: the FPGA's init", {"--fault=fpga-init-stuck"}, {"--wait=3", "12", "1"}, 1,
     true, 0, 0xFFFF},
    {"a failed start-up: no FPGA", {"--missing=fpga"}, {"12", "1"}, 1, false, -1, -1},
    {"the board test stopped by SIGTERM",
     {"--program=board-test", "--signal=TERM@5"},
     {"--seconds=10"},
     143,
     true,
     0,
     0xFFFF},
    {"the board test with no configuration",
     {"--program=board-test", "--no-config"},
     {},
     2,
     true,
     0,
     0xFFFF},
    {"the board test's normal end", {"--program=board-test"}, {"--seconds=2"}, 0, false, 1, 0xFEFD},
    {"the station stopped while testing",
     {"--program=station", "--boards=none", "--insert=J2@1", "--signal=TERM@6"},
     {},
     143,
     true,
     0,
     0xFFFF},
    {"the station with a log it cannot write",
     {"--program=station"},
     {"--log=/nonexistent/folder/station.jsonl"},
     74,
     true,
     0,
     0xFFFF},
};

class EndState : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndState, IsSafeAfterEveryEndButTheProgramsOwn) {
    const EndCase& c = GetParam();
    const std::string dir = temp_path("end-state");
    std::filesystem::create_directory(dir);
    const bool station = std::find(c.sim_options.begin(), c.sim_options.end(),
                                   "--program=station") != c.sim_options.end();
    const std::string result = dir + "/result.json";
    const std::string metrics = dir + "/run.prom";
    const std::string log = dir + "/station.jsonl";
    std::vector<std::string> argv = {kSim, "--judge", "--trace=" + dir + "/trace"};
    argv.insert(argv.end(), c.sim_options.begin(), c.sim_options.end());
    argv.push_back("--");
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.outputs) {
        if (!station) {
            argv.push_back("--result=" + result);
        } else if (c.args.empty()) {
            argv.push_back("--log=" + log);
        }
        argv.push_back("--metrics=" + metrics);
    }
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, c.status) << r.out;
    const std::string trace = read_file(dir + "/trace");
    EXPECT_EQ(last_write(trace, 38), c.power);
    EXPECT_EQ(last_write(trace, 13), c.reset);
    EXPECT_EQ(contains(r.out, " every connector powered off, every chain held in reset\n"),
              c.powered_off)
        << r.out;
    if (!c.outputs) {
        EXPECT_TRUE(r.out.ends_with("\n!!! q7_upgrade: stopped by SIGINT\n"
                                    "\n--- q7_upgrade: every connector powered off, every chain "
                                    "held in reset\n"))
            << r.out;
        std::filesystem::remove_all(dir);
        return;
    }
    if (!station) {
        EXPECT_EQ(json::parse(read_file(result))["powered_off"], c.powered_off);
    } else if (c.args.empty()) {
        const std::string line = read_file(log);
        EXPECT_EQ(json::parse(line.substr(0, line.find('\n')))["powered_off"], true);
    }
    const std::string text = read_file(metrics);
    const size_t at = text.find("\nq7_run_powered_off{program=\"");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find("} ", at) + 2, 2), c.powered_off ? "1\n" : "0\n");
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(, EndState, ::testing::ValuesIn(kEndCases), cases::ByLabel());

}  // namespace

namespace {

// A program left running on its own, killed and reaped when it goes.
class Running {
  public:
    explicit Running(const std::vector<std::string>& program) {
        // In a cross build the target's program starts through the emulator, as run_process
        // starts it.
#ifdef Q7_TEST_EMULATOR
        argv_ = {Q7_TEST_EMULATOR};
#endif
        argv_.insert(argv_.end(), program.begin(), program.end());
        std::vector<char*> args;
        for (const std::string& a : argv_) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Running() { kill(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    pid_t pid() const { return pid_; }
    // Killed outright, as an interrupted controller's program may be: the lock goes with it.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
};

// One program at a time on a unit: a second is refused at once, or after its --wait-lock, with
// exit 75 and a line naming the holder, before anything of the unit is touched and without a
// file written; once the holder is gone (killed, as after an interrupted rollout) the next runs.
TEST(UnitLock, ASecondProgramOnOneUnitIsRefusedUntilTheFirstHasEnded) {
    namespace fs = std::filesystem;
    const fs::path dir = temp_path("unit-lock");
    fs::create_directory(dir);
    const std::string lock_dir = "--lock-dir=" + dir.string();
    const std::string lock = (dir / "q7-control-unit.lock").string();
    // The station idles, on real time, holding the unit.
    Running station({kSim, lock_dir, "--realtime", "--program=station", "--boards=none", "--",
                     "--log=" + (dir / "station.jsonl").string()});
    ASSERT_GT(station.pid(), 0);
    for (int tries = 0; tries < 200 && read_file(lock).empty(); ++tries) {
        ::usleep(50 * 1000);
    }
    ASSERT_EQ(read_file(lock), "q7-station " + std::to_string(station.pid()) + " 1767225600\n");

    const std::string busy = "q7-upgrade: the unit is busy: q7-station (pid " +
                             std::to_string(station.pid()) + ") holds its lock " + lock +
                             " since 2026-01-01T00:00:00Z";
    const std::string hint = "; run again once it has ended, or wait for it with "
                             "--wait-lock=SECONDS\n";
    const std::string result = (dir / "result.json").string();
    struct {
        std::vector<std::string> args;
        std::string line;
    } const cases[] = {
        {{"12", "1"}, busy + hint},
        {{"--wait-lock=3", "12", "1"}, busy + " (waited 3 s)" + hint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv = {kSim, "--judge", lock_dir, "--trace=" + (dir / "trace").string(), "--"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("--result=" + result);
        const ProcessResult r = run_process(argv);
        EXPECT_EQ(r.status, 75);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file((dir / "trace").string()), "") << "a register was touched";
        EXPECT_FALSE(fs::exists(result)) << "the holder's files are its own";
    }
    // The board test too; and once the station is gone, the unit is free.
    EXPECT_EQ(run_process({kSim, lock_dir, "--program=board-test"}).status, 75);
    station.kill();
    const ProcessResult after = run_process({kSim, lock_dir, "--", "12", "1"});
    EXPECT_EQ(after.status, 0) << after.err;
    fs::remove_all(dir);
}

}  // namespace
