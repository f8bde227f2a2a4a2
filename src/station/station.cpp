#include "station/station.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "board/Q7.h"
#include "board/Q7_campaign.h"
#include "board/Q7_power.h"
#include "board/Q7_verdict.h"
#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "output/result_file.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "platform/platform.h"
#include "run/board_test.h"
#include "run/field_tool.h"
#include "run/global.h"
#include "run/image.h"
#include "run/run_end.h"
#include "run/system_state.h"
#include "util/config.h"

namespace {

constexpr const char* kName = "q7_station";  // the name its own lines carry
constexpr const char* kDefaultLog = "/var/log/q7/station.jsonl";
constexpr long kDefaultWaitSeconds = 30;
constexpr long kDefaultTestSeconds = 10;
constexpr long kMaxSeconds = 24L * 3600;
constexpr uint64_t kNsPerMs = 1000 * 1000;
constexpr uint32_t kPollUs = 250 * 1000;        // the identification word, a few times a second
constexpr uint64_t kSettledNs = 1000 * kNsPerMs;  // a word that stays this long is a board in or out
constexpr uint32_t kKeyPollUs = 50 * 1000;  // the key and, while a board waits, its word
constexpr uint32_t kSettlePollUs = 50 * 1000;
// During the work: two polls apart from the board's word, 20 ms apart (a bounce's slot), so
// that even a quick re-seat is seen.
constexpr uint32_t kWatchUs = 20 * 1000;
constexpr int kWatchMisses = 2;
// The key's value file reads "0" while the key is pressed and "1" while it is released (the
// key pulls its line low).
constexpr uint8_t kKeyPressed = '0';

constexpr const char* kUsage =
    "Usage: q7-station [OPTION]...\n"
    "A bench station for Q7 hash boards: it waits for a board in J2, J3 or J4, then (with\n"
    "--upgrade) flashes its four chips and tests it, shows the verdict on the front panel and\n"
    "logs it, and waits for the board to be taken out; one board after another, until\n"
    "SIGINT or SIGTERM. Only the connector that holds a board is ever powered.\n"
    "\n"
    "  --upgrade          flash the board's four chips from /usr/bin/tq7251_v3.bin before\n"
    "                     the test\n"
    "  --key              wait for a press of the front-panel key before each board\n"
    "  --wait=SECONDS     bound of each chip's init wait and last block's wait while\n"
    "                     flashing, 1 to 86400 (default 30)\n"
    "  --seconds=N        length of the test's temperature phase, 1 to 86400 (default 10)\n"
    "  --log=FILE         the log, one JSON line per board, appended and synced before the\n"
    "                     verdict shows (default /var/log/q7/station.jsonl)\n"
    "  --metrics=FILE     after each board, its line in the Prometheus text format, for\n"
    "                     node_exporter's textfile collector\n"
    "  --inventory=FILE   the unit's chip inventory, updated after each board for its four\n"
    "                     places (default /var/lib/q7-control-unit/inventory.json); with\n"
    "                     --metrics, its metrics go to q7-inventory.prom beside that file\n"
    "  --wait-lock=SECONDS\n"
    "                     when another program holds the unit, wait up to SECONDS (0 to\n"
    "                     86400, default 0) for it to end before giving up with 75\n"
    "  -h, --help, --version\n"
    "\n"
    "Each option is written out whole, and a value only after its '=' in the same word\n"
    "(--wait=30; \"--wait 30\" is refused). A bad command line touches nothing.\n"
    "\n"
    "Exit status: 1 the start-up failed; 2 /usr/bin/Config.ini names no Q7 board; 64 a bad\n"
    "command line; 66 with --upgrade, the image is missing, empty or unreadable (before any\n"
    "board is taken); 73 the unit's lock file could not be made; 74 the log could not be\n"
    "written; 75 another program holds the unit (/run/lock/q7-control-unit.lock); 130 or 143\n"
    "stopped by SIGINT or SIGTERM (the board under work logged as interrupted). Every end\n"
    "leaves every connector off and every chain in reset.\n";

struct Options {
    bool upgrade = false;
    bool key = false;
    uint32_t wait_seconds = kDefaultWaitSeconds;
    uint32_t test_seconds = kDefaultTestSeconds;
    const char* log_path = kDefaultLog;
};
Options options;

char session[96] = "";
Q7_result_image image = {};
std::atomic<uint32_t> boards{0};
std::atomic<uint32_t> boards_passed{0};
std::atomic<uint32_t> boards_failed{0};

// The board under work: set before `board_open` is stored (release order); its log line is
// written once, by whoever claims it first (the station at the verdict, or a stop signal).
const Q7_connector* board_connector = nullptr;
uint32_t board_word = 0;
uint32_t board_sequence = 0;
int64_t board_started_utc = 0;
std::atomic<bool> board_open{false};
std::atomic<bool> line_claimed{false};
// Set by the watcher once the board's word was missed (the power is then blocked); the
// station decides after the work whether the board was removed or hidden by another.
std::atomic<bool> board_removed{false};
std::atomic<bool> board_shadowed{false};
std::atomic<bool> earlier_word_seen{false};  // a read named a connector before the board's
uint32_t hidden_word = 0;  // the word of a board whose work ended hidden by another, or 0
bool board_upgrading = false;
std::atomic<bool> board_tested{false};

// The watcher of the board under work, on a thread of its own.
std::atomic<bool> watch_stop{false};
plat_thread watch_thread;

// Snapshots, the record of a board's line and whom the verdict blames; the stop signal has
// its own.
struct Line {
    Q7_campaign_outcome campaign;
    Q7_board_verdict verdict;
    Q7_station_board record;
    // The chips to blame: those whose flash or test failed (one whose test was not run, as an
    // earlier step failed on another chip, is not); the first of them and why, in a few words.
    int blamed;
    const Q7_station_chip* first_blamed;
    const char* first_reason;
};
Line work_line = {};
Line stop_line = {};

// ---- The front panel ----------------------------------------------------------------------

// Shows four lines, each cut to 16 characters.
void show(const char* l0, const char* l1, const char* l2, const char* l3) {
    uint8_t frame[LCD_FRAME_BYTES];
    memset(frame, ' ', sizeof frame);
    const char* lines[] = {l0, l1, l2, l3};
    for (size_t i = 0; i < std::size(lines); ++i) {
        const size_t n = strnlen(lines[i], LCD_COLUMNS);
        memcpy(frame + i * LCD_COLUMNS, lines[i], n);
    }
    lcd_lock();  // the test's status loop may be writing its own
    write_lcd(0, frame, sizeof frame);
    lcd_unlock();
}

void counts_lines(char (&counts)[20], char (&results)[20]) {
    snprintf(counts, sizeof counts, "boards %u", boards.load(std::memory_order_relaxed));
    snprintf(results, sizeof results, "pass %u fail %u", boards_passed.load(std::memory_order_relaxed),
             boards_failed.load(std::memory_order_relaxed));
}

void show_idle() {
    char counts[20];
    char results[20];
    counts_lines(counts, results);
    show("Q7 bench station", "insert a board", counts, results);
    red_led_off();
    green_led_off();
}

// ---- Boards in and out ----------------------------------------------------------------------

uint32_t board_id_word() {
    return static_cast<uint32_t>(read_axi_fpga(FPGA_REG_BOARD_ID));
}

bool key_pressed() {
    return read_key() == 1 && key_value == kKeyPressed;
}

bool names_a_connector_before(const Q7_connector* board, uint32_t w);

// Waits until one known identification word has stayed for a second; returns its connector.
// A board whose work was cut short when another hid it is still in as far as anyone can tell:
// its word is not a new board's, until a read shows it gone (neither its word nor one that
// hides it).
const Q7_connector* wait_for_board(uint32_t* word) {
    show_idle();
    uint32_t last = 0;
    uint64_t since = plat_monotonic_ns();
    for (;;) {
        const uint32_t w = board_id_word();
        const uint64_t now = plat_monotonic_ns();
        const Q7_connector* hidden = Q7_connector_of_id(hidden_word);
        if (hidden != nullptr && w != hidden_word && !names_a_connector_before(hidden, w)) {
            hidden_word = 0;
        }
        if (w != last) {
            last = w;
            since = now;
        } else if (Q7_connector_of_id(w) != nullptr && w != hidden_word &&
                   now - since >= kSettledNs) {
            // Polls this far apart can miss a quick pull and re-seat: the board is taken only
            // once its word also reads throughout, not while it is still going in.
            if (Q7_board_reads_throughout(w)) {
                *word = w;
                return Q7_connector_of_id(w);
            }
            last = 0;
        }
        plat_usleep(kPollUs);
    }
}

enum class Next { gone, again };

// While the board's word stays: returns gone at the first read of another word (the board
// left, or was swapped: whatever comes back is a new board), or, when `watch_key`, again at
// a press of the key (released to pressed; a key already held counts once released).
Next wait_while_in(uint32_t word, bool watch_key, uint32_t* other = nullptr) {
    bool was_pressed = watch_key && key_pressed();
    for (;;) {
        if (const uint32_t w = board_id_word(); w != word) {
            if (other != nullptr) {
                *other = w;
            }
            return Next::gone;
        }
        if (watch_key) {
            const bool pressed = key_pressed();
            if (pressed && !was_pressed) {
                return Next::again;
            }
            was_pressed = pressed;
        }
        plat_usleep(kKeyPollUs);
    }
}

// Whether the board's word stays for a second more, read every 50 ms: the settled-word rule,
// before a board is taken after a key press.
bool board_stays(uint32_t word) {
    const uint64_t since = plat_monotonic_ns();
    while (plat_monotonic_ns() - since < kSettledNs) {
        if (board_id_word() != word) {
            return false;
        }
        plat_usleep(kSettlePollUs);
    }
    return board_id_word() == word;
}

// With --key: waits for a press while the board stays in. False when it went away first.
bool wait_for_start(const Q7_connector* c, uint32_t word) {
    char l0[20];
    snprintf(l0, sizeof l0, "board in %s", c->name);
    char counts[20];
    char results[20];
    counts_lines(counts, results);
    show(l0, "press the key", counts, results);
    return wait_while_in(word, true) == Next::again;
}

// Whether `w` is the word, whole or partial (a board going in), of a connector before
// `board`'s in the order J2, J3, J4: one that hides the word of a board on `board`.
bool names_a_connector_before(const Q7_connector* board, uint32_t w) {
    constexpr uint32_t kPartialMask = 0xFFFFFF00u;  // a board's contacts not all met
    for (const Q7_connector& c : Q7_connectors) {
        if (&c == board) {
            return false;
        }
        if (w != 0 && (w == c.id || w == (c.id & kPartialMask))) {
            return true;
        }
    }
    return false;
}

bool names_an_earlier_connector(uint32_t w) {
    return names_a_connector_before(board_connector, w);
}

// The board under work is gone, as far as the station can tell: every connector off at once,
// the flash or test under way abandoned (no chip passes on it), and said so.
void board_gone() {
    Q7_power_block();
    Q7_abort_test();
    board_removed.store(true, std::memory_order_relaxed);
    printf("\n!!! %s: the board on %s is no longer seen, its connector is powered off\n", kName,
           board_connector->name);
}

// The board under work pulled out (or hidden by another): its word missed on two polls in a
// row, every connector is powered off at once and the flash or test under way is abandoned.
void* watch_board(void*) {
    int misses = 0;
    bool acted = false;  // once per board: a removal's bounce gives its word back for a moment
    while (!watch_stop.load(std::memory_order_relaxed)) {
        const uint32_t w = board_id_word();
        if (w != board_word) {
            // Among the misses that end the work, not after: what came later did not end it.
            if (!acted && names_an_earlier_connector(w)) {
                earlier_word_seen.store(true, std::memory_order_relaxed);
            }
            if (++misses >= kWatchMisses && !acted) {
                acted = true;
                board_gone();
            }
        } else if (!acted) {
            misses = 0;
            earlier_word_seen.store(false, std::memory_order_relaxed);
        }
        plat_usleep(kWatchUs);
    }
    return nullptr;
}

// After a work cut short (the power blocked): waits for the word to settle and decides what
// became of the board. The word of a connector earlier in the order J2, J3, J4, seen since
// the work began to miss the board's (whole, or partial as a board goes in), hides the
// board's: it may still be in, but could not be watched, so its work ended unfinished and it
// is not said to be removed. Anything else (no word, a partial one of its own, or its own word
// back after a re-seat) is a removal.
void decide_the_end() {
    board_removed.store(true, std::memory_order_relaxed);
    // A board going in shows its partial word from its first bounce: the watcher saw it among
    // the reads that missed the board's.
    if (earlier_word_seen.load(std::memory_order_relaxed)) {
        board_shadowed.store(true, std::memory_order_relaxed);
        board_removed.store(false, std::memory_order_relaxed);
        hidden_word = board_word;
    }
}

// ---- The work on a board ----------------------------------------------------------------------

void flash(const Q7_connector* c) {
    char l0[20];
    snprintf(l0, sizeof l0, "%s flashing", c->name);
    show(l0, "4 chips", "", "do not remove");
    // The upgrade's campaign of the detected board, narrowed to this board's connector.
    Q7_campaign_request request;
    request.wait_seconds = options.wait_seconds;
    request.detected_board = true;
    request.power = c->which_port;
    request.release = Q7_release_value(c->uart1, c->uart2);
    request.abandonable = true;
    board_upgrading = true;
    Q7_plan_campaign(request);
    Q7_campaign_board_detected();
    Q7_run_campaign();
}

void test(const Q7_connector* c) {
    // As the test program's bring-up leaves it: the board's connector alone powered, its two
    // chains released, every record reset.
    Q7_bring_up_board_again(*c);
    if (Q7_power_is_blocked()) {
        return;
    }
    board_tested.store(true, std::memory_order_release);
    Q7_run_test_threads(true);
}

// A reason in a few words, for the LCD's 16 cells.
const char* short_test_reason(uint8_t reasons) {
    constexpr const char* kShort[Q7_REASONS] = {
        "init not acked", "diff not acked", "interval no ack", "seed not acked",
        "no board temp",  "no chip temp",   "no nonce",
    };
    for (int r = 0; r < Q7_REASONS; ++r) {
        if ((reasons >> r & 1u) != 0) {
            return kShort[r];
        }
    }
    return "not tested";
}

// A chip's flash failed by its own doing: not for a campaign that did not get to it, was
// abandoned at a pull or stopped.
bool flash_blamed(const Q7_station_chip& c) {
    if (c.upgrade == nullptr || c.upgrade->upgraded) {
        return false;
    }
    switch (c.upgrade->kind) {
        case Q7_UPGRADE_NOT_REACHED:
        case Q7_UPGRADE_ABANDONED:
        case Q7_UPGRADE_STOPPED:
            return false;
        default:
            return true;
    }
}

// Takes the snapshots and decides the station's verdict on the board and whom it blames,
// once; the log line, the LCD and the LEDs read it.
void decide(Line* line, bool interrupted, const char* stop_why) {
    if (board_upgrading) {
        Q7_campaign_snapshot(&line->campaign);
    }
    const bool tested = board_tested.load(std::memory_order_acquire);
    if (tested) {
        Q7_board_snapshot(&line->verdict);
    }
    Q7_station_board& b = line->record;
    b = {};
    b.session = session;
    b.sequence = board_sequence;
    b.started_utc = board_started_utc;
    b.ended_utc = plat_utc_seconds();
    b.connector = board_connector;
    b.id_word = board_word;
    b.image = board_upgrading ? &image : nullptr;
    b.seconds = options.test_seconds;
    b.interrupted = interrupted;
    b.removed = board_removed.load(std::memory_order_relaxed);
    const bool shadowed = board_shadowed.load(std::memory_order_relaxed);
    // Its line is written once the board's connector is off: after the work, or at a stop
    // once the frame has powered every connector off.
    b.powered_off = true;
    const uint8_t places[4][2] = {{board_connector->uart1, 0},
                                  {board_connector->uart1, 1},
                                  {board_connector->uart2, 0},
                                  {board_connector->uart2, 1}};
    bool all = true;
    for (int i = 0; i < 4; ++i) {
        Q7_station_chip& c = b.chips[i];
        c.channel = places[i][0];
        c.chip = places[i][1];
        bool upgraded = true;
        if (board_upgrading) {
            for (uint32_t t = 0; t < line->campaign.count; ++t) {
                const Q7_chip_outcome& o = line->campaign.chips[t];
                if (o.channel == c.channel && o.chip == c.chip) {
                    c.upgrade = &o;
                }
            }
            upgraded = c.upgrade != nullptr && c.upgrade->upgraded;
        }
        c.test = tested ? &line->verdict.chips[i] : nullptr;
        // Failed: its flash failed by its own doing, or its test failed; passed: flashed and
        // passed its test; otherwise not run (the work ended before it got that far).
        c.verdict = flash_blamed(c) || (c.test != nullptr && c.test->verdict == Q7_VERDICT_FAILED)
                        ? Q7_VERDICT_FAILED
                    : upgraded && c.test != nullptr && c.test->verdict == Q7_VERDICT_PASSED
                        ? Q7_VERDICT_PASSED
                        : Q7_VERDICT_NOT_RUN;
        c.passed = c.verdict == Q7_VERDICT_PASSED;
        all = all && c.passed;
    }
    line->blamed = 0;
    line->first_blamed = nullptr;
    line->first_reason = nullptr;
    for (const Q7_station_chip& c : b.chips) {
        if (c.verdict != Q7_VERDICT_FAILED) {
            continue;
        }
        const bool flash_failed = flash_blamed(c);
        if (++line->blamed == 1) {
            line->first_blamed = &c;
            line->first_reason = flash_failed ? Q7_upgrade_short_text(c.upgrade->kind)
                                              : short_test_reason(c.test->reasons);
        }
    }
    b.passed = all && !b.interrupted && !b.removed && !shadowed;
    if (b.interrupted) {
        b.why = stop_why;
    } else if (b.removed) {
        b.why = "the board was removed";
    } else if (shadowed) {
        b.why = "another board went in";
    } else if (!b.passed) {
        b.why = board_upgrading && line->campaign.upgraded != line->campaign.count
                    ? "a chip was not upgraded"
                    : "the board test failed";
    }
}

// The verdict on the LCD, as decided: PASS or FAIL, the first chip to blame and its reason.
void show_verdict(const Line& line, bool removable) {
    const Q7_station_board& b = line.record;
    char l0[40];
    char l1[20] = "";
    char l2[20] = "";
    if (line.first_blamed != nullptr) {
        snprintf(l1, sizeof l1, "UART%d ASIC%d", line.first_blamed->channel,
                 line.first_blamed->chip);
        snprintf(l2, sizeof l2, "%s", line.first_reason);
    }
    const int failing = line.blamed;
    if (b.passed) {
        snprintf(l0, sizeof l0, "PASS %s", b.connector->name);
        snprintf(l1, sizeof l1, "4 chips passed");
    } else if (b.removed) {
        snprintf(l0, sizeof l0, "FAIL %s", b.connector->name);
        snprintf(l1, sizeof l1, "board removed");
        l2[0] = '\0';
    } else if (failing > 1) {
        snprintf(l0, sizeof l0, "FAIL %s %d chips", b.connector->name, failing);
    } else {
        snprintf(l0, sizeof l0, "FAIL %s", b.connector->name);
    }
    show(l0, l1, l2, removable ? "remove the board" : "");
}

// The verdict's LEDs: exactly one lit, the one of this verdict.
void show_leds(bool passed) {
    if (passed) {
        red_led_off();
        green_led_on();
    } else {
        green_led_off();
        red_led_on();
    }
}

// The board's line in the log, by whoever claims it first. False when it could not be
// written.
bool write_line(Line* line) {
    if (line_claimed.exchange(true)) {
        return true;  // written already
    }
    return Q7_append_station_log(options.log_path, Q7_tool_outputs(), line->record) == 0;
}

// The frame's end powers every connector off (Q7_tool_finish).
[[noreturn]] void stop_for_the_log() {
    const int error = errno;  // of the write that failed
    red_led_on();
    show("LOG NOT WRITTEN", "station stopped", "check the log", "");
    printf("\n!!! %s: the log %s cannot be written (%s): the station stops\n", kName,
           options.log_path, strerror(error));
    plat_exit(Q7_tool_finish(Q7_EXIT_IO_ERROR, nullptr));
}

// The work on the board ended before its end: pulled out, or hidden by another board.
bool cut_short() {
    return board_removed.load(std::memory_order_relaxed) ||
           board_shadowed.load(std::memory_order_relaxed);
}

// One board, from its start to its verdict; every connector off at the end.
void work_on_board(const Q7_connector* c, uint32_t word) {
    board_connector = c;
    board_word = word;
    board_sequence = boards.fetch_add(1, std::memory_order_relaxed) + 1;
    board_started_utc = plat_utc_seconds();
    board_upgrading = false;
    board_tested.store(false, std::memory_order_relaxed);
    board_removed.store(false, std::memory_order_relaxed);
    board_shadowed.store(false, std::memory_order_relaxed);
    earlier_word_seen.store(false, std::memory_order_relaxed);
    line_claimed.store(false, std::memory_order_relaxed);
    board_open.store(true, std::memory_order_release);
    printf("\n--- %s: board %u on %s (0x%08x)\n", kName, board_sequence, c->name, word);
    red_led_off();  // the last verdict ends as the next work begins
    green_led_off();

    // Every power-up of the work checks that this board is in, right before it.
    Q7_power_require_board(word);
    Q7_power_unblock();
    watch_stop.store(false, std::memory_order_relaxed);
    const bool watching = plat_thread_start(&watch_thread, watch_board, nullptr) == 0;
    Q7_verdict_reset_globals();
    gQ7_test_seconds = options.test_seconds;
    gQ7_test_abandonable = true;
    Q7_reset_global_varialbe();
    Q7_check_chain();
    if (options.upgrade && !Q7_power_is_blocked()) {
        flash(c);
    }
    if (!Q7_power_is_blocked()) {
        test(c);
    }
    watch_stop.store(true, std::memory_order_relaxed);
    if (watching) {
        plat_thread_join(&watch_thread);
    }
    // Off before the log line says so and before the LCD says the board may come out.
    Q7_power_write(0);
    Q7_reset_write(0xFFFF);
    // A pull that began in the watcher's last reads is not seen by it yet: a work that ended
    // by itself stands only for a board whose word still reads throughout. A word of an
    // earlier connector among those reads hides the board, as in the watcher.
    uint32_t seen = 0;
    if (!Q7_power_is_blocked() && !Q7_board_reads_throughout(word, &seen)) {
        if (names_an_earlier_connector(seen)) {
            earlier_word_seen.store(true, std::memory_order_relaxed);
        }
        board_gone();
    }
    if (Q7_power_is_blocked()) {
        decide_the_end();
    }

    decide(&work_line, false, nullptr);
    const Q7_station_board& b = work_line.record;
    if (!write_line(&work_line)) {
        stop_for_the_log();
    }
    (b.passed ? boards_passed : boards_failed).fetch_add(1, std::memory_order_relaxed);
    printf(b.passed ? "\n--- %s: board %u on %s passed\n" : "\n!!! %s: board %u on %s failed: %s\n",
           kName, b.sequence, c->name, b.why != nullptr ? b.why : "");
    // A board pulled out shows its verdict for a moment (it ends at once, in the main loop, as
    // the board is gone), unless a board is back in its connector; one hidden by another shows
    // none: the screen would stand for the board now in. Its log line says it all.
    if (board_shadowed.load(std::memory_order_relaxed) ||
        (cut_short() && Q7_board_reads_throughout(word))) {
        board_open.store(false, std::memory_order_release);
        return;
    }
    show_verdict(work_line, false);
    show_leds(b.passed);
    board_open.store(false, std::memory_order_release);
    show_verdict(work_line, true);
}

// The verdict shown stands for the board it was decided on only while that board stays.
void end_verdict() {
    red_led_off();
    green_led_off();
}

// Parses the options; returns -1 to go on, or an exit status.
int parse_options() {
    enum { kUpgrade = 256, kKey, kWait, kSeconds, kLog };
    static constexpr Q7_own_option kOwn[] = {
        {"upgrade", false, kUpgrade},          {"key", false, kKey},
        {"wait", true, kWait, "SECONDS"},      {"seconds", true, kSeconds, "N"},
        {"log", true, kLog, "FILE"},
    };
    options = Options{};
    for (;;) {
        const char* value = nullptr;
        const int code = Q7_tool_next_option(kOwn, std::size(kOwn), &value);
        long number = 0;
        switch (code) {
            case Q7_OPTIONS_END:
                if (Q7_tool_result_path() != nullptr || Q7_tool_wants_progress()) {
                    return Q7_tool_refuse(
                        "--result and --progress are the other programs': the station shows "
                        "its progress on the front panel and logs to --log");
                }
                return -1;
            case Q7_OPTIONS_EXIT:
                return Q7_tool_exit_status();
            case Q7_ARGUMENT:
                return Q7_tool_refuse("unexpected argument '%s'", value);
            case kUpgrade:
                options.upgrade = true;
                break;
            case kKey:
                options.key = true;
                break;
            case kWait:
            case kSeconds:
                if (!Q7_parse_count(value, 1, kMaxSeconds, &number)) {
                    return Q7_tool_refuse("--%s takes 1 to %ld seconds, not '%s'",
                                          code == kWait ? "wait" : "seconds", kMaxSeconds, value);
                }
                (code == kWait ? options.wait_seconds : options.test_seconds) =
                    static_cast<uint32_t>(number);
                break;
            default:
                if (value[0] == '\0') {
                    return Q7_tool_refuse("--log takes a file name");
                }
                options.log_path = value;
                break;
        }
    }
}

// ---- The station's row in the table of programs -------------------------------------------

const char* exit_meaning(int status, Q7_moment) {
    switch (status) {
        case Q7_EXIT_FAILED:
            return "the configuration file names no Q7 board";
        case Q7_EXIT_IO_ERROR:
            return "the log could not be written";
        default:
            return nullptr;
    }
}

// The station's verdicts are per board, in its log and its metrics after each board; when it
// ends by itself (the start-up failed, no Q7 board configured, the log not written), its
// metrics say how the run ended and nothing of a board.
int write_outputs(Q7_moment, const Q7_outputs& outputs, const Q7_result_run& run, const char*) {
    return Q7_write_run_result(outputs, run);
}

// The stop's part of the station, on the stop's thread: the board under work gets its log
// line with "interrupted": true, every connector is powered off and the LCD says the station
// stopped.
void stopped(int status) {
    Q7_abort_test();  // every connector is off already: the frame did it before this part
    gQ7_loops_stop.store(true, std::memory_order_relaxed);
    if (board_open.load(std::memory_order_acquire)) {
        decide(&stop_line, true, Q7_stop_meaning(status));
        write_line(&stop_line);
    }
    char counts[20];
    char results[20];
    counts_lines(counts, results);
    char by[20];
    snprintf(by, sizeof by, "by %s", Q7_stop_signal_name(status));
    show("station stopped", by, counts, results);
}

void reset_globals() {
    options = Options{};
    session[0] = '\0';
    image = {};
    boards.store(0, std::memory_order_relaxed);
    boards_passed.store(0, std::memory_order_relaxed);
    boards_failed.store(0, std::memory_order_relaxed);
    board_connector = nullptr;
    board_word = 0;
    board_sequence = 0;
    board_started_utc = 0;
    board_open.store(false, std::memory_order_relaxed);
    line_claimed.store(false, std::memory_order_relaxed);
    board_removed.store(false, std::memory_order_relaxed);
    board_shadowed.store(false, std::memory_order_relaxed);
    earlier_word_seen.store(false, std::memory_order_relaxed);
    board_upgrading = false;
    board_tested.store(false, std::memory_order_relaxed);
    watch_stop.store(false, std::memory_order_relaxed);
    hidden_word = 0;
    work_line = {};
    stop_line = {};
}

}  // namespace

