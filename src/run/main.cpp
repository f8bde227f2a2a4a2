/*
 * Runs one firmware upgrade from the command line to the exit status. The command line is parsed
 * into file-wide globals before anything is opened. The campaign gets its settings through the
 * gQ7_ globals, and its target list and chip records are read back for the progress line and the
 * result file. Besides the main flow, a progress thread and a stop-signal callback read that
 * state. The normal end and the stop both have to claim the end of the run first, and the one that
 * gets it writes the result file.
 */
#include "run/main.h"

#include <getopt.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "platform/platform.h"
#include "run/global.h"
#include "run/result_file.h"
#include "run/run_end.h"

namespace {

constexpr const char* kProgram = "q7-upgrade";
constexpr const char* kRunName = "q7_upgrade";  // the name its stop line carries
constexpr int kExitUpgraded = 0;
constexpr int kExitStartupFailed = 1;
constexpr int kExitChipsNotUpgraded = 2;
constexpr int kExitUsage = 64;
constexpr long kMaxWaitSeconds = 24L * 3600;

constexpr const char* kUsage =
    "Usage: q7-upgrade [OPTION]... [CHANNEL CHIP]\n"
    "Upgrades the firmware of the TQ7251 chips of the Q7 hash board from\n"
    "/usr/bin/tq7251_v3.bin. With exactly two arguments, CHANNEL (1, 2, 3 or 8 to 14) and\n"
    "CHIP (0 or 1), it upgrades that chip; with any other number of arguments all twelve\n"
    "chips on channels 1, 8, 2, 10, 3 and 12: every chip 0, a power cycle, every chip 1.\n"
    "\n"
    "  --wait=SECONDS  give up on a chip that does not answer its init, or its last block,\n"
    "                  within SECONDS (1 to 86400) each, and go on with the next chip;\n"
    "                  without it these two waits are endless, as on the bench\n"
    "  --parallel      all chips: upgrade the six chips of a pass side by side, each on a\n"
    "                  thread of its own; the pauses and the power cycle stay as they are.\n"
    "                  About twice as fast; the lines of different chips interleave, and\n"
    "                  every chip 0 (or 1) of the unit is busy at once\n"
    "  --detected-board\n"
    "                  all chips: upgrade only the four chips of the board that the\n"
    "                  bring-up detected (chip 0 on its two channels, then, after the power\n"
    "                  cycle, chip 1); the pauses, the init broadcast, the clears and the\n"
    "                  power cycle stay as they are. With no board detected nothing is\n"
    "                  upgraded and the exit status is 2. Refused with CHANNEL CHIP\n"
    "  --progress      one progress line on standard error, rewritten in place, when it is\n"
    "                  a terminal\n"
    "  --result=FILE   when the run ends, however it ends, write a JSON result file (the\n"
    "                  chips, their results, the image's SHA-256); replaced atomically\n"
    "  --help, --version\n"
    "\n"
    "Options may stand before, between or after the arguments; \"--\" ends them. An argument\n"
    "of '-' and digits is a number (and so refused as a channel or chip), any other unknown\n"
    "option is refused. A bad command line touches nothing.\n"
    "\n"
    "Exit status: 0 every targeted chip upgraded; 1 the start-up failed (no FPGA window); 2 a\n"
    "chip was not upgraded, or --detected-board found no board; 64 a bad command line; 130 or\n"
    "143 stopped by SIGINT or SIGTERM (after the result file was written).\n";

// Reset and filled by parse_options, so a second run starts from these defaults. The three
// pointers point into argv or stay null, so argv has to outlive the run.
struct Options {
    uint32_t wait_seconds = 0;
    bool parallel = false;
    bool progress = false;
    bool detected_board = false;
    const char* result_path = nullptr;
    int arguments = 0;  // left after the options
    const char* first = nullptr;
    const char* second = nullptr;
};

// The run, as the result file and the progress line see it.
Options options;
int run_argc = 0;
char** run_argv = nullptr;
int64_t started_utc = 0;
uint64_t started_ns = 0;
// 0 upgrades the one chip named by run_channel and run_chip, 1 runs the all-chips campaign.
uint8_t run_mode = 1;
int run_channel = 0;
int run_chip = 0;
Q7_result_image image = {};

// A decimal integer of 32 bits, as atoi reads one on every platform: '-' and digits only.
bool is_negative_number(const char* text) {
    if (text[0] != '-' || text[1] == '\0') {
        return false;
    }
    for (const char* p = text + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// Checks one target argument: 0, or prints why it is refused and returns -1. `value` gets
// its low 8 bits, as the campaign takes it.
int check_target(const char* what, const char* text, bool (*exists)(uint32_t), const char* offer,
                 int* value) {
    // One leading '-' is skipped for the digit test alone, so "--5" and "+5" are refused. An empty
    // text or a lone '-' leaves no digits and is refused too.
    const char* digits = text[0] == '-' ? text + 1 : text;
    bool decimal = *digits != '\0';
    for (const char* p = digits; *p != '\0'; ++p) {
        decimal = decimal && *p >= '0' && *p <= '9';
    }
    if (!decimal) {
        printf("%s: %s '%s' is not a decimal number\n", kProgram, what, text);
        return -1;
    }
    errno = 0;
    const long long number = strtoll(text, nullptr, 10);
    if (errno != 0 || number < INT32_MIN || number > INT32_MAX) {
        printf("%s: %s '%s' does not fit in 32 bits\n", kProgram, what, text);
        return -1;
    }
    // The existence test sees the low 8 bits: a chip of -1 becomes 255, which is refused, and the
    // message names 255 beside the text as typed.
    const uint32_t low = static_cast<uint32_t>(number) & 0xFFu;
    if (!exists(low)) {
        printf("%s: %s '%s' is %s %u, %s\n", kProgram, what, text, what, low, offer);
        return -1;
    }
    *value = static_cast<int>(number);
    return 0;
}

bool channel_exists(uint32_t channel) {
    return channel == 1 || channel == 2 || channel == 3 || (channel >= 8 && channel <= 14);
}
bool chip_exists(uint32_t chip) {
    return chip <= 1;
}

int usage_error() {
    fputs(kUsage, stdout);
    return kExitUsage;
}

// Parses the command line before anything is opened; returns -1 to go on, or an exit status.
int parse_options(int argc, char* argv[]) {
    // The codes start at 256, above any character, so they cannot collide with 1 for an argument,
    // ':' for a missing value or '?' for an unknown option.
    enum { kWait = 256, kParallel, kDetectedBoard, kProgress, kResult, kHelp, kVersion };
    static constexpr option kOptions[] = {
        {"wait", required_argument, nullptr, kWait},
        {"parallel", no_argument, nullptr, kParallel},
        {"detected-board", no_argument, nullptr, kDetectedBoard},
        {"progress", no_argument, nullptr, kProgress},
        {"result", required_argument, nullptr, kResult},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    options = Options{};
    // Counts every argument but keeps the first two, so a third one raises the count past 2 and
    // selects the all-chips run instead of being refused.
    auto positional = [](const char* text) {
        if (options.arguments == 0) {
            options.first = text;
        } else if (options.arguments == 1) {
            options.second = text;
        }
        ++options.arguments;
    };
    opterr = 0;
    optind = 0;  // 0: glibc starts afresh, also when another scan ran in this process
    // "-": arguments come back in order (code 1) instead of being moved behind the options,
    // so that an argument such as "-1" can be told from an option before getopt sees it.
    for (;;) {
        if (optind < argc && is_negative_number(argv[optind])) {
            positional(argv[optind++]);
            continue;
        }
        // The ':' after the '-' makes a missing value come back as ':' instead of '?'. No letters
        // follow, so any one-letter option is unknown.
        const int opt = getopt_long(argc, argv, "-:", kOptions, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
            case 1:
                positional(optarg);
                break;
            case kWait: {
                char* end = nullptr;
                errno = 0;
                const long seconds = strtol(optarg, &end, 10);
                // strtol accepts a sign and stops at the first foreign character, so both are
                // tested: "+5" and "5s" are refused, and an empty value leaves `end` at optarg.
                // The upper bound of 86400 also makes the cast below lossless.
                if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' ||
                    optarg[0] == '+' || seconds < 1 || seconds > kMaxWaitSeconds) {
                    printf("%s: --wait takes 1 to %ld seconds, not '%s'\n", kProgram,
                           kMaxWaitSeconds, optarg);
                    return usage_error();
                }
                options.wait_seconds = static_cast<uint32_t>(seconds);
                break;
            }
            case kParallel:
                options.parallel = true;
                break;
            case kDetectedBoard:
                options.detected_board = true;
                break;
            case kProgress:
                options.progress = true;
                break;
            case kResult:
                if (optarg[0] == '\0') {
                    printf("%s: --result takes a file name\n", kProgram);
                    return usage_error();
                }
                options.result_path = optarg;
                break;
            case kHelp:
                fputs(kUsage, stdout);
                return 0;
            case kVersion:
                printf("%s %s\n", kProgram, Q7_VERSION_TEXT);
                return 0;
            case ':':
                printf("%s: option '%s' needs a value\n", kProgram, argv[optind - 1]);
                return usage_error();
            default:
                // An unknown letter is left in optopt. For an unknown long option optopt is 0, and
                // the word getopt has just passed is printed instead.
                if (optopt != 0) {
                    printf("%s: unknown option '-%c'\n", kProgram, optopt);
                } else {
                    printf("%s: unknown option '%s'\n", kProgram, argv[optind - 1]);
                }
                return usage_error();
        }
    }
    for (int i = optind; i < argc; ++i) {  // after "--"
        positional(argv[i]);
    }

    // Exactly two arguments name a chip; 0, 1 or 3 of them give the all-chips run.
    run_mode = options.arguments == 2 ? 0 : 1;
    if (run_mode == 0 && options.detected_board) {
        printf(
            "%s: --detected-board applies to the all-chips upgrade, not to a CHANNEL CHIP "
            "target\n",
            kProgram);
        return usage_error();
    }
    if (run_mode == 0 &&
        (check_target("channel", options.first, channel_exists,
                      "which the FPGA does not offer (channels 1, 2, 3 and 8 to 14)",
                      &run_channel) != 0 ||
         check_target("chip", options.second, chip_exists,
                      "which no channel carries (chips 0 and 1)", &run_chip) != 0)) {
        return usage_error();
    }
    return -1;
}

const char* exit_meaning(int status) {
    switch (status) {
        case kExitUpgraded:
            return "every targeted chip upgraded";
        case kExitStartupFailed:
            return "the start-up failed";
        case kExitChipsNotUpgraded:
            // The planned flag is tested too, since a count of 0 before the planning does not show
            // that no board was found.
            return gQ7_campaign_planned.load(std::memory_order_acquire) &&
                           gQ7_target_count.load(std::memory_order_acquire) == 0
                       ? "no hash board detected, no chip to upgrade"
                       : "a targeted chip was not upgraded";
        default: {
            const char* stopped = Q7_stop_meaning(status);
            return stopped != nullptr ? stopped : "";
        }
    }
}

// Called by finish and on_stop_signal after they have claimed the end, so the file is written once
// in a run. Without --result it does nothing.
void write_result(int status, bool interrupted) {
    if (options.result_path == nullptr) {
        return;
    }
    const Q7_result_run run = {
        kProgram, run_argc, run_argv, started_utc, status, exit_meaning(status), interrupted};
    Q7_write_upgrade_result(options.result_path, run, run_mode, run_channel, run_chip,
                            options.wait_seconds, image);
}

// ---- Progress line ----------------------------------------------------------------------

constexpr uint32_t kProgressTickUs = 100 * 1000;
// Five ticks of 100 ms give a redraw about every half second, while the stop flag is read at every
// tick, so stop_progress waits about one tick for the thread to end.
constexpr int kTicksPerDraw = 5;
std::atomic<bool> progress_stop{false};
plat_thread progress_thread;
bool progress_running = false;

// Builds the line from the shared chip records: finished chips go into two counts, chips at work
// are named and chips not reached are passed over. `last` adds a newline, so that later output
// starts below the line.
void draw_progress(bool last) {
    char line[512];
    int used = snprintf(line, sizeof line, "\r%s: ", kProgram);
    int upgraded = 0;
    int failed = 0;
    int at_work = 0;
    const uint32_t count = gQ7_target_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        const Q7_target& t = gQ7_targets[i];
        const TQ7251_upgrade_record& r = TQ7251_upgrade_record_of(t.channel, t.chip);
        const int32_t phase = r.phase.load(std::memory_order_acquire);
        if (phase == TQ7251_UPGRADE_DONE) {
            (Q7_chip_upgraded(r) ? upgraded : failed) += 1;
            continue;
        }
        // 64 bytes are held back for the closing counts: with 512 in all, a chip is left out once
        // more than 448 are used.
        if (phase == TQ7251_UPGRADE_NOT_REACHED || used < 0 ||
            static_cast<size_t>(used) + 64 > sizeof line) {
            continue;
        }
        const char* sep = at_work++ == 0 ? "" : ", ";
        if (phase == TQ7251_UPGRADE_INIT_WAIT) {
            used += snprintf(line + used, sizeof line - static_cast<size_t>(used),
                             "%sUART%d ASIC%d init", sep, t.channel, t.chip);
        } else {
            used += snprintf(line + used, sizeof line - static_cast<size_t>(used),
                             "%sUART%d ASIC%d block %u/%u", sep, t.channel, t.chip,
                             r.blocks_sent.load(std::memory_order_relaxed),
                             r.blocks.load(std::memory_order_relaxed));
        }
    }
    // No chip is named here: no targets yet reads "start-up", all finished reads "done", and 6
    // finished of 12 reads "pause".
    if (at_work == 0 && used >= 0) {
        used += snprintf(line + used, sizeof line - static_cast<size_t>(used), "%s",
                         count == 0
                             ? "start-up"
                             : (upgraded + failed == static_cast<int>(count) ? "done" : "pause"));
    }
    // The line starts with a carriage return and overwrites the one before; the escape sequence
    // clears to the end of the line, so a longer earlier line leaves nothing behind.
    if (used >= 0 && static_cast<size_t>(used) < sizeof line) {
        snprintf(line + used, sizeof line - static_cast<size_t>(used),
                 "; %d upgraded, %d failed; %llu s\033[K%s", upgraded, failed,
                 static_cast<unsigned long long>((plat_monotonic_ns() - started_ns) / 1000000000u),
                 last ? "\n" : "");
    }
    plat_stderr_write(line);
}

void* progress_loop(void*) {
    for (int tick = 0; !progress_stop.load(std::memory_order_relaxed); ++tick) {
        if (tick % kTicksPerDraw == 0) {
            draw_progress(false);
        }
        plat_usleep(kProgressTickUs);
    }
    return nullptr;
}

void start_progress() {
    progress_stop.store(false, std::memory_order_relaxed);
    // The && chain starts the thread last, so none is started unless --progress was given and
    // standard error is a terminal. If the start fails, the run goes on without the line.
    progress_running = options.progress && plat_stderr_is_terminal() &&
                       plat_thread_start(&progress_thread, progress_loop, nullptr) == 0;
}

void stop_progress() {
    if (progress_running) {
        // The thread is joined before the last drawing, so two threads do not write the line at
        // once and the closing newline comes last. Clearing progress_running makes a second call
        // do nothing.
        progress_stop.store(true, std::memory_order_relaxed);
        plat_thread_join(&progress_thread);
        progress_running = false;
        draw_progress(true);
    }
}

// ---- The end of a run ---------------------------------------------------------------------

// SIGINT or SIGTERM, in normal context: the result file says how far the run got.
int on_stop_signal(int signal_number) {
    if (!Q7_claim_run_end()) {
        return -1;  // the run is ending and writing its result already
    }
    if (progress_running) {
        plat_stderr_write("\n");
    }
    const int status = Q7_report_stop(kRunName, signal_number);
    write_result(status, true);
    return status;
}

int finish(int status) {
    // The claim comes before anything is written, so that a stop and a normal end at the same
    // moment do not both write the result.
    if (!Q7_claim_run_end()) {
        Q7_wait_to_be_ended();  // a stop signal got here first and ends the program
    }
    stop_progress();
    write_result(status, false);
    return status;
}

}  // namespace

int q7_upgrade_main(int argc, char* argv[]) {
    // Line-buffered from the start: a log kept through a pipe holds every line, also when a
    // run that waits without end is stopped.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The end claim, target count and planned flag are cleared before parsing, so a second run in
    // one process does not see those of the first.
    Q7_reset_run_end();
    gQ7_target_count.store(0, std::memory_order_release);
    gQ7_campaign_planned.store(false, std::memory_order_release);
    gUart1 = 0;  // no board until the bring-up detects one, also for a second run in a process
    gUart2 = 0;
    gWhich_port = 0;
    run_argc = argc;
    run_argv = argv;
    started_utc = plat_utc_seconds();
    started_ns = plat_monotonic_ns();
    run_channel = 0;
    run_chip = 0;
    // parse_options gives -1 to go on; 0 for --help and 64 for a refusal both end here, before the
    // hardware, the result file or the signal handler is touched.
    if (int status = parse_options(argc, argv); status >= 0) {
        return status;
    }
    gQ7_wait_seconds = options.wait_seconds;
    gQ7_parallel = options.parallel;
    gQ7_detected_board = options.detected_board;

    image = Q7_result_image{TQ7251_UPGRADE_FILE, false, 0, {}};
    if (options.result_path != nullptr) {
        // A failed hash does not stop the run: `read` stays false, and the result file gives null
        // for the size and the SHA-256.
        image.read = sha256_file_hex(TQ7251_UPGRADE_FILE, image.sha256, &image.size) == 0;
    }
    // The handler is installed after the options and the image are filled, because it writes both
    // to the result file, and before the hardware is opened, so a stop during the start-up is
    // reported too.
    if (options.result_path != nullptr || options.progress) {
        plat_on_stop_signal(on_stop_signal);
    }
    start_progress();

    // From here on the run ends through finish, also on failure, so the progress line is closed
    // and the result file written.
    if (cgpu_init() < 0) {
        return finish(kExitStartupFailed);
    }
    const int not_upgraded = single_Q7_board_test(run_mode, run_channel, run_chip);
    // A negative count: no board for --detected-board, no chip targeted.
    return finish(not_upgraded == 0 ? kExitUpgraded : kExitChipsNotUpgraded);
}
