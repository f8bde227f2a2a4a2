#include "run/field_tool.h"

#include <getopt.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board/Q7.h"
#include "output/result_file.h"
#include "platform/platform.h"
#include "run/run_end.h"
#include "station/station.h"

namespace {

// Codes of the common options: above any character, below the programs' own (256 and up).
enum : int { kResult = 200, kMetrics, kProgress, kHelp, kVersion };
constexpr size_t kMaxOptions = 16;

struct ProgramText {
    const char* program;   // as the command line and the result file name it
    const char* run_name;  // as its stop line names it
};
constexpr ProgramText kPrograms[] = {
    {"q7-upgrade", "q7_upgrade"},
    {"q7-board-test", "q7_board_test"},
    {"q7-station", "q7_station"},
};

Q7_program program = Q7_PROGRAM_UPGRADE;
const char* usage_text = "";
int run_argc = 0;
char** run_argv = nullptr;
int64_t started_utc = 0;
uint64_t started_ns = 0;
const char* result_path = nullptr;
const char* metrics_path = nullptr;
bool progress_asked = false;
int exit_status = 0;
bool scan_started = false;
bool options_ended = false;  // "--" or the last option read: the rest are arguments
Q7_result_image image = {};
long test_seconds = 0;

// The run's snapshot as the program took it, and the one a stop signal takes: kept apart, as
// the stop is taken on a thread of its own while the program may still read its own.
Q7_campaign_outcome campaign_snapshot = {};
Q7_board_verdict board_snapshot = {};
bool snapshot_taken = false;
Q7_campaign_outcome stop_campaign = {};
Q7_board_verdict stop_board = {};

const char* name() {
    return kPrograms[program].program;
}

// ---- Exit meanings ------------------------------------------------------------------------

const char* exit_meaning(int status, const Q7_campaign_outcome& campaign) {
    switch (status) {
        case Q7_EXIT_OK:
            return program == Q7_PROGRAM_UPGRADE ? "every targeted chip upgraded"
                                                 : "the board passed";
        case Q7_EXIT_IO_ERROR:
            return "the result file could not be written";
        case Q7_EXIT_STARTUP_FAILED:
            return "the start-up failed";
        case Q7_EXIT_FAILED:
            if (program == Q7_PROGRAM_BOARD_TEST) {
                return "the board failed, or there was none to test";
            }
            return campaign.plan == Q7_PLAN_NO_BOARD ? "no hash board detected, no chip to upgrade"
                                                     : "a targeted chip was not upgraded";
        default: {
            const char* stopped = Q7_stop_meaning(status);
            return stopped != nullptr ? stopped : "";
        }
    }
}

// ---- The result file ----------------------------------------------------------------------

int write_result(int status, bool interrupted, const char* why,
                 const Q7_campaign_outcome& campaign, const Q7_board_verdict& board) {
    if (result_path == nullptr && metrics_path == nullptr) {
        return 0;
    }
    const Q7_outputs outputs = {result_path, metrics_path};
    const Q7_result_run run = {name(),      run_argc,
                               run_argv,    started_utc,
                               status,      exit_meaning(status, campaign),
                               interrupted};
    if (program == Q7_PROGRAM_UPGRADE) {
        return Q7_write_upgrade_result(outputs, run, campaign, image);
    }
    return Q7_write_board_test_result(outputs, run, board, test_seconds, why);
}

void take_snapshot(Q7_campaign_outcome* campaign, Q7_board_verdict* board) {
    if (program == Q7_PROGRAM_UPGRADE) {
        Q7_campaign_snapshot(campaign);
    } else {
        Q7_board_snapshot(board);
    }
}

// ---- Progress line ------------------------------------------------------------------------

constexpr uint32_t kProgressTickUs = 100 * 1000;
constexpr int kTicksPerDraw = 5;
std::atomic<bool> progress_stop{false};
plat_thread progress_thread;
bool progress_shown = false;    // --progress, and standard error is a terminal
bool progress_running = false;  // drawn by a thread of its own
Q7_campaign_outcome progress_outcome = {};  // the progress thread's own reading

// What the upgrade is doing: the chips at work, or the campaign's state.
int upgrade_progress(char* line, size_t size, uint32_t* upgraded, uint32_t* failed) {
    Q7_campaign_outcome& o = progress_outcome;
    Q7_campaign_snapshot(&o);
    int used = 0;
    int at_work = 0;
    for (uint32_t i = 0; i < o.count; ++i) {
        const Q7_chip_outcome& c = o.chips[i];
        if (c.phase == TQ7251_UPGRADE_DONE) {
            (c.upgraded ? *upgraded : *failed) += 1;
            continue;
        }
        if (c.phase == TQ7251_UPGRADE_NOT_REACHED || used < 0 ||
            static_cast<size_t>(used) + 64 > size) {
            continue;
        }
        const char* sep = at_work++ == 0 ? "" : ", ";
        if (c.phase == TQ7251_UPGRADE_INIT_WAIT) {
            used += snprintf(line + used, size - static_cast<size_t>(used), "%sUART%d ASIC%d init",
                             sep, c.channel, c.chip);
        } else {
            used += snprintf(line + used, size - static_cast<size_t>(used),
                             "%sUART%d ASIC%d block %u/%u", sep, c.channel, c.chip, c.blocks_sent,
                             c.blocks);
        }
    }
    if (at_work == 0 && used >= 0) {
        const char* state = o.finished ? "done" : o.started ? "pause" : "start-up";
        used += snprintf(line + used, size - static_cast<size_t>(used), "%s", state);
    }
    return used;
}

void draw_progress(bool last) {
    char line[512];
    int used = snprintf(line, sizeof line, "\r%s: ", name());
    const unsigned long long elapsed = (plat_monotonic_ns() - started_ns) / 1000000000u;
    if (program == Q7_PROGRAM_UPGRADE) {
        uint32_t upgraded = 0;
        uint32_t failed = 0;
        used += upgrade_progress(line + used, sizeof line - static_cast<size_t>(used), &upgraded,
                                 &failed);
        if (used >= 0 && static_cast<size_t>(used) < sizeof line) {
            snprintf(line + used, sizeof line - static_cast<size_t>(used),
                     "; %u upgraded, %u failed; %llu s\033[K%s", upgraded, failed, elapsed,
                     last ? "\n" : "");
        }
    } else {
        const char* step = Q7_test_step_name();
        char text[48];
        if (strcmp(step, "temperature phase") == 0) {
            const uint64_t in_phase = (plat_monotonic_ns() - Q7_test_phase_started_ns()) / 1000000000u;
            const long left = test_seconds - static_cast<long>(in_phase);
            snprintf(text, sizeof text, "temperature phase, %ld s left", left > 0 ? left : 0);
        } else {
            snprintf(text, sizeof text, "%s", step);
        }
        snprintf(line + used, sizeof line - static_cast<size_t>(used), "%s; %llu s\033[K%s", text,
                 elapsed, last ? "\n" : "");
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

void stop_progress() {
    if (progress_running) {
        progress_stop.store(true, std::memory_order_relaxed);
        plat_thread_join(&progress_thread);
        progress_running = false;
    }
    if (progress_shown) {
        draw_progress(true);
        progress_shown = false;
    }
}

// ---- The end of a run -----------------------------------------------------------------------

// SIGINT or SIGTERM, in normal context: the result file says how far the run got.
int on_stop_signal(int signal_number) {
    if (!Q7_claim_run_end()) {
        return -1;  // the run is ending and writing its result already
    }
    if (progress_shown) {
        plat_stderr_write("\n");
    }
    const int status = Q7_report_stop(kPrograms[program].run_name, signal_number);
    if (program == Q7_PROGRAM_STATION) {
        Q7_station_stopped(signal_number);  // the board's log line, every connector off
        return status;
    }
    take_snapshot(&stop_campaign, &stop_board);
    write_result(status, true, Q7_stop_meaning(status), stop_campaign, stop_board);
    return status;
}

}  // namespace

bool Q7_is_negative_number(const char* text) {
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

bool Q7_parse_count(const char* text, long min, long max, long* value) {
    long number = 0;
    if (*text == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        number = number * 10 + (*p - '0');
        if (number > max) {
            return false;
        }
    }
    if (number < min) {
        return false;
    }
    *value = number;
    return true;
}

void Q7_tool_begin(Q7_program which, const char* usage, int argc, char* argv[]) {
    // Line-buffered from the start: a log kept through a pipe holds every line, also when a
    // run that waits without end is stopped.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Q7_tool_reset_globals();  // also for a second run in one process
    program = which;
    usage_text = usage;
    run_argc = argc;
    run_argv = argv;
    started_utc = plat_utc_seconds();
    started_ns = plat_monotonic_ns();
}

int Q7_tool_exit_status() {
    return exit_status;
}

int Q7_tool_refuse(const char* format, ...) {
    printf("%s: ", name());
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fputs("\n", stdout);
    fputs(usage_text, stdout);
    return Q7_EXIT_USAGE;
}

int Q7_tool_next_option(const Q7_own_option* own, size_t count, const char** value) {
    option options[kMaxOptions + 6] = {};
    size_t n = 0;
    for (size_t i = 0; i < count && n < kMaxOptions; ++i) {
        options[n++] = {own[i].name, own[i].takes_value ? required_argument : no_argument,
                        nullptr, own[i].code};
    }
    options[n++] = {"result", required_argument, nullptr, kResult};
    options[n++] = {"metrics", required_argument, nullptr, kMetrics};
    options[n++] = {"progress", no_argument, nullptr, kProgress};
    options[n++] = {"help", no_argument, nullptr, kHelp};
    options[n++] = {"version", no_argument, nullptr, kVersion};
    options[n] = {nullptr, 0, nullptr, 0};
    // "-": arguments come back in order (code 1) instead of being moved behind the options,
    // so that an argument such as "-1" can be told from an option before getopt sees it;
    // ":": a missing value is told from an unknown option.
    constexpr const char* kShort = "-:";
    if (!scan_started) {
        // Starts getopt afresh (also after an earlier scan in this process), on no arguments,
        // so that the first argument is looked at here before getopt takes it.
        scan_started = true;
        opterr = 0;
        optind = 0;
        char* none[] = {run_argv[0], nullptr};
        getopt_long(1, none, kShort, options, nullptr);
        optind = 1;
    }
    if (options_ended || (optind < run_argc && Q7_is_negative_number(run_argv[optind]))) {
        if (optind >= run_argc) {
            return Q7_OPTIONS_END;
        }
        *value = run_argv[optind++];
        return Q7_ARGUMENT;
    }
    const int opt = getopt_long(run_argc, run_argv, kShort, options, nullptr);
    switch (opt) {
        case -1:
            options_ended = true;  // after "--", every word is an argument
            if (optind >= run_argc) {
                return Q7_OPTIONS_END;
            }
            *value = run_argv[optind++];
            return Q7_ARGUMENT;
        case 1:
            *value = optarg;
            return Q7_ARGUMENT;
        case kResult:
        case kMetrics:
            if (optarg[0] == '\0') {
                exit_status =
                    Q7_tool_refuse("--%s takes a file name", opt == kResult ? "result" : "metrics");
                return Q7_OPTIONS_EXIT;
            }
            (opt == kResult ? result_path : metrics_path) = optarg;
            return Q7_tool_next_option(own, count, value);
        case kProgress:
            progress_asked = true;
            return Q7_tool_next_option(own, count, value);
        case kHelp:
            fputs(usage_text, stdout);
            exit_status = 0;
            return Q7_OPTIONS_EXIT;
        case kVersion:
            printf("%s %s\n", name(), Q7_VERSION_TEXT);
            exit_status = 0;
            return Q7_OPTIONS_EXIT;
        case ':':
            exit_status = Q7_tool_refuse("option '%s' needs a value", run_argv[optind - 1]);
            return Q7_OPTIONS_EXIT;
        case '?':
            if (optopt == 0) {
                exit_status = Q7_tool_refuse("unknown option '%s'", run_argv[optind - 1]);
            } else if (optopt >= kResult) {
                // A known option given a value it does not take ("--parallel=1").
                exit_status = Q7_tool_refuse("option '%s' takes no value", run_argv[optind - 1]);
            } else {
                exit_status = Q7_tool_refuse("unknown option '-%c'", optopt);
            }
            return Q7_OPTIONS_EXIT;
        default:
            *value = optarg;
            return opt;
    }
}

int Q7_tool_start() {
    // A file that could not be written at the end is refused before anything is opened.
    const char* const paths[][2] = {{"--result", result_path}, {"--metrics", metrics_path}};
    for (const auto& [option_name, path] : paths) {
        char why[96] = "";
        if (path != nullptr && plat_check_output_path(path, why, sizeof why) != 0) {
            return Q7_tool_refuse("%s=%s cannot be written: %s", option_name, path, why);
        }
    }
    // The station always takes them: a board under test must leave its log line.
    if (result_path != nullptr || metrics_path != nullptr || progress_asked ||
        program == Q7_PROGRAM_STATION) {
        plat_on_stop_signal(on_stop_signal);
    }
    progress_stop.store(false, std::memory_order_relaxed);
    progress_shown = progress_asked && plat_stderr_is_terminal();
    // The upgrade's line is drawn by a thread of its own; the board test draws it from the
    // loop that counts its seconds (Q7_tool_progress).
    progress_running = progress_shown && program == Q7_PROGRAM_UPGRADE &&
                       plat_thread_start(&progress_thread, progress_loop, nullptr) == 0;
    return -1;
}

void Q7_tool_progress() {
    if (progress_shown && !progress_running) {
        draw_progress(false);
    }
}

const char* Q7_tool_result_path() {
    return result_path;
}

const char* Q7_tool_metrics_path() {
    return metrics_path;
}

bool Q7_tool_wants_progress() {
    return progress_asked;
}

bool Q7_tool_wants_result() {
    return result_path != nullptr || metrics_path != nullptr;
}

const Q7_campaign_outcome& Q7_tool_campaign_snapshot() {
    Q7_campaign_snapshot(&campaign_snapshot);
    snapshot_taken = true;
    return campaign_snapshot;
}

const Q7_board_verdict& Q7_tool_board_snapshot() {
    Q7_board_snapshot(&board_snapshot);
    snapshot_taken = true;
    return board_snapshot;
}

void Q7_tool_set_image(const Q7_result_image& found) {
    image = found;
}

void Q7_tool_set_seconds(long seconds) {
    test_seconds = seconds;
}

int Q7_tool_finish(int status, const char* why) {
    if (!Q7_claim_run_end()) {
        Q7_wait_to_be_ended();  // a stop signal got here first and ends the program
    }
    stop_progress();
    if (!snapshot_taken) {
        take_snapshot(&campaign_snapshot, &board_snapshot);
        snapshot_taken = true;
    }
    if (write_result(status, false, why, campaign_snapshot, board_snapshot) != 0 &&
        status == Q7_EXIT_OK) {
        return Q7_EXIT_IO_ERROR;
    }
    return status;
}

void Q7_tool_reset_globals() {
    program = Q7_PROGRAM_UPGRADE;
    usage_text = "";
    run_argc = 0;
    run_argv = nullptr;
    started_utc = 0;
    started_ns = 0;
    result_path = nullptr;
    metrics_path = nullptr;
    progress_asked = false;
    exit_status = 0;
    scan_started = false;
    options_ended = false;
    image = {};
    test_seconds = 0;
    campaign_snapshot = {};
    board_snapshot = {};
    snapshot_taken = false;
    stop_campaign = {};
    stop_board = {};
    progress_shown = false;
    progress_running = false;
    progress_stop.store(false, std::memory_order_relaxed);
    Q7_reset_run_end();
}