const Q7_program Q7_station_program = {
    .name = "q7-station",
    .run_name = kName,
    .usage = kUsage,
    .exit_meaning = exit_meaning,
    .snapshot = nullptr,  // its snapshots are per board (decide)
    .write_outputs = write_outputs,
    .progress = nullptr,  // on the front panel
    .progress_on_thread = false,
    .stopped = stopped,
    .reset_globals = reset_globals,
};

int q7_station_main(int argc, char* argv[]) {
    Q7_reset_system_state();
    Q7_tool_begin(Q7_station_program, argc, argv);
    if (int status = parse_options(); status >= 0) {
        return status;
    }
    Q7_tool_add_output("--log", options.log_path);
    if (int status = Q7_tool_start(); status >= 0) {
        return status;
    }
    char host[64] = "unit";
    plat_host_name(host, sizeof host);
    snprintf(session, sizeof session, "%s-%lld", host, static_cast<long long>(plat_utc_seconds()));
    image = Q7_result_image{TQ7251_UPGRADE_FILE, false, 0, {}};
    const char* no_image = nullptr;
    if (options.upgrade) {
        Q7_read_image(&image, &no_image);  // once for the session: every board gets the same
    }
    if (cgpu_init() < 0) {
        return Q7_tool_finish(Q7_EXIT_STARTUP_FAILED, nullptr);
    }
    open_lcd();
    open_red_led();
    open_green_led();
    open_key();
    red_led_off();
    green_led_off();
    // Without a usable image the station takes no board.
    if (options.upgrade) {
        Q7_report_image(Q7_station_program.name, kName, image, no_image);
    }
    if (no_image != nullptr) {
        red_led_on();
        show("NO IMAGE", "tq7251_v3.bin", no_image + (strncmp(no_image, "it ", 3) == 0 ? 3 : 0),
             "station stopped");
        return Q7_tool_finish(Q7_EXIT_NO_IMAGE, no_image);
    }
    // A log that cannot be written stops the station before the first board.
    if (plat_append_file_synced(options.log_path, "", 0) != 0) {
        stop_for_the_log();
    }
    const int config = read_config();
    if (config != 0 || gHashBoard_Q7 == 0) {
        show("NOT A Q7 STATION", "Config.ini names", "no Q7 board", "");
        printf("\n!!! %s: /usr/bin/Config.ini names no Q7 board\n", kName);
        return Q7_tool_finish(Q7_EXIT_FAILED, "the configuration file names no Q7 board");
    }
    if (Q7_bring_up_unit(options.wait_seconds) != 0) {
        return Q7_tool_finish(Q7_EXIT_STARTUP_FAILED, nullptr);
    }
    write_axi_fpga(FPGA_REG_BAUD, FPGA_BAUD_961538_SELECT);

    for (;;) {
        uint32_t word = 0;
        const Q7_connector* c = wait_for_board(&word);
        // Settled just now, unless a key press is waited for: then settled again after it,
        // so that a press after the board left takes no board.
        if (options.key && (!wait_for_start(c, word) || !board_stays(word))) {
            continue;
        }
        for (;;) {
            work_on_board(c, word);
            // A board whose work was cut short is gone as far as the station knows: whatever
            // is in next is a new board.
            uint32_t other = 0;
            const Next next = cut_short() ? Next::gone : wait_while_in(word, options.key, &other);
            if (next == Next::gone && names_a_connector_before(c, other)) {
                // Hidden by a board going into an earlier connector: still in, and tested.
                hidden_word = word;
            }
            if (next == Next::gone || !board_stays(word)) {
                end_verdict();
                break;
            }
        }
    }
}
