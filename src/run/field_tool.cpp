#include "run/field_tool.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <iterator>

#include "board/Q7_power.h"
#include "output/inventory.h"
#include "output/result_file.h"
#include "platform/platform.h"
#include "run/run_end.h"

namespace {

// Codes of the common options: above any character, below the programs' own (256 and up).
enum : int { kResult = 200, kMetrics, kInventory, kWaitLock, kProgress, kHelp, kVersion };
constexpr long kMaxWaitLockSeconds = 24L * 3600;
constexpr size_t kMaxOptions = 16;

// The program the frame runs, as its row declares it; before any begins, one with no part of
// its own.
constexpr Q7_program kNoProgram = {.name = "",
                                   .run_name = "",
                                   .usage = "",
                                   .exit_meaning = nullptr,
                                   .snapshot = nullptr,
                                   .write_outputs = nullptr,
                                   .progress = nullptr,
                                   .progress_on_thread = false,
                                   .stopped = nullptr,
                                   .reset_globals = nullptr};
const Q7_program* program = &kNoProgram;
int run_argc = 0;
char** run_argv = nullptr;
int64_t started_utc = 0;
uint64_t started_ns = 0;
const char* result_path = nullptr;
const char* metrics_path = nullptr;
const char* inventory_path = nullptr;  // --inventory, else the state folder's, else none
char default_inventory[4096] = "";
char inventory_metrics[4096] = "";  // the inventory's metrics file, beside --metrics
const char* inventory_metrics_path = nullptr;
const char* log_option = nullptr;  // a program's own output (the station's --log), and its path
const char* log_path = nullptr;
bool progress_asked = false;
int exit_status = 0;
bool scan_started = false;  // getopt started afresh for this command line
uint32_t wait_lock_seconds = 0;
bool options_ended = false;  // "--" or the last option read: the rest are arguments
bool snapshot_taken = false;  // the program's own, at Q7_AT_END
bool powered_off = false;     // the frame left the unit in its safe state

const char* name() {
    return program->name;
}

// ---- Exit meanings ------------------------------------------------------------------------

const char* exit_meaning(int status, Q7_moment at) {
    if (program->exit_meaning != nullptr) {
        if (const char* own = program->exit_meaning(status, at); own != nullptr) {
            return own;
        }
    }
    switch (status) {
        case Q7_EXIT_IO_ERROR:
            return "the result or metrics file could not be written";
        case Q7_EXIT_STARTUP_FAILED:
            return "the start-up failed";
        case Q7_EXIT_NO_IMAGE:
            return "the firmware image could not be used: nothing was powered";
        default: {
            const char* stopped = Q7_stop_meaning(status);
            return stopped != nullptr ? stopped : "";
        }
    }
}

// ---- The outputs --------------------------------------------------------------------------

void end_safe();

// One of the outputs (the other path null) from the snapshot at `at`, saying `status`.
int write_output(const Q7_outputs& output, Q7_moment at, int status, bool interrupted,
                 const char* why) {
    const Q7_result_run run = {name(),      run_argc,
                               run_argv,    started_utc,
                               status,      exit_meaning(status, at),
                               interrupted, powered_off};
    return program->write_outputs(at, output, run, why);
}

// The result file, then the metrics file. A good run (0) whose result file cannot be written
// exits 74, so the metrics file says 74; one whose metrics file cannot be written exits 74
// too, so the result file written before it is written again saying 74. The files never say
// an exit status the process does not exit with. 0, or -1 when a file could not be written.
int write_outputs(Q7_moment at, int status, bool interrupted, const char* why) {
    if ((result_path == nullptr && metrics_path == nullptr && inventory_path == nullptr) ||
        program->write_outputs == nullptr) {
        return 0;
    }
    const Q7_outputs inventory = {nullptr, nullptr, inventory_path, inventory_metrics_path};
    const Q7_outputs result = {result_path, nullptr};
    const Q7_outputs metrics = {nullptr, metrics_path};
    // The inventory first: a good run whose inventory is lost exits 74, as its files say.
    const bool inventory_lost =
        inventory_path != nullptr && write_output(inventory, at, status, interrupted, why) != 0;
    int said = status;
    if (inventory_lost && status == Q7_EXIT_OK) {
        end_safe();  // a lost output is not a normal end
        said = Q7_EXIT_IO_ERROR;
    }
    const bool result_lost =
        result_path != nullptr && write_output(result, at, said, interrupted, why) != 0;
    if (result_lost && status == Q7_EXIT_OK) {
        end_safe();
        said = Q7_EXIT_IO_ERROR;
    }
    const bool metrics_lost =
        metrics_path != nullptr && write_output(metrics, at, said, interrupted, why) != 0;
    if (metrics_lost && status == Q7_EXIT_OK && !inventory_lost) {
        end_safe();
        // On a full disk the result may not take its new contents either: then it goes, as
        // a result that says 0 must not stay beside an exit with 74.
        if (!result_lost && result_path != nullptr &&
            write_output(result, at, Q7_EXIT_IO_ERROR, interrupted, why) != 0 &&
            plat_remove_output_file(result_path) == 0) {
            printf("\n!!! %s: removed the result file %s: the run exits %d\n", program->run_name,
                   result_path, Q7_EXIT_IO_ERROR);
        }
    }
    return inventory_lost || result_lost || metrics_lost ? -1 : 0;
}

void take_snapshot(Q7_moment at) {
    if (program->snapshot != nullptr) {
        program->snapshot(at);
    }
}

// ---- Progress line ------------------------------------------------------------------------

constexpr uint32_t kProgressTickUs = 100 * 1000;
constexpr int kTicksPerDraw = 5;
std::atomic<bool> progress_stop{false};
plat_thread progress_thread;
bool progress_shown = false;    // --progress, and standard error is a terminal
bool progress_running = false;  // drawn by a thread of its own

void draw_progress(bool last) {
    char line[512];
    int used = snprintf(line, sizeof line, "\r%s: ", name());
    const unsigned long long elapsed = (plat_monotonic_ns() - started_ns) / 1000000000u;
    used += program->progress(line + used, sizeof line - static_cast<size_t>(used));
    if (used >= 0 && static_cast<size_t>(used) < sizeof line) {
        snprintf(line + used, sizeof line - static_cast<size_t>(used), "; %llu s\033[K%s", elapsed,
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

// Every end but a program's own normal one leaves the unit safe: every connector off, every
// chain held in reset, and a line that says so. Nothing when the register window never opened.
void end_safe() {
    if (!powered_off && Q7_power_end_safe()) {
        powered_off = true;
        printf("\n--- %s: every connector powered off, every chain held in reset\n",
               program->run_name);
    }
}

// SIGINT or SIGTERM, in normal context: the result file says how far the run got.
int on_stop_signal(int signal_number) {
    if (!Q7_claim_run_end()) {
        return -1;  // the run is ending and writing its result already
    }
    if (progress_shown) {
        plat_stderr_write("\n");
    }
    const int status = Q7_report_stop(program->run_name, signal_number);
    if (program->stopped != nullptr) {
        end_safe();
        program->stopped(status);  // the program's own part (the station: the board's log line)
        return status;
    }
    // The snapshot before the power goes: it shows the run as the stop found it.
    take_snapshot(Q7_AT_STOP);
    end_safe();
    write_outputs(Q7_AT_STOP, status, true, Q7_stop_meaning(status));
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

void Q7_tool_begin(const Q7_program& which, int argc, char* argv[]) {
    // Line-buffered from the start: a log kept through a pipe holds every line, also when a
    // run that waits without end is stopped.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Q7_tool_reset_globals();  // also for a second run in one process
    program = &which;
    if (program->reset_globals != nullptr) {
        program->reset_globals();
    }
    run_argc = argc;
    run_argv = argv;
    started_utc = plat_utc_seconds();
    started_ns = plat_monotonic_ns();
}

int Q7_tool_exit_status() {
    return exit_status;
}

namespace {

// One line of the frame's own on standard error, where a caller (the rollout) reads why:
// "<program>: <text>", with a pointer to --help after a refusal.
void write_error_line(bool help, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    char line[640];
    if (help) {
        snprintf(line, sizeof line, "%s: %s (see %s --help)\n", name(), text, name());
    } else {
        snprintf(line, sizeof line, "%s: %s\n", name(), text);
    }
    fflush(stdout);
    plat_stderr_write(line);
}

}  // namespace

int Q7_tool_refuse(const char* format, ...) {
    // The pointer to --help instead of the whole usage.
    va_list args;
    va_start(args, format);
    write_error_line(true, format, args);
    va_end(args);
    return Q7_EXIT_USAGE;
}

namespace {

// One option as the scan knows it: a program's own or a common one.
struct Known {
    const char* name;
    const char* value_name;  // null: it takes no value
    int code;
};

constexpr Known kCommon[] = {
    {"result", "FILE", kResult},   {"metrics", "FILE", kMetrics},
    {"inventory", "FILE", kInventory},
    {"wait-lock", "SECONDS", kWaitLock}, {"progress", nullptr, kProgress},
    {"help", nullptr, kHelp},      {"version", nullptr, kVersion},
};

// Refuses the command line from within the scan.
int refused() {
    exit_status = Q7_EXIT_USAGE;
    return Q7_OPTIONS_EXIT;
}

}  // namespace

namespace {

// The option `word` ("--wai=5") would abbreviate, the shortest of them ("--wait" before
// "--wait-lock"), or null.
const Known* abbreviated(const Known* known, size_t n, const char* word) {
    const char* option_name = word + 2;
    const char* equals = strchr(option_name, '=');
    const size_t length =
        equals != nullptr ? static_cast<size_t>(equals - option_name) : strlen(option_name);
    const Known* longer = nullptr;
    for (size_t i = 0; length > 0 && i < n; ++i) {
        if (strncmp(known[i].name, option_name, length) == 0 && known[i].name[length] != '\0' &&
            (longer == nullptr || strlen(known[i].name) < strlen(longer->name))) {
            longer = &known[i];
        }
    }
    return longer;
}

// Refuses an option this scan does not know, naming the one it abbreviates, if any.
int refuse_unknown(const Known* known, size_t n, const char* word) {
    if (const Known* longer = abbreviated(known, n, word); longer != nullptr) {
        char written[64];
        snprintf(written, sizeof written, "--%s%s%s", longer->name,
                 longer->value_name != nullptr ? "=" : "",
                 longer->value_name != nullptr ? longer->value_name : "");
        Q7_tool_refuse("unknown option '%s': options are written out whole, as %s", word,
                       written);
    } else {
        Q7_tool_refuse("unknown option '%s'", word);
    }
    return refused();
}

// Whether `word` ("--wait=5", "--parallel") names `k` written out whole.
bool written_whole(const char* word, const Known& k) {
    const size_t length = strlen(k.name);
    return strncmp(word + 2, k.name, length) == 0 &&
           (word[2 + length] == '\0' || word[2 + length] == '=');
}

}  // namespace

int Q7_tool_next_option(const Q7_own_option* own, size_t count, const char** value) {
    // Every option is written out whole and a value follows its '=' in the same word: a
    // separate value ("--wait 30") or an abbreviation ("--wai=30") is refused, as a word
    // taken for a value or an argument could turn a one-chip command into the campaign.
    // getopt_long reads the words: options with a value are optional_argument, which it only
    // fills from "=VALUE", and a word it took as an abbreviation is refused here.
    Known known[kMaxOptions + std::size(kCommon)];
    option options[std::size(known) + 1] = {};
    size_t n = 0;
    for (size_t i = 0; i < count && n < kMaxOptions; ++i) {
        known[n++] = {own[i].name, own[i].takes_value ? own[i].value_name : nullptr, own[i].code};
    }
    for (const Known& k : kCommon) {
        known[n++] = k;
    }
    for (size_t i = 0; i < n; ++i) {
        options[i] = {known[i].name,
                      known[i].value_name != nullptr ? optional_argument : no_argument, nullptr,
                      known[i].code};
    }
    // "-": arguments come back in order (code 1) instead of being moved behind the options,
    // so that an argument such as "-1" can be told from an option before getopt sees it;
    // "h": -h is --help.
    constexpr const char* kShort = "-h";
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
    for (;;) {
        if (options_ended || (optind < run_argc && Q7_is_negative_number(run_argv[optind]))) {
            if (optind >= run_argc) {
                return Q7_OPTIONS_END;
            }
            *value = run_argv[optind++];  // "-" and '-' with digits are arguments too
            return Q7_ARGUMENT;
        }
        int index = -1;
        const int opt = getopt_long(run_argc, run_argv, kShort, options, &index);
        if (opt == -1) {
            options_ended = true;  // after "--", every word is an argument
            continue;
        }
        if (opt == 1) {
            *value = optarg;
            return Q7_ARGUMENT;
        }
        if (opt == 'h') {
            fputs(program->usage, stdout);
            exit_status = 0;
            return Q7_OPTIONS_EXIT;
        }
        const char* word = run_argv[optind - 1];
        if (opt == '?') {
            if (optopt == 0) {
                return refuse_unknown(known, n, word);
            }
            if (optopt >= kResult) {
                // A known option given a value it does not take ("--parallel=1").
                Q7_tool_refuse("option '%s' takes no value", word);
                return refused();
            }
            Q7_tool_refuse("unknown option '-%c'", optopt);
            return refused();
        }
        const Known& found = known[index];
        if (!written_whole(word, found)) {
            return refuse_unknown(known, n, word);
        }
        if (found.value_name != nullptr && optarg == nullptr) {
            Q7_tool_refuse("option '%s' needs its value after '=' in the same word: --%s=%s",
                           word, found.name, found.value_name);
            return refused();
        }
        const char* given = optarg;
        switch (found.code) {
            case kResult:
            case kMetrics:
            case kInventory:
                if (given[0] == '\0') {
                    Q7_tool_refuse("--%s takes a file name", found.name);
                    return refused();
                }
                (found.code == kResult    ? result_path
                 : found.code == kMetrics ? metrics_path
                                          : inventory_path) = given;
                continue;
            case kWaitLock: {
                long seconds = 0;
                if (!Q7_parse_count(given, 0, kMaxWaitLockSeconds, &seconds)) {
                    Q7_tool_refuse("--wait-lock takes 0 to %ld seconds, not '%s'",
                                   kMaxWaitLockSeconds, given);
                    return refused();
                }
                wait_lock_seconds = static_cast<uint32_t>(seconds);
                continue;
            }
            case kProgress:
                progress_asked = true;
                continue;
            case kHelp:
                fputs(program->usage, stdout);
                exit_status = 0;
                return Q7_OPTIONS_EXIT;
            case kVersion:
                printf("%s %s\n", name(), Q7_VERSION_TEXT);
                exit_status = 0;
                return Q7_OPTIONS_EXIT;
            default:
                *value = given;
                return found.code;
        }
    }
}

namespace {

// One line of the frame's own on standard error, where a caller (the rollout) reads why.
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_error_line(false, format, args);
    va_end(args);
}

// What the lock's holder recorded ("<program> <pid> <UTC seconds>"), checked before it is
// shown: a program's name of letters, digits and '-', a pid and a time; false otherwise.
bool read_holder(const char* record, char (&holder)[33], long* pid, char (&since)[24]) {
    long long utc = -1;
    if (sscanf(record, "%32s %ld %lld", holder, pid, &utc) != 3 || *pid <= 0 || utc < 0) {
        return false;
    }
    for (const char* p = holder; *p != '\0'; ++p) {
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-')) {
            return false;
        }
    }
    const time_t t = static_cast<time_t>(utc);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr || strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
        return false;
    }
    return true;
}

// Takes the unit's one lock before anything of the unit is touched, waiting up to
// --wait-lock for a holder to end. -1 once taken, or the exit status after saying why not.
int take_unit_lock() {
    constexpr uint32_t kRetryUs = 250 * 1000;
    const uint64_t deadline = plat_monotonic_ns() + uint64_t{wait_lock_seconds} * 1000000000u;
    for (;;) {
        char record[96];
        snprintf(record, sizeof record, "%s %d %lld\n", name(), plat_process_id(),
                 static_cast<long long>(plat_utc_seconds()));
        char text[128] = "";
        const int taken = plat_lock_unit(record, text, sizeof text);
        if (taken == 0) {
            return -1;
        }
        if (taken < 0) {
            const int error = errno;
            say_error("cannot take the unit's lock %s: %s", plat_unit_lock_path(), strerror(error));
            return Q7_EXIT_CANT_LOCK;
        }
        if (plat_monotonic_ns() >= deadline) {
            char holder[33] = "";
            char since[24] = "";
            long pid = 0;
            char waited[48] = "";
            if (wait_lock_seconds > 0) {
                snprintf(waited, sizeof waited, " (waited %u s)", wait_lock_seconds);
            }
            if (read_holder(text, holder, &pid, since)) {
                say_error("the unit is busy: %s (pid %ld) holds its lock %s since %s%s; run again "
                          "once it has ended, or wait for it with --wait-lock=SECONDS",
                          holder, pid, plat_unit_lock_path(), since, waited);
            } else {
                say_error("the unit is busy: another program holds its lock %s and left no "
                          "record of itself%s; run again once it has ended, or wait for it with "
                          "--wait-lock=SECONDS",
                          plat_unit_lock_path(), waited);
            }
            return Q7_EXIT_BUSY;
        }
        plat_usleep(kRetryUs);
    }
}

}  // namespace

namespace {

// The inventory's default (the unit's state folder) and its metrics file beside --metrics.
// False when a name does not fit.
bool place_inventory() {
    if (inventory_path == nullptr && plat_state_folder() != nullptr) {
        const int n = snprintf(default_inventory, sizeof default_inventory, "%s/inventory.json",
                               plat_state_folder());
        if (n < 0 || static_cast<size_t>(n) >= sizeof default_inventory) {
            return false;
        }
        inventory_path = default_inventory;
    }
    if (inventory_path != nullptr && metrics_path != nullptr) {
        const char* slash = strrchr(metrics_path, '/');
        const int folder = slash == nullptr ? 0 : static_cast<int>(slash - metrics_path + 1);
        const int n = snprintf(inventory_metrics, sizeof inventory_metrics, "%.*s%s", folder,
                               metrics_path, Q7_INVENTORY_METRICS_NAME);
        if (n < 0 || static_cast<size_t>(n) >= sizeof inventory_metrics) {
            return false;
        }
        inventory_metrics_path = inventory_metrics;
    }
    return true;
}

}  // namespace

int Q7_tool_start() {
    if (!place_inventory()) {
        return Q7_tool_refuse("the inventory's file name is too long");
    }
    // The state folder's inventory is named by no option of the command line.
    const char* const inventory_name =
        inventory_path == default_inventory ? "the unit's inventory" : "--inventory";
    // A file that could not be written at the end is refused before anything is opened.
    const char* const paths[][2] = {{"--result", result_path},
                                    {"--metrics", metrics_path},
                                    {inventory_name, inventory_path},
                                    {"the inventory's metrics file", inventory_metrics_path}};
    for (const auto& [option_name, path] : paths) {
        char why[96] = "";
        if (path != nullptr && plat_check_output_path(path, why, sizeof why) != 0) {
            return Q7_tool_refuse("%s%s%s cannot be written: %s", option_name,
                                  option_name[0] == '-' ? "=" : " ", path, why);
        }
    }
    if (char why[96] = ""; log_path != nullptr && plat_check_log_path(log_path, why, sizeof why) != 0) {
        return Q7_tool_refuse("%s=%s cannot be written: %s", log_option, log_path, why);
    }
    // Two outputs on one file would overwrite each other, or a log with a document.
    const char* const outputs[][2] = {{"--result", result_path},
                                      {"--metrics", metrics_path},
                                      {inventory_name, inventory_path},
                                      {"the inventory's metrics file", inventory_metrics_path},
                                      {log_option, log_path}};
    for (size_t i = 0; i < std::size(outputs); ++i) {
        for (size_t j = i + 1; j < std::size(outputs); ++j) {
            if (outputs[i][1] != nullptr && outputs[j][1] != nullptr &&
                plat_same_output_file(outputs[i][1], outputs[j][1])) {
                // An option is written with its value ("--result=FILE"), a file named by
                // none with a space.
                auto joint = [](const char* name) { return name[0] == '-' ? "=" : " "; };
                return Q7_tool_refuse("%s%s%s and %s%s%s name one file: give each its own",
                                      outputs[i][0], joint(outputs[i][0]), outputs[i][1],
                                      outputs[j][0], joint(outputs[j][0]), outputs[j][1]);
            }
        }
    }
    // One program at a time on the unit, from here to the end of the process.
    if (const int status = take_unit_lock(); status >= 0) {
        return status;
    }
    // Every stop is taken: whatever else it does, it leaves the unit safe before the program
    // exits (and the station's board under test leaves its log line).
    plat_on_stop_signal(on_stop_signal);
    progress_stop.store(false, std::memory_order_relaxed);
    progress_shown = progress_asked && program->progress != nullptr && plat_stderr_is_terminal();
    // Drawn by a thread of its own, or from the program's own loop (Q7_tool_progress).
    progress_running = progress_shown && program->progress_on_thread &&
                       plat_thread_start(&progress_thread, progress_loop, nullptr) == 0;
    return -1;
}

void Q7_tool_add_output(const char* option, const char* path) {
    log_option = option;
    log_path = path;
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

Q7_outputs Q7_tool_outputs() {
    return {result_path, metrics_path, inventory_path, inventory_metrics_path};
}

bool Q7_tool_wants_progress() {
    return progress_asked;
}

bool Q7_tool_wants_result() {
    return result_path != nullptr || metrics_path != nullptr || inventory_path != nullptr;
}

void Q7_tool_snapshot() {
    take_snapshot(Q7_AT_END);
    snapshot_taken = true;
}

int Q7_tool_finish(int status, const char* why) {
    if (!Q7_claim_run_end()) {
        Q7_wait_to_be_ended();  // a stop signal got here first and ends the program
    }
    stop_progress();
    if (!snapshot_taken) {
        Q7_tool_snapshot();
    }
    // A run that got to its work and ended by itself (0, 2) ends as its program ends it;
    // every other end leaves the unit safe before its outputs say how it ended.
    if (why != nullptr || (status != Q7_EXIT_OK && status != Q7_EXIT_FAILED)) {
        end_safe();
    }
    if (write_outputs(Q7_AT_END, status, false, why) != 0 && status == Q7_EXIT_OK) {
        return Q7_EXIT_IO_ERROR;  // the outputs were written saying so, after the safe end
    }
    return status;
}

void Q7_tool_reset_globals() {
    if (program->reset_globals != nullptr) {
        program->reset_globals();
    }
    program = &kNoProgram;
    run_argc = 0;
    run_argv = nullptr;
    started_utc = 0;
    started_ns = 0;
    result_path = nullptr;
    metrics_path = nullptr;
    inventory_path = nullptr;
    default_inventory[0] = '\0';
    inventory_metrics[0] = '\0';
    inventory_metrics_path = nullptr;
    log_option = nullptr;
    log_path = nullptr;
    progress_asked = false;
    exit_status = 0;
    scan_started = false;
    wait_lock_seconds = 0;
    options_ended = false;
    snapshot_taken = false;
    powered_off = false;
    progress_shown = false;
    progress_running = false;
    progress_stop.store(false, std::memory_order_relaxed);
    Q7_reset_run_end();
}
