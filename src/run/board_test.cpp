#include "run/board_test.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "board/Q7.h"
#include "board/Q7_power.h"
#include "board/Q7_verdict.h"
#include "fpga/fpga.h"
#include "output/result_file.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "platform/platform.h"
#include "run/field_tool.h"
#include "run/global.h"
#include "run/system_state.h"
#include "util/config.h"

namespace {

constexpr long kDefaultSeconds = 10;
constexpr long kMaxSeconds = 24L * 3600;

constexpr const char* kUsage =
    "Usage: q7-board-test [--seconds=N] [--progress] [--result=FILE] [--metrics=FILE]\n"
    "       [--inventory=FILE]\n"
    "Tests the Q7 hash board on this control unit: init, nonce difficulty, nonce interval,\n"
    "seed and message to its four chips, then N seconds (1 to 86400, default 10) of\n"
    "temperature and status queries; a summary at the end. The board passes when every chip\n"
    "acknowledged every step, answered a board-temperature and a chip-temperature request\n"
    "and returned a nonce.\n"
    "\n"
    "  --seconds=N     length of the temperature phase\n"
    "  --progress      one progress line on standard error, rewritten in place, when it is\n"
    "                  a terminal\n"
    "  --result=FILE   when the test ends, however it ends, write a JSON result file (each\n"
    "                  chip's steps, temperatures, nonces and verdict); replaced atomically\n"
    "  --metrics=FILE  likewise, the same in the Prometheus text format, for node_exporter's\n"
    "                  textfile collector\n"
    "  --inventory=FILE  the unit's chip inventory, the last known state of each chip\n"
    "                  place, updated for the places this run acted on (default\n"
    "                  /var/lib/q7-control-unit/inventory.json); with --metrics, its\n"
    "                  metrics go to q7-inventory.prom beside the metrics file\n"
    "  --wait-lock=SECONDS\n"
    "                  when another program holds the unit, wait up to SECONDS (0 to\n"
    "                  86400, default 0) for it to end before giving up with 75\n"
    "  -h, --help, --version\n"

