#include "run/board_test.h"

#include <getopt.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "platform/platform.h"
#include "run/global.h"
#include "util/config.h"

namespace {

constexpr const char* kName = "q7_board_test";
constexpr int kExitStartupFailed = 1;
constexpr int kExitTestFailed = 2;
constexpr int kExitUsage = 64;
constexpr long kDefaultSeconds = 10;
constexpr long kMaxSeconds = 24L * 3600;

constexpr const char* kUsage =
    "Usage: q7-board-test [--seconds=N]\n"
    "Tests the Q7 hash board on this control unit: init, nonce difficulty, nonce interval,\n"
    "seed and message to its four chips, then N seconds (default 10) of temperature and\n"
    "status queries; a summary at the end. Exit status 0 when every step succeeded, 2 when\n"
    "one failed, 1 when the FPGA could not be opened.\n";

uint8_t loop_argument[3];
std::atomic<bool> sequence_finished{false};
long temperature_seconds = kDefaultSeconds;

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

const char* yes_no(uint8_t acks, int chip_bit) {
    return (acks >> chip_bit) & 1 ? "ok" : "failed";
}

bool every_step_succeeded() {
    return gQ7_init_done.load(std::memory_order_relaxed) &&
           gQ7_set_nonce_diff_done.load(std::memory_order_relaxed) &&
           gQ7_set_nonce_interval_done.load(std::memory_order_relaxed) &&
           gQ7_set_seed_done.load(std::memory_order_relaxed);
}

void print_summary() {
    const uint8_t chips[4][2] = {{gUart1, 0}, {gUart1, 1}, {gUart2, 0}, {gUart2, 1}};
    for (int i = 0; i < 4; ++i) {
        const uint8_t channel = chips[i][0];
        const uint8_t chip = chips[i][1];
        printf(
            "\n--- %s: UART%d ASIC%d board temperature %d, chip temperature %d, init %s, "
            "nonce diff %s, nonce interval %s, seed %s\n",
            kName, channel, chip,
            TQ7251_temperature[channel * 4 + chip * 2].load(std::memory_order_relaxed),
            TQ7251_temperature[channel * 4 + chip * 2 + 1].load(std::memory_order_relaxed),
            yes_no(gQ7_step_acks[TQ7251_CMD_INIT], i),
            yes_no(gQ7_step_acks[TQ7251_CMD_NONCE_DIFF], i),
            yes_no(gQ7_step_acks[TQ7251_CMD_NONCE_INTERVAL], i),
            yes_no(gQ7_step_acks[TQ7251_CMD_SEED], i));
    }
    printf("\n--- %s: nonce total %d\n", kName, total_tm.load(std::memory_order_relaxed));
    printf(every_step_succeeded() ? "\n--- %s: board test passed\n\n"
                                  : "\n!!! %s: board test failed\n\n",
           kName);
}

[[noreturn]] void fail(const char* line) {
    printf(line, kName);
    red_led_on();
    plat_exit(kExitTestFailed);
}

// Parses the options; returns -1 to go on, or an exit status.
int parse_options(int argc, char* argv[]) {
    static const option kOptions[] = {
        {"seconds", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        switch (opt) {
            case 's': {
                char* end = nullptr;
                errno = 0;
                const long seconds = strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || seconds < 0 ||
                    seconds > kMaxSeconds) {
                    printf("q7-board-test: --seconds takes 0 to %ld seconds\n", kMaxSeconds);
                    return kExitUsage;
                }
                temperature_seconds = seconds;
                break;
            }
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
    sequence_finished.store(false, std::memory_order_relaxed);
    if (int status = parse_options(argc, argv); status >= 0) {
        return status;
    }
    if (cgpu_init() < 0) {
        return kExitStartupFailed;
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
        fail("\n!!! %s: the board named in /usr/bin/Config.ini is not a Q7 board\n\n");
    }

    Q7_bring_up();
    if (gWhich_port == 0) {
        fail("\n!!! %s: no hash board detected\n\n");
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
        plat_sleep(1);
        time_counter.fetch_add(1, std::memory_order_relaxed);
    }
    plat_thread_join(&sequence_thread);

    print_summary();
    if (every_step_succeeded()) {
        green_led_on();
    } else {
        red_led_on();
    }
    // The loops never return: the test ends the process.
    plat_exit(every_step_succeeded() ? 0 : kExitTestFailed);
}
