/*
 * Turns a command line into one upgrade campaign and its outcome into an exit status. The options
 * are parsed and checked into `options`, copied into a request, planned, and run once the start-up
 * and the image are in order. Beside that path, the program's row gives the frame callbacks that
 * snapshot the campaign, write the result from that snapshot and build the progress line. The
 * order matters: globals are reset before parsing, and the plan is made before the start-up.
 */
#include "run/upgrade.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "board/Q7.h"
#include "board/Q7_campaign.h"
#include "board/Q7_plug.h"
#include "chip/TQ7251.h"
#include "output/result_file.h"
#include "platform/platform.h"
#include "run/field_tool.h"
#include "run/global.h"
#include "run/image.h"
#include "run/system_state.h"

namespace {

// 86400, the upper bound the usage text gives for --wait; it also fits the 32-bit field the
// seconds are stored in.
constexpr long kMaxWaitSeconds = 24L * 3600;

// The ranges and channel lists told here are enforced separately, in parse_options and the two
// exists functions, so a change to one needs the other.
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
    "Options may stand before, between or after the arguments; \"--\" ends them. Each is\n"
    "written out whole, and a value only after its '=' in the same word: \"--wait 30\" and\n"
    "\"--wai=30\" are refused, so that no target is ever taken for a value. An argument of\n"
    "'-' and digits is a number, not an option, wherever it stands (its low 8 bits count, as\n"
    "for any target: -248 is channel 8); any unknown option is refused. A bad command line\n"
    "touches nothing.\n"
    "\n"
    "Exit status: 0 every targeted chip upgraded; 1 the start-up failed (no FPGA window, or\n"
    "its init did not finish within --wait); 2 a chip was not upgraded, or --detected-board\n"
    "found no board; 64 a bad command line; 66 the image is missing, empty or unreadable\n"
    "(before anything is powered); 73 the unit's lock file could not be made; 74\n"
    "every chip upgraded but the result file could not be written; 75 another program holds\n"
    "the unit (/run/lock/q7-control-unit.lock; nothing touched, no file written); 130 or 143\n"
    "stopped by SIGINT or SIGTERM (after the result file was written). Every end but 0 and 2\n"
    "after the work leaves every connector off and every chain in reset.\n";

// What the command line asks for.
struct Options {
    // 0 means no bound. The option accepts 1 and up, so a 0 here can only mean that --wait was not
    // given.
    uint32_t wait_seconds = 0;
    bool parallel = false;
    bool detected_board = false;
    // Counts arguments past the second too, though their text is not kept: the count alone selects
    // the mode.
    int arguments = 0;
    // Both point at the text the option reader returned, not at copies, and stay null until that
    // argument is met.
    const char* first = nullptr;
    const char* second = nullptr;
    // 0 upgrades the one chip named by `channel` and `chip`, 1 upgrades all chips.
    uint8_t mode = 1;
    // The whole number as typed, not yet cut to 8 bits: "-248" is kept as -248. It stays 0 in the
    // all-chips mode.
    int channel = 0;
    int chip = 0;
};
Options options;

// The firmware image as the upgrade found it at its start, for the result file.
Q7_result_image image = {};
// The run's snapshots (run/program.h), and the progress thread's own reading.
Q7_campaign_outcome snapshots[Q7_MOMENTS] = {};
Q7_campaign_outcome progress_outcome = {};

// Checks one target argument: 0, or refuses it (-1). `value` gets the number; the campaign
// takes its low 8 bits.
int check_target(const char* what, const char* text, bool (*exists)(uint32_t), const char* offer,
                 int* value) {
    // Skips a single minus sign. A lone "-" leaves no digits and is refused below, as are "+1" and
    // "1x".
    const char* digits = text[0] == '-' ? text + 1 : text;
    bool decimal = *digits != '\0';
    for (const char* p = digits; *p != '\0'; ++p) {
        decimal = decimal && *p >= '0' && *p <= '9';
    }
    if (!decimal) {
        Q7_tool_refuse("%s '%s' is not a decimal number", what, text);
        return -1;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an earlier error would
    // otherwise refuse a good number.
    errno = 0;
    const long long number = strtoll(text, nullptr, 10);
    // The 32-bit bounds let the number be stored in an int below without changing it.
    if (errno != 0 || number < INT32_MIN || number > INT32_MAX) {
        Q7_tool_refuse("%s '%s' does not fit in 32 bits", what, text);
        return -1;
    }
    // Conversion to unsigned wraps modulo 2^32, so negative numbers have defined low bits: -248
    // becomes 0xFFFFFF08, which gives 8.
    const uint32_t low = static_cast<uint32_t>(number) & 0xFFu;
    if (!exists(low)) {
        // Equal only for 0 to 255, where the typed number is the one checked. Channel 5 is refused
        // as 5, while 260 is refused as channel 4 by its low 8 bits.
        if (number == static_cast<long long>(low)) {
            Q7_tool_refuse("%s %u is not %s", what, low, offer);
        } else {
            // The campaign takes the low 8 bits: say what the number came to.
            Q7_tool_refuse("%s %s is %s %u by its low 8 bits, not %s", what, text, what, low, offer);
        }
        return -1;
    }
    *value = static_cast<int>(number);
    return 0;
}

bool channel_exists(uint32_t channel) {
    // Refuses 0, 4 to 7 and everything above 14. It gets the low 8 bits, not the typed number.
    return channel == 1 || channel == 2 || channel == 3 || (channel >= 8 && channel <= 14);
}
bool chip_exists(uint32_t chip) {
    return chip <= 1;
}

// Parses the command line before anything is opened; returns -1 to go on, or an exit status.
int parse_options() {
    enum { kWait = 256, kParallel, kDetectedBoard };
    // Each row pairs an option's name with the code the switch below receives for it; `true` marks
    // an option that takes a value.
    static constexpr Q7_own_option kOwn[] = {
        {"wait", true, kWait, "SECONDS"},
        {"parallel", false, kParallel},
        {"detected-board", false, kDetectedBoard},
    };
    // Starts from the defaults, so nothing of an earlier parse in the same process is left.
    options = Options{};
    for (;;) {
        const char* value = nullptr;
        const int code = Q7_tool_next_option(kOwn, std::size(kOwn), &value);
        if (code == Q7_OPTIONS_END) {
            break;
        }
        if (code == Q7_OPTIONS_EXIT) {
            return Q7_tool_exit_status();
        }
        switch (code) {
            case Q7_ARGUMENT:
                if (options.arguments == 0) {
                    options.first = value;
                } else if (options.arguments == 1) {
                    options.second = value;
                }
                // Outside the two tests above, so that a third argument still counts: three
                // arguments select every chip, not the first two's target.
                ++options.arguments;
                break;
            case kWait: {
                long seconds = 0;
                // Refusing 0 keeps it free to mean an endless wait, and the upper bound keeps the
                // cast below exact.
                if (!Q7_parse_count(value, 1, kMaxWaitSeconds, &seconds)) {
                    return Q7_tool_refuse("--wait takes 1 to %ld seconds, not '%s'",
                                          kMaxWaitSeconds, value);
                }
                options.wait_seconds = static_cast<uint32_t>(seconds);
                break;
            }
            case kParallel:
                options.parallel = true;
                break;
            // Stands for kDetectedBoard, the one code of the table without a case of its own. A
            // new option needs its case above, or it would set this flag.
            default:
                options.detected_board = true;
                break;
        }
    }

    // Exactly two arguments select the one-chip upgrade, any other number every chip.
    options.mode = options.arguments == 2 ? 0 : 1;
    // Checked after the loop because options and arguments may come in any order: the mode is
    // known only once all are counted.
    if (options.mode == 0 && options.detected_board) {
        return Q7_tool_refuse(
            "--detected-board applies to the all-chips upgrade, not to a CHANNEL CHIP target");
    }
    // The `||` stops at the first bad target, so a bad channel and a bad chip give one refusal,
    // the channel's. check_target has already told the reason, so only the status is returned.
    if (options.mode == 0 &&
        (check_target("channel", options.first, channel_exists,
                      "one of the FPGA's channels (1, 2, 3, 8 to 14)", &options.channel) != 0 ||
         check_target("chip", options.second, chip_exists, "a chip of a channel (0 or 1)",
                      &options.chip) != 0)) {
        return Q7_EXIT_USAGE;
    }
    // Looks the channel up by its low 8 bits, as the campaign does, so -248 is looked up as 8. By
    // the list in the message, 9, 11, 13 and 14 pass channel_exists yet have no connector. They
    // are warned about, not refused.
    if (options.mode == 0 &&
        Q7_connector_of_channel(static_cast<uint8_t>(options.channel)) == nullptr) {
        // Offered by the FPGA, but no connector's: nothing may ever answer there.
        char line[320];
        snprintf(line, sizeof line,
                 "q7-upgrade: warning: no connector carries channel %u (J2 has 1 and 8, J3 2 "
                 "and 10, J4 3 and 12), so its chip may never answer%s\n",
                 static_cast<unsigned>(options.channel & 0xFF),
                 options.wait_seconds == 0 ? "; without --wait=SECONDS the upgrade waits for it "
                                             "without end"
                                           : "");
        plat_stderr_write(line);
    }
    return -1;
}

// ---- The upgrade's row in the table of programs ------------------------------------------

const char* exit_meaning(int status, Q7_moment at) {
    // The statuses whose meaning is this program's own; null for the others tells the caller there
    // is no text here.
    switch (status) {
        case Q7_EXIT_OK:
            return "every targeted chip upgraded";
        case Q7_EXIT_FAILED:
            // Status 2 has two causes, and the plan in the snapshot tells them apart. The snapshot
            // of the same moment must therefore be taken before this is asked.
            return snapshots[at].plan == Q7_PLAN_NO_BOARD
                       ? "no hash board detected, no chip to upgrade"
                       : "a targeted chip was not upgraded";
        default:
            return nullptr;
    }
}

void snapshot(Q7_moment at) {
    // Each moment has its own slot, so a snapshot at one moment does not overwrite what another is
    // being written from.
    Q7_campaign_snapshot(&snapshots[at]);
}

int write_outputs(Q7_moment at, const Q7_outputs& outputs, const Q7_result_run& run, const char*) {
    // Reads the slot that snapshot(at) filled; without that call it would report the zeroed
    // outcome left by the reset.
    return Q7_write_upgrade_result(outputs, run, snapshots[at], image);
}

// What the upgrade is doing: the chips at work, or the campaign's state; then the counts.
int progress(char* line, size_t size) {
    Q7_campaign_outcome& o = progress_outcome;
    Q7_campaign_snapshot(&o);
    uint32_t upgraded = 0;
    uint32_t failed = 0;
    int used = 0;
    int at_work = 0;
    for (uint32_t i = 0; i < o.count; ++i) {
        const Q7_chip_outcome& c = o.chips[i];
        // Finished chips go into the counts before the room check below, so a short line drops
        // chips at work but not the totals.
        if (c.phase == TQ7251_UPGRADE_DONE) {
            (c.upgraded ? upgraded : failed) += 1;
            continue;
        }
        // Asks for 64 free bytes before each chip's piece: in an 80-byte line a piece may start at
        // 16 but not at 17. A negative `used`, from a failed snprintf, stops further pieces.
        if (c.phase == TQ7251_UPGRADE_NOT_REACHED || used < 0 ||
            static_cast<size_t>(used) + 64 > size) {
            continue;
        }
        // The first piece gets no separator; the count also tells, after the loop, whether any
        // chip was printed.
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
        // `finished` is tested first and so wins over `started`; a campaign started but with no
        // chip printed reads "pause".
        const char* state = o.finished ? "done" : o.started ? "pause" : "start-up";
        used += snprintf(line + used, size - static_cast<size_t>(used), "%s", state);
    }
    // snprintf returns the length it wanted, not what fitted, so `used` can pass `size`. Without
    // this check the pointer would leave the buffer and the subtraction would wrap to a huge size.
    if (used >= 0 && static_cast<size_t>(used) < size) {
        used += snprintf(line + used, size - static_cast<size_t>(used), "; %u upgraded, %u failed",
                         upgraded, failed);
    }
    return used;
}

// Covers the variables of this file that a run changes; a new one must be added here, or a second
// run in the process would inherit it.
void reset_globals() {
    options = Options{};
    image = {};
    for (Q7_campaign_outcome& o : snapshots) {
        o = {};
    }
    progress_outcome = {};
}

}  // namespace

// The frame reaches the upgrade through these callbacks. Progress is read on a thread of its own
// while the campaign runs, which is why it fills `progress_outcome` and not a moment's slot.
const Q7_program Q7_upgrade_program = {
    .name = "q7-upgrade",
    .run_name = "q7_upgrade",
    .usage = kUsage,
    .exit_meaning = exit_meaning,
    .snapshot = snapshot,
    .write_outputs = write_outputs,
    .progress = progress,
    .progress_on_thread = true,
    .stopped = nullptr,  // the frame writes the result file from a snapshot at the stop
    .reset_globals = reset_globals,
};

int q7_upgrade_main(int argc, char* argv[]) {
    // Comes before Q7_tool_begin because it also resets the tool module's own globals.
    Q7_reset_system_state();
    Q7_tool_begin(Q7_upgrade_program, argc, argv);
    // -1 goes on; 0 or more is an exit status, returned directly since nothing has been started
    // yet.
    if (int status = parse_options(); status >= 0) {
        return status;
    }
    Q7_campaign_request request;
    request.mode = options.mode;
    request.channel = options.channel;
    request.chip = options.chip;
    request.wait_seconds = options.wait_seconds;
    request.parallel = options.parallel;
    request.detected_board = options.detected_board;
    // Planned before anything can stop the run, so that every end of it finds the plan.
    Q7_plan_campaign(request);
    if (int status = Q7_tool_start(); status >= 0) {
        return status;
    }

    // The image read whole before the bring-up powers anything (each chip's upgrade opens it
    // again, as its own), and refused once the start-up has said what it found.
    const char* no_image = nullptr;
    // A failure is only noted in `no_image` here and acted on after cgpu_init. With both failing,
    // the run ends with the start-up's status 1, not the image's 66.
    Q7_read_image(&image, &no_image);
    if (cgpu_init() < 0) {
        return Q7_tool_finish(Q7_EXIT_STARTUP_FAILED, nullptr);
    }
    Q7_report_image(Q7_upgrade_program.name, Q7_upgrade_program.run_name, image, no_image);
    if (no_image != nullptr) {
        return Q7_tool_finish(Q7_EXIT_NO_IMAGE, no_image);
    }
    // 0 means every targeted chip was upgraded and a positive number is how many were not: one
    // failure among twelve gives 1, which ends as status 2.
    const int not_upgraded = single_Q7_board_test(request);
    // Tested before the general case, which would turn -2 into status 2 instead of the start-up's
    // 1.
    if (not_upgraded == -2) {
        return Q7_tool_finish(Q7_EXIT_STARTUP_FAILED, nullptr);  // the FPGA's init did not end
    }
    // A negative count: no board for --detected-board, no chip targeted.
    return Q7_tool_finish(not_upgraded == 0 ? Q7_EXIT_OK : Q7_EXIT_FAILED, nullptr);
}
