#include "run/board_test.h"

#include <getopt.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "platform/platform.h"
#include "run/global.h"
#include "run/result_file.h"
#include "run/run_end.h"
#include "util/config.h"

namespace {

constexpr const char* kRunName = "q7_board_test";  // the name its own lines carry
constexpr int kExitStartupFailed = 1;
constexpr int kExitTestFailed = 2;
constexpr int kExitUsage = 64;
constexpr long kDefaultSeconds = 10;
constexpr long kMaxSeconds = 24L * 3600;

constexpr const char* kUsage =
    "Usage: q7-board-test [--seconds=N] [--progress] [--result=FILE]\n"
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
    "  --help, --version\n"
    "\n"
    "Exit status: 0 the board passed; 1 the start-up failed (no FPGA window); 2 the board\n"
    "failed, or there was none to test; 64 a bad command line; 130 or 143 stopped by SIGINT\n"
    "or SIGTERM (after the result file was written).\n";

uint8_t loop_argument[3];
std::atomic<bool> sequence_finished{false};
std::atomic<uint64_t> phase_started_ns{0};
long temperature_seconds = kDefaultSeconds;
bool show_progress = false;
const char* result_path = nullptr;
int run_argc = 0;
char** run_argv = nullptr;
int64_t started_utc = 0;
uint64_t started_ns = 0;

// The sequence thread: each step sets its done flag when it succeeded; a failed step ends
// the sequence before the temperature phase.
void* run_sequence(void*) {
    if (Q7_init() == 1) {
        gQ7_init_done.store(true, std::memory_order_relaxed);
        if (Q7_set_nonce_diff() == 1) {
            gQ7_set_nonce_diff_done.store(true, std::memory_order_relaxed);
            if (Q7_set_nonce_interval() == 1) {
                gQ7_set_nonce_interval_done.store(true, std::memory_order_relaxed);
                if (Q7_set_seed() == 1) {
                    gQ7_set_seed_done.store(true, std::memory_order_relaxed);
                    Q7_set_message();
                    phase_started_ns.store(plat_monotonic_ns(), std::memory_order_relaxed);
                    gBegin_read_temp.store(true, std::memory_order_relaxed);
                    plat_sleep(static_cast<uint32_t>(temperature_seconds));
                    gBegin_read_temp.store(false, std::memory_order_relaxed);
                }
            }
        }
    }
    sequence_finished.store(true, std::memory_order_relaxed);
    return nullptr;
}

const char* ok_failed(bool ok) {
    return ok ? "ok" : "failed";
}

// A temperature as the summary shows it: the last answer, or "none" for a chip that never
// answered (0 is a valid temperature).
const char* temperature_text(bool answered, int32_t value, char (&text)[16]) {
    if (!answered) {
        return "none";
    }
    snprintf(text, sizeof text, "%d", value);
    return text;
}

bool board_passed() {
    for (int place = 0; place < 4; ++place) {
        if (!Q7_check_chip(place).passed) {
            return false;
        }
    }
    return true;
}

// The summary: a line for each chip, a line naming what each failing chip missed, the
// nonce total and the verdict.
void print_summary() {
    for (int place = 0; place < 4; ++place) {
        const Q7_chip_check k = Q7_check_chip(place);
        char board[16];
        char chip[16];
        printf(
            "\n--- %s: UART%d ASIC%d board temperature %s, chip temperature %s, init %s, "
            "nonce diff %s, nonce interval %s, seed %s, nonces %d\n",
            kRunName, k.channel, k.chip,
            temperature_text(k.board_answered, k.board_temperature, board),
            temperature_text(k.chip_answered, k.chip_temperature, chip), ok_failed(k.init),
            ok_failed(k.nonce_diff), ok_failed(k.nonce_interval), ok_failed(k.seed), k.nonces);
    }
    for (int place = 0; place < 4; ++place) {
        const Q7_chip_check k = Q7_check_chip(place);
        if (k.passed) {
            continue;
        }
        char missed[160] = "";
        const std::pair<bool, const char*> tests[] = {
            {k.init && k.nonce_diff && k.nonce_interval && k.seed, "a step not acknowledged"},
            {k.board_answered, "no board temperature"},
            {k.chip_answered, "no chip temperature"},
            {k.nonces > 0, "no nonce"},
        };
        for (const auto& [ok, text] : tests) {
            if (!ok) {
                const size_t used = strlen(missed);
                snprintf(missed + used, sizeof missed - used, "%s%s", used == 0 ? "" : ", ", text);
            }
        }
        printf("\n!!! %s: UART%d ASIC%d failed: %s\n", kRunName, k.channel, k.chip, missed);
    }
    printf("\n--- %s: nonce total %d\n", kRunName, total_tm.load(std::memory_order_relaxed));
    printf(board_passed() ? "\n--- %s: board test passed\n\n" : "\n!!! %s: board test failed\n\n",
           kRunName);
}

const char* exit_meaning(int status) {
    switch (status) {
        case 0:
            return "the board passed";
        case kExitStartupFailed:
            return "the start-up failed";
        case kExitTestFailed:
            return "the board failed, or there was none to test";
        default: {
            const char* stopped = Q7_stop_meaning(status);
            return stopped != nullptr ? stopped : "";
        }
    }
}

void write_result(int status, bool interrupted, const char* why) {
    if (result_path == nullptr) {
        return;
    }
    const Q7_result_run run = {"q7-board-test",      run_argc,   run_argv, started_utc, status,
                               exit_meaning(status), interrupted};
    Q7_write_board_test_result(result_path, run, temperature_seconds, why);
}

// The progress line: the step under way, or the seconds left of the temperature phase.
void draw_progress(bool last) {
    if (!show_progress) {
        return;
    }
    char step[48];
    if (gBegin_read_temp.load(std::memory_order_relaxed)) {
        const uint64_t in_phase =
            (plat_monotonic_ns() - phase_started_ns.load(std::memory_order_relaxed)) / 1000000000u;
        const long left = temperature_seconds - static_cast<long>(in_phase);
        snprintf(step, sizeof step, "temperature phase, %ld s left", left > 0 ? left : 0);
    } else {
        const char* step_name = "init";
        if (sequence_finished.load(std::memory_order_relaxed)) {
            step_name = "done";
        } else if (gQ7_set_seed_done.load(std::memory_order_relaxed)) {
            step_name = "message";
        } else if (gQ7_set_nonce_interval_done.load(std::memory_order_relaxed)) {
            step_name = "seed";
        } else if (gQ7_set_nonce_diff_done.load(std::memory_order_relaxed)) {
            step_name = "nonce interval";
        } else if (gQ7_init_done.load(std::memory_order_relaxed)) {
            step_name = "nonce difficulty";
        }
        snprintf(step, sizeof step, "%s", step_name);
    }
    char line[128];
    snprintf(line, sizeof line, "\rq7-board-test: %s; %llu s\033[K%s", step,
             static_cast<unsigned long long>((plat_monotonic_ns() - started_ns) / 1000000000u),
             last ? "\n" : "");
    plat_stderr_write(line);
}

int on_stop_signal(int signal_number) {
    if (!Q7_claim_run_end()) {
        return -1;
    }
    if (show_progress) {
        plat_stderr_write("\n");
    }
    const int status = Q7_report_stop(kRunName, signal_number);
    write_result(status, true, Q7_stop_meaning(status));
    return status;
}

// Ends the program with `status` once the result file is written (or a stop signal's
// handler writes it).
[[noreturn]] void end(int status, const char* why) {
    if (!Q7_claim_run_end()) {
        Q7_wait_to_be_ended();
    }
    draw_progress(true);
    write_result(status, false, why);
    plat_exit(status);
}

[[noreturn]] void fail(const char* line, const char* why) {
    printf(line, kRunName);
    red_led_on();
    end(kExitTestFailed, why);
}

// Parses the options; returns -1 to go on, or an exit status.
int parse_options(int argc, char* argv[]) {
    static constexpr option kOptions[] = {
        {"seconds", required_argument, nullptr, 's'}, {"progress", no_argument, nullptr, 'p'},
        {"result", required_argument, nullptr, 'r'},  {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},       {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 0;  // 0: glibc starts afresh, also when another scan ran in this process
    int opt;
    while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        switch (opt) {
            case 's': {
                char* end = nullptr;
                errno = 0;
                const long seconds = strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || seconds < 1 ||
                    seconds > kMaxSeconds) {
                    printf("q7-board-test: --seconds takes 1 to %ld seconds\n", kMaxSeconds);
                    return kExitUsage;
                }
                temperature_seconds = seconds;
                break;
            }
            case 'p':
                show_progress = true;
                break;
            case 'r':
                if (optarg[0] == '\0') {
                    printf("q7-board-test: --result takes a file name\n%s", kUsage);
                    return kExitUsage;
                }
                result_path = optarg;
                break;
            case 'h':
                fputs(kUsage, stdout);
                return 0;
            case 'v':
                printf("q7-board-test %s\n", Q7_VERSION_TEXT);
                return 0;
            default:
                printf("q7-board-test: unknown option '%s'\n%s", argv[optind - 1], kUsage);
                return kExitUsage;
        }
    }
    if (optind != argc) {
        printf("q7-board-test: unexpected argument '%s'\n%s", argv[optind], kUsage);
        return kExitUsage;
    }
    return -1;
}

}  // namespace

