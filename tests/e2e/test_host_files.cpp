// The files of a run end to end on the simulated control unit: what stands at the image's path
// when it is not a regular file, and a result file that meets a full disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "sim_run.h"

namespace {

// A directory, a FIFO that no writer opens, or a device node that reads like /dev/zero at the
// image's path: neither the upgrade nor the digest reads it, and neither waits on it.
TEST(ImageAtItsPath, OnlyARegularFileIsReadAsTheImage) {
    for (const char* kind : {"directory", "fifo", "device"}) {
        SCOPED_TRACE(kind);
        const SimRun r = run_sim({std::string("--firmware-kind=") + kind}, {"12", "1"});
        EXPECT_EQ(r.process.status, 2) << r.process.err;
        const std::string& out = r.process.out;
        EXPECT_NE(out.find("\n--- TQ7251_send_init_dead_wait_ack UART12 ASIC1 ok\n\n"
                           "\n!!! TQ7251_upgrade: open TQ7251_UPGRADE_FILE failed\n\n"),
                  std::string::npos);
        EXPECT_EQ(out.find("upgrade file length"), std::string::npos);
        EXPECT_NE(out.find("\n!!! single_Q7_board_test: UART12 ASIC1 not upgraded, result -110,"),
                  std::string::npos);
        ASSERT_TRUE(r.result.is_object());
        EXPECT_TRUE(r.result["image"]["sha256"].is_null()) << "no digest of what is no file";
        EXPECT_TRUE(r.result["image"]["size"].is_null());
        ASSERT_EQ(r.result["chips"].size(), 1u);
        EXPECT_EQ(r.result["chips"][0]["result"], -110);
        EXPECT_EQ(r.result["chips"][0]["why"], "firmware file not read");
    }
}

// The full disk of the host: the temporary file is made, the write fails and the temporary
// file goes; the result file is not there, nor anything beside it.
TEST(ResultFileOnAFullDisk, IsNotWrittenAndLeavesNothing) {
    const std::filesystem::path dir = temp_path("full-disk");
    std::filesystem::create_directory(dir);
    const std::string result = (dir / "result.json").string();
    const ProcessResult r =
        run_process({Q7_SIM_PATH, "--fault=disk-full", "--", "12", "1", "--result=" + result});
    EXPECT_NE(r.out.find("\n!!! result_file: cannot write the result file " + result),
              std::string::npos);
    EXPECT_NE(r.out.find("--- single_Q7_board_test: UART12 ASIC1 upgraded"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // A good run whose result is lost is not a success: EX_IOERR. A failed run keeps its own
    // status, which already says it failed.
    EXPECT_EQ(r.status, 74);
    const ProcessResult failed = run_process({Q7_SIM_PATH, "--fault=disk-full", "--", "--wait=1",
                                              "14", "0", "--result=" + result});
    EXPECT_EQ(failed.status, 2);
    const ProcessResult board = run_process({Q7_SIM_PATH, "--program=board-test", "--fault=disk-full",
                                             "--", "--seconds=2", "--metrics=" + result});
    EXPECT_EQ(board.status, 74) << board.out;
}

// A path the result (or metrics) file could not be written to at the end is refused before
// anything is opened: exit 64, a line that says why, no register touched, nothing made.
TEST(ResultPath, ThatCannotBeWrittenIsRefusedBeforeTheRun) {
    const std::filesystem::path dir = temp_path("result-paths");
    std::filesystem::create_directory(dir);
    const std::filesystem::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct {
        std::string option;
        std::string why;
    } const cases[] = {
        {"--result=/dev/null", "is not a regular file"},
        {"--result=" + fifo.string(), "is not a regular file"},
        {"--metrics=" + dir.string(), "is a directory"},
        {"--result=" + (dir / "missing" / "r.json").string(), "its folder does not exist"},
        {"--result=" + (dir / std::string(300, 'n')).string(), "the name is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const SimRun r = run_sim({}, {c.option, "12", "1"}, false);
        EXPECT_EQ(r.process.status, 64);
        EXPECT_NE(r.process.out.find(" cannot be written: " + c.why + "\nUsage: q7-upgrade"),
                  std::string::npos)
            << r.process.out;
        EXPECT_EQ(r.trace, "") << "a register was touched";
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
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
