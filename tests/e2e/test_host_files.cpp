// The files of a run end to end on the simulated control unit: what stands at the image's path
// when it is not a regular file, and a result file that meets a full disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "sim_run.h"

namespace {

// The image is read whole before the bring-up: missing, empty, or anything but a regular file
// (a directory, a FIFO no writer opens, a device that reads like /dev/zero) at its path is
// refused with 66 and one line naming the path and why, before anything is powered and without
// waiting on it; the unit is left off. The station says so on its LCD and takes no board.
TEST(ImageAtItsPath, IsRefusedBeforeAnythingIsPowered) {
    const struct {
        std::string sim_option;
        std::string why;
    } cases[] = {
        {"--no-firmware", "it does not exist"},
        {"--firmware-size=0", "it is empty"},
        {"--firmware-kind=directory", "it is a directory, not a file"},
        {"--firmware-kind=fifo", "it is not a regular file"},
        {"--firmware-kind=device", "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sim_option);
        const SimRun r = run_sim({c.sim_option}, {"12", "1"});
        EXPECT_EQ(r.process.status, 66) << r.process.err;
        EXPECT_NE(r.process.err.find("q7-upgrade: the firmware image /usr/bin/tq7251_v3.bin "
                                     "cannot be used: " + c.why + "; nothing was powered\n"),
                  std::string::npos)
            << r.process.err;
        EXPECT_EQ(r.process.out.find("single_Q7_board_test"), std::string::npos);
        EXPECT_EQ(r.trace.find(" W 38 0x00000000\n"), r.trace.rfind(" W 38 0x"))
            << "no write to the power register but the one that leaves it off";
        ASSERT_TRUE(r.result.is_object());
        EXPECT_EQ(r.result["exit_status"], 66);
        EXPECT_EQ(r.result["powered_off"], true);
        EXPECT_TRUE(r.result["image"]["sha256"].is_null());
        EXPECT_EQ(r.result["chips"][0]["why"], "not reached");

        const std::string report_path = temp_path("report.json");
        const ProcessResult station =
            run_process({Q7_SIM_PATH, "--program=station", "--report=" + report_path,
                         c.sim_option, "--", "--upgrade", "--log=" + temp_path("station.jsonl")});
        EXPECT_EQ(station.status, 66);
        EXPECT_NE(station.err.find("q7-station: the firmware image /usr/bin/tq7251_v3.bin "
                                   "cannot be used: " + c.why),
                  std::string::npos);
        const auto report = nlohmann::json::parse(read_file(report_path));
        EXPECT_EQ(report["lcd_timeline"].back()["lines"][0], "NO IMAGE        ")
            << report["lcd_timeline"];
        EXPECT_TRUE(report["power_ups"].empty());
    }
}

// The full disk of the host: the temporary file is made, the write fails and the temporary
// file goes; the result file is not there, nor anything beside it.
TEST(ResultFileOnAFullDisk, IsNotWrittenAndLeavesNothing) {
    const std::filesystem::path dir = temp_path("full-disk");
    std::filesystem::create_directory(dir);
    const std::string result = (dir / "result.json").string();
    const ProcessResult r =
        run_process({Q7_SIM_PATH, "--judge", "--fault=disk-full", "--", "12", "1", "--result=" + result});
    EXPECT_NE(r.out.find("\n!!! result_file: cannot write the result file " + result),
              std::string::npos);
    EXPECT_NE(r.out.find("--- single_Q7_board_test: UART12 ASIC1 upgraded"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // A good run whose result is lost is not a success: EX_IOERR. A failed run keeps its own
    // status, which already says it failed.
    EXPECT_EQ(r.status, 74);
    const ProcessResult failed = run_process({Q7_SIM_PATH, "--judge", "--fault=disk-full", "--", "--wait=1",
                                              "14", "0", "--result=" + result});
    EXPECT_EQ(failed.status, 2);
    const ProcessResult board = run_process({Q7_SIM_PATH, "--judge", "--program=board-test", "--fault=disk-full",
                                             "--", "--seconds=2", "--metrics=" + result});
    EXPECT_EQ(board.status, 74) << board.out;
}

// A disk that fills between the outputs: whatever of the result and metrics files is left
// says the exit status the process exits with, never 0 beside 74, and a station's log keeps
// whole lines only (the line that did not fit is taken back, not left torn).
TEST(OutputsOnAFillingDisk, NeverSayAnExitStatusOtherThanTheOneTaken) {
    const std::filesystem::path dir = temp_path("filling-disk");
    std::filesystem::create_directory(dir);
    const std::string result = (dir / "result.json").string();
    const std::string metrics = (dir / "metrics.prom").string();
    // Writes the disk takes: 0 none, 1 the result alone, 2 both.
    for (const int takes : {0, 1, 2}) {
        SCOPED_TRACE(takes);
        std::filesystem::remove(result);
        std::filesystem::remove(metrics);
        const ProcessResult r = run_process({Q7_SIM_PATH, "--fault=disk-full-after:" +
                                                              std::to_string(takes),
                                             "--", "12", "1", "--result=" + result,
                                             "--metrics=" + metrics});
        EXPECT_EQ(r.status, takes == 2 ? 0 : 74) << r.out;
        const std::string result_text = read_file(result);
        if (!result_text.empty()) {
            const auto doc = nlohmann::json::parse(result_text);
            EXPECT_EQ(doc["exit_status"], r.status);
            EXPECT_EQ(doc["powered_off"], r.status == 74);
        }
        const std::string metrics_text = read_file(metrics);
        if (!metrics_text.empty()) {
            EXPECT_NE(metrics_text.find("q7_run_exit_status{program=\"q7-upgrade\"} " +
                                        std::to_string(r.status) + "\n"),
                      std::string::npos)
                << metrics_text;
        }
        EXPECT_EQ(takes == 1, r.out.find("removed the result file " + result) != std::string::npos)
            << r.out;
    }

    const std::string log = (dir / "station.jsonl").string();
    const ProcessResult station = run_process(
        {Q7_SIM_PATH, "--program=station", "--boards=none", "--insert=J2@1", "--remove=J2@30",
         "--insert=J3@31", "--remove=J3@60", "--signal=TERM@90", "--fault=disk-full-after:2",
         "--", "--seconds=2", "--log=" + log});
    EXPECT_EQ(station.status, 74) << station.out;
    const std::string lines = read_file(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), '\n');
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_TRUE(nlohmann::json::parse(lines.substr(0, lines.size() - 1)).is_object());

    // The second board's line fits but its metrics do not: the first board's metrics go, not
    // to stand for the second board's verdict.
    std::filesystem::remove(log);
    const std::string station_metrics = (dir / "station.prom").string();
    const ProcessResult stale = run_process(
        {Q7_SIM_PATH, "--program=station", "--boards=none", "--insert=J2@1", "--remove=J2@30",
         "--insert=J3@31", "--remove=J3@60", "--signal=TERM@90", "--fault=disk-full-after:4",
         "--fault=silent:1:0", "--", "--seconds=2", "--log=" + log,
         "--metrics=" + station_metrics});
    EXPECT_EQ(stale.status, 143) << stale.out;
    const std::string both = read_file(log);
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
    EXPECT_FALSE(std::filesystem::exists(station_metrics));
    EXPECT_NE(stale.out.find("removed the metrics file " + station_metrics), std::string::npos)
        << stale.out;
}

// A path the result (or metrics) file could not be written to at the end is refused before
// anything is opened: exit 64, a line that says why, no register touched, nothing made. A link
// is followed and judged by what it names; two outputs on one file are refused too.
TEST(ResultPath, ThatCannotBeWrittenIsRefusedBeforeTheRun) {
    namespace fs = std::filesystem;
    const fs::path dir = temp_path("result-paths");
    fs::create_directory(dir);
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink("/dev/null", dir / "link-to-null");
    fs::create_symlink(fifo, dir / "link-to-fifo");
    fs::create_symlink(dir, dir / "link-to-folder");
    fs::create_symlink(dir / "missing" / "r.json", dir / "link-into-nothing");
    fs::create_symlink(dir / "r.json", dir / "link-to-r");
    const std::string r = (dir / "r.json").string();
    struct {
        std::vector<std::string> options;
        std::string why;
    } const cases[] = {
        {{"--result=/dev/null"}, "--result=/dev/null cannot be written: is not a regular file"},
        // Standard output is a file here: still a stream of the program, never replaced.
        {{"--result=/dev/stdout"},
         "--result=/dev/stdout cannot be written: is a stream of the program, not a file"},
        {{"--result=" + fifo.string()}, "cannot be written: is not a regular file"},
        {{"--metrics=" + dir.string()}, "cannot be written: is a directory"},
        {{"--result=" + (dir / "missing" / "r.json").string()},
         "cannot be written: its folder does not exist"},
        {{"--result=" + (dir / std::string(300, 'n')).string()},
         "cannot be written: the name is too long"},
        {{"--result=" + (dir / "link-to-null").string()}, "cannot be written: is not a regular file"},
        {{"--metrics=" + (dir / "link-to-fifo").string()},
         "cannot be written: is not a regular file"},
        {{"--result=" + (dir / "link-to-folder").string()}, "cannot be written: is a directory"},
        {{"--result=" + (dir / "link-into-nothing").string()},
         "cannot be written: its folder does not exist"},
        {{"--result=" + r, "--metrics=" + r},
         "--result=" + r + " and --metrics=" + r + " name one file: give each its own"},
        {{"--result=" + r, "--metrics=" + (dir / "link-to-r").string()}, "name one file"},
        // The inventory's metrics file is named by no option of its own.
        {{"--metrics=" + (dir / "m.prom").string(),
          "--inventory=" + (dir / "q7-inventory.prom").string()},
         "--inventory=" + (dir / "q7-inventory.prom").string() +
             " and the inventory's metrics file " + (dir / "q7-inventory.prom").string() +
             " name one file: give each its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"12", "1"});
        const SimRun run = run_sim({}, args, false);
        EXPECT_EQ(run.process.status, 64);
        EXPECT_NE(run.process.err.find(c.why), std::string::npos) << run.process.err;
        EXPECT_EQ(run.process.out, "");
        EXPECT_EQ(run.trace, "") << "a register was touched";
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_FALSE(fs::exists(r)) << "nothing made";

    // The station's log is an output too: not the metrics file's, and followed through a link.
    const std::string log = (dir / "station.jsonl").string();
    fs::create_symlink(log, dir / "link-to-log");
    const ProcessResult twice = run_process({Q7_SIM_PATH, "--program=station", "--",
                                             "--log=" + log, "--metrics=" + log});
    EXPECT_EQ(twice.status, 64);
    EXPECT_NE(twice.err.find("--metrics=" + log + " and --log=" + log + " name one file"),
              std::string::npos)
        << twice.err;
    // A log that can never be a file is refused like the other outputs, before the FPGA is
    // opened; one whose folder is missing is the first append's to tell (exit 74, on the LCD).
    for (const std::string& bad : {std::string("/dev/null"), std::string("/dev/stdout"),
                                   fifo.string(), dir.string(),
                                   (dir / "link-to-null").string()}) {
        SCOPED_TRACE(bad);
        const std::string trace = (dir / "log-trace").string();
        const ProcessResult refused = run_process(
            {Q7_SIM_PATH, "--program=station", "--trace=" + trace, "--", "--log=" + bad});
        EXPECT_EQ(refused.status, 64) << refused.out;
        EXPECT_NE(refused.err.find("q7-station: --log=" + bad + " cannot be written: "),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(read_file(trace), "") << "a register was touched";
    }
    const ProcessResult logged =
        run_process({Q7_SIM_PATH, "--judge", "--program=station", "--boards=none", "--insert=J2@1",
                     "--signal=TERM@6", "--", "--seconds=2",
                     "--log=" + (dir / "link-to-log").string()});
    EXPECT_EQ(logged.status, 143) << logged.out;
    EXPECT_TRUE(fs::is_symlink(dir / "link-to-log"));
    EXPECT_NE(read_file(log).find("\"program\":\"q7-station\""), std::string::npos);

    // A link to a file, or to a name not yet made: the file it names gets the result and the
    // link stays.
    const SimRun through = run_sim({}, {"--result=" + (dir / "link-to-r").string(), "12", "1"}, false);
    EXPECT_EQ(through.process.status, 0) << through.process.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link-to-r"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r)));
    EXPECT_NE(read_file(r).find("\"program\": \"q7-upgrade\""), std::string::npos);
}

// --wait bounds the FPGA's init handshake too: a handshake that never ends is a failed start.
TEST(FpgaInit, ThatNeverEndsIsAFailedStartUpWithinTheWait) {
    const SimRun r = run_sim({"--fault=fpga-init-stuck"}, {"--wait=3", "12", "1"});
    EXPECT_EQ(r.process.status, 1) << r.process.out;
    EXPECT_NE(r.process.out.find("\n!!! init_fpga_within: the FPGA did not finish its init within 3 s\n"),
              std::string::npos)
        << r.process.out;
    EXPECT_EQ(r.result["exit_meaning"], "the start-up failed");
    EXPECT_EQ(r.result["chips"][0]["why"], "not reached");
}

}  // namespace