    "\n"
    "Each option is written out whole, and a value only after its '=' in the same word\n"
    "(--seconds=30; \"--seconds 30\" is refused). A bad command line touches nothing.\n"
    "\n"
    "Exit status: 0 the board passed; 1 the start-up failed (no FPGA window, or its init did\n"
    "not finish); 2 the board failed, or there was none to test; 64 a bad command line; 73\n"
    "the unit's lock file could not be made; 74 the board passed but the result file could\n"
    "not be written; 75 another program holds the unit (/run/lock/q7-control-unit.lock;\n"
    "nothing touched, no file written); 130 or 143 stopped by SIGINT or SIGTERM (after the\n"
    "result file was written). Every end but the test's own leaves every connector off and\n"
    "every chain in reset.\n";

uint8_t loop_argument[3];

// The board under test pulled out: its word missed on two reads in a row, 20 ms apart; every
// connector is then powered off at once and the test abandoned, so that no chip is passed or
// blamed for the steps it did not finish.
constexpr uint32_t kWatchUs = 20 * 1000;
constexpr int kWatchMisses = 2;
uint32_t watched_word = 0;
std::atomic<bool> watch_stop{false};
std::atomic<bool> board_pulled{false};

void board_gone() {
    Q7_power_block();
    Q7_abort_test();
    board_pulled.store(true, std::memory_order_relaxed);
    printf("\n!!! q7_board_test: the board is no longer seen, every connector is powered off\n");
}

void* watch_board(void*) {
    int misses = 0;
    bool acted = false;  // once: a removal's bounce gives its word back for a moment
    while (!watch_stop.load(std::memory_order_relaxed)) {
        if (static_cast<uint32_t>(read_axi_fpga(FPGA_REG_BOARD_ID)) != watched_word) {
            if (++misses >= kWatchMisses && !acted) {
                acted = true;
                board_gone();
            }
        } else {
            misses = 0;
        }
        plat_usleep(kWatchUs);
    }
    return nullptr;
}

// The length of the temperature phase asked for, and the run's snapshots (run/program.h).
long test_seconds = 0;
Q7_board_verdict snapshots[Q7_MOMENTS] = {};

// Ends the program with `status` once the result file is written (or a stop signal's
// handler writes it).
[[noreturn]] void end(int status, const char* why) {
    plat_exit(Q7_tool_finish(status, why));
}

[[noreturn]] void fail(const char* line, const char* why) {
    printf(line, "q7_board_test");
    red_led_on();
    end(Q7_EXIT_FAILED, why);
}

// Parses the options; returns -1 to go on, or an exit status.
int parse_options() {
    enum { kSeconds = 256 };
    static constexpr Q7_own_option kOwn[] = {{"seconds", true, kSeconds, "N"}};
    gQ7_test_seconds = kDefaultSeconds;
    for (;;) {
        const char* value = nullptr;
        const int code = Q7_tool_next_option(kOwn, std::size(kOwn), &value);
        if (code == Q7_OPTIONS_END) {
            return -1;
        }
        if (code == Q7_OPTIONS_EXIT) {
            return Q7_tool_exit_status();
        }
        if (code == Q7_ARGUMENT) {
            return Q7_tool_refuse("unexpected argument '%s'", value);
        }
        long seconds = 0;
        if (!Q7_parse_count(value, 1, kMaxSeconds, &seconds)) {
            return Q7_tool_refuse("--seconds takes 1 to %ld seconds, not '%s'", kMaxSeconds,
                                  value);
        }
        gQ7_test_seconds = static_cast<uint32_t>(seconds);
    }
}

// ---- The board test's row in the table of programs ----------------------------------------

const char* exit_meaning(int status, Q7_moment) {
    switch (status) {
        case Q7_EXIT_OK:
            return "the board passed";
        case Q7_EXIT_FAILED:
            return "the board failed, or there was none to test";
        default:
            return nullptr;
    }
}

void snapshot(Q7_moment at) {
    Q7_board_snapshot(&snapshots[at]);
}

int write_outputs(Q7_moment at, const Q7_outputs& outputs, const Q7_result_run& run,
                  const char* why) {
    return Q7_write_board_test_result(outputs, run, snapshots[at], test_seconds, why);
}

// The step under way, or the seconds left of the temperature phase.
int progress(char* line, size_t size) {
    const char* step = Q7_test_step_name();
    char text[48];
    if (strcmp(step, "temperature phase") == 0) {
        const uint64_t in_phase = (plat_monotonic_ns() - Q7_test_phase_started_ns()) / 1000000000u;
        const long left = test_seconds - static_cast<long>(in_phase);
        snprintf(text, sizeof text, "temperature phase, %ld s left", left > 0 ? left : 0);
    } else {
        snprintf(text, sizeof text, "%s", step);
    }
    return snprintf(line, size, "%s", text);
}

void reset_globals() {
    test_seconds = 0;
    for (Q7_board_verdict& v : snapshots) {
        v = {};
    }
}

}  // namespace

void Q7_run_test_threads(bool end_loops) {
    loop_argument[0] = gWhich_port;
    loop_argument[1] = gUart1;
    loop_argument[2] = gUart2;
    gQ7_loops_stop.store(false, std::memory_order_relaxed);
    plat_thread receive_thread;
    plat_thread status_thread;
    plat_thread sequence_thread;
    const bool receiving = plat_thread_start(&receive_thread, Q7_receive_func, loop_argument) == 0;
    const bool showing = plat_thread_start(&status_thread, Q7_show_status_func, loop_argument) == 0;
    if (plat_thread_start(&sequence_thread, Q7_test_sequence, nullptr) == 0) {
        while (!Q7_test_sequence_finished()) {
            Q7_tool_progress();
            plat_sleep(1);
            time_counter.fetch_add(1, std::memory_order_relaxed);
        }
        plat_thread_join(&sequence_thread);
    }
    Q7_test_reading_over();
    if (!end_loops) {
        return;  // the program ends the process, loops and all
    }
    gQ7_loops_stop.store(true, std::memory_order_relaxed);
    if (receiving) {
        plat_thread_join(&receive_thread);
    }
    if (showing) {
        plat_thread_join(&status_thread);
    }
}