int q7_board_test_main(int argc, char* argv[]) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    temperature_seconds = kDefaultSeconds;
    show_progress = false;
    result_path = nullptr;
    Q7_reset_run_end();
    sequence_finished.store(false, std::memory_order_relaxed);
    run_argc = argc;
    run_argv = argv;
    started_utc = plat_utc_seconds();
    started_ns = plat_monotonic_ns();
    if (int status = parse_options(argc, argv); status >= 0) {
        return status;
    }
    show_progress = show_progress && plat_stderr_is_terminal();
    if (result_path != nullptr || show_progress) {
        plat_on_stop_signal(on_stop_signal);
    }
    if (cgpu_init() < 0) {
        end(kExitStartupFailed, "the start-up failed");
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

    Q7_bring_up();
    if (gWhich_port == 0) {
        fail("\n!!! %s: no hash board detected\n\n", "no hash board detected");
    }

    loop_argument[0] = gWhich_port;
    loop_argument[1] = gUart1;
    loop_argument[2] = gUart2;
    plat_thread receive_thread;
    plat_thread status_thread;
    plat_thread sequence_thread;
    plat_thread_start(&receive_thread, Q7_receive_func, loop_argument);
    plat_thread_start(&status_thread, Q7_show_status_func, loop_argument);
    plat_thread_start(&sequence_thread, run_sequence, nullptr);
    while (!sequence_finished.load(std::memory_order_relaxed)) {
        draw_progress(false);
        plat_sleep(1);
        time_counter.fetch_add(1, std::memory_order_relaxed);
    }
    plat_thread_join(&sequence_thread);

    print_summary();
    const bool passed = board_passed();
    if (passed) {
        green_led_on();
    } else {
        red_led_on();
    }
    // The loops never return: the test ends the process.
    end(passed ? 0 : kExitTestFailed, nullptr);
}