const Q7_program Q7_board_test_program = {
    .name = "q7-board-test",
    .run_name = "q7_board_test",
    .usage = kUsage,
    .exit_meaning = exit_meaning,
    .snapshot = snapshot,
    .write_outputs = write_outputs,
    .progress = progress,
    .progress_on_thread = false,  // drawn from the loop that counts the seconds
    .stopped = nullptr,           // the frame writes the result file from a snapshot at the stop
    .reset_globals = reset_globals,
};

int q7_board_test_main(int argc, char* argv[]) {
    Q7_reset_system_state();
    Q7_tool_begin(Q7_board_test_program, argc, argv);
    if (int status = parse_options(); status >= 0) {
        return status;
    }
    test_seconds = gQ7_test_seconds;
    if (int status = Q7_tool_start(); status >= 0) {
        return status;
    }
    if (cgpu_init() < 0) {
        end(Q7_EXIT_STARTUP_FAILED, "the start-up failed");
    }
    open_lcd();
    open_red_led();
    open_green_led();
    open_key();
    red_led_off();
    green_led_off();

    const int config = read_config();
    display_arguments();
    if (config != 0 || gHashBoard_Q7 == 0) {
        int64_t size = 0;
        if (plat_stat_size(CONFIG_FILE, &size) != 0) {
            fail("\n!!! %s: /usr/bin/Config.ini is missing: it names the board to test\n\n",
                 "the configuration file is missing");
        }
        fail("\n!!! %s: the board named in /usr/bin/Config.ini is not a Q7 board\n\n",
             "the configuration file names no Q7 board");
    }

    if (Q7_bring_up(0) != 0) {  // the FPGA's init waited for without end, as on the bench
        end(Q7_EXIT_STARTUP_FAILED, "the FPGA did not finish its init");
    }
    if (gWhich_port == 0) {
        fail("\n!!! %s: no hash board detected\n\n", "no hash board detected");
    }

    const Q7_connector* board = Q7_connector_of_port(gWhich_port);
    watched_word = board != nullptr ? board->id : 0;
    plat_thread watch_thread;
    const bool watching =
        board != nullptr && plat_thread_start(&watch_thread, watch_board, nullptr) == 0;
    Q7_run_test_threads(false);
    watch_stop.store(true, std::memory_order_relaxed);
    if (watching) {
        plat_thread_join(&watch_thread);
    }
    // A pull that began in the watcher's last reads is not seen by it yet: the test that ended
    // by itself stands only for a board whose word still reads throughout.
    if (board != nullptr && !board_pulled.load(std::memory_order_relaxed) &&
        !Q7_board_reads_throughout(watched_word)) {
        board_gone();
    }
    const bool pulled = board_pulled.load(std::memory_order_relaxed);

    // One verdict, from one reading of the records, for the summary, the LEDs, the exit
    // status and the result file.
    Q7_tool_snapshot();
    const Q7_board_verdict& verdict = snapshots[Q7_AT_END];
    Q7_print_board_summary(verdict, "q7_board_test");
    const bool passed = Q7_board_test_passed(verdict, false, true);
    if (passed) {
        green_led_on();
    } else {
        red_led_on();
    }
    // The loops never return: the test ends the process.
    end(passed ? Q7_EXIT_OK : Q7_EXIT_FAILED, pulled ? "the board was removed" : nullptr);
}
