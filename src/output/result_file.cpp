// The document is built with nlohmann-json, which keeps it on the C++ heap for as long as it
// is being written, and goes to the file through the platform's atomic write.
#include "output/result_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "board/Q7_campaign.h"
#include "board/Q7_plug.h"
#include "board/Q7_verdict.h"
#include "chip/TQ7251.h"
#include "output/inventory.h"
#include "output/metrics_file.h"
#include "platform/platform.h"

namespace {

using nlohmann::ordered_json;

// Written as "format" into the run documents built on common() and into each station log line, so
// a change of this number shows in both.
constexpr int kFormat = 1;
constexpr const char* kModuleName = "result_file";  // the name its failure line carries

// A null connector becomes JSON null (a default-constructed ordered_json), so the key stays in the
// document instead of going missing.
ordered_json connector_name(const Q7_connector* connector) {
    return connector != nullptr ? ordered_json(connector->name) : ordered_json();
}

// A board: its connector and its two channels, or null.
ordered_json board_entry(const Q7_connector* board) {
    if (board == nullptr) {
        return nullptr;
    }
    // The outer braces become an object because each element is a pair starting with a string; the
    // inner pair of channels becomes a two-element array.
    return {{"connector", board->name}, {"channels", {board->uart1, board->uart2}}};
}

// Builds the keys that the run documents share. ordered_json keeps insertion order, so these come
// first and the callers append their own keys after them.
ordered_json common(const Q7_result_run& run) {
    ordered_json j;
    j["format"] = kFormat;
    j["program"] = run.program;
    j["version"] = Q7_VERSION_TEXT;
    ordered_json args = ordered_json::array();
    for (int i = 0; i < run.argc; ++i) {
        args.push_back(run.argv[i]);
    }
    j["command_line"] = args;
    j["started"] = Q7_utc_text(run.started_utc);
    // The end time is read at this call, not taken from the run, so the document has to be built
    // once the work is over.
    j["ended"] = Q7_utc_text(plat_utc_seconds());
    char host[256] = "";
    // A host name that cannot be read gives null, and the document is still written.
    j["host"] = plat_host_name(host, sizeof host) == 0 ? ordered_json(host) : ordered_json();
    j["exit_status"] = run.exit_status;
    j["exit_meaning"] = run.exit_meaning;
    j["interrupted"] = run.interrupted;
    j["powered_off"] = run.powered_off;
    return j;
}

int write_result_file(const char* path, const ordered_json& j) {
    // Invalid UTF-8 (a command-line argument, say) is replaced, never thrown on.
    const std::string text = j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    if (plat_write_file_atomic(path, text.data(), text.size()) != 0) {
        printf("\n!!! %s: cannot write the result file %s: %s\n", kModuleName, path, strerror(errno));
        return -1;
    }
    return 0;
}

// One target's upgrade record. Both branches write the same keys in the same order, so a reader
// finds every key whatever became of the chip.
ordered_json chip_entry(const Q7_chip_outcome& c) {
    ordered_json j;
    j["connector"] = connector_name(c.connector);
    j["channel"] = c.channel;
    j["chip"] = c.chip;
    // A chip the run never got to has its counts written as literal zeros and its result as null;
    // the record's own result and block fields are not read here. A stopped chip also has a null
    // result but keeps the block counts it had reached.
    if (c.kind == Q7_UPGRADE_NOT_REACHED) {
        j["result"] = nullptr;
        j["result_name"] = c.result_name;
        j["blocks"] = 0;
        j["blocks_acknowledged"] = 0;
        j["blocks_sent"] = 0;
    } else {
        // No result while its upgrade was under way.
        j["result"] = c.kind != Q7_UPGRADE_STOPPED ? ordered_json(c.result) : ordered_json();
        j["result_name"] = c.result_name;
        j["blocks"] = c.blocks;
        j["blocks_acknowledged"] = c.blocks_acked;
        j["blocks_sent"] = c.blocks_sent;
    }
    j["upgraded"] = c.upgraded;
    j["why"] = c.why;
    j["seconds"] = c.seconds;
    return j;
}

// The document to the result file and, from the same document, the metrics file: either
// path may be null. 0, or -1 when a file that was asked for could not be written.
int write_document(const Q7_outputs& outputs, const ordered_json& j) {
    // Each requested output is attempted even after an earlier one failed; one failure is enough
    // to make the returned status -1. The inventory's metrics path is used only when an inventory
    // path is given.
    int status = 0;
    if (outputs.inventory_path != nullptr &&
        Q7_update_inventory(outputs.inventory_path, outputs.inventory_metrics_path, j) != 0) {
        status = -1;
    }
    if (outputs.result_path != nullptr && write_result_file(outputs.result_path, j) != 0) {
        status = -1;
    }
    if (outputs.metrics_path != nullptr && Q7_write_metrics(outputs.metrics_path, j) != 0) {
        status = -1;
    }
    return status;
}

// One chip's test verdict, used both for the board test's document and for the "test" object
// inside a station log line.
ordered_json board_chip_entry(const Q7_chip_verdict& k) {
    ordered_json steps;
    ordered_json step_verdicts;
    for (int i = 0; i < Q7_STEPS; ++i) {
        // The same index picks the key from Q7_steps and the outcome from k.steps, so the two must
        // stay in the same order. "steps" is true only for an acknowledged step; "step_verdicts"
        // tells the other outcomes apart.
        const char* key = Q7_steps[static_cast<size_t>(i)].key;
        steps[key] = k.steps[i] == Q7_STEP_ACKNOWLEDGED;
        step_verdicts[key] = Q7_step_result_text(k.steps[i]);
    }
    ordered_json reasons = ordered_json::array();
    for (int r = 0; r < Q7_REASONS; ++r) {
        // Bit r of the mask stands for reason r: a mask of 5 (binary 101) lists the texts of
        // reasons 0 and 2, in that order. A mask of 0 leaves an empty array, not null.
        if ((k.reasons >> r & 1u) != 0) {
            reasons.push_back(Q7_reason_text(r));
        }
    }
    // The connector is looked up from the channel. A temperature is null when its sensor did not
    // answer, so a leftover number in the record cannot pass for a reading.
    return {{"connector", connector_name(Q7_connector_of_channel(k.channel))},
            {"channel", k.channel},
            {"chip", k.chip},
            {"steps", steps},
            {"step_verdicts", step_verdicts},
            {"board_temperature",
             k.board_answered ? ordered_json(k.board_temperature) : ordered_json()},
            {"chip_temperature", k.chip_answered ? ordered_json(k.chip_temperature) : ordered_json()},
            {"nonces", k.nonces},
            {"passed", k.verdict == Q7_VERDICT_PASSED},
            {"verdict", Q7_verdict_text(k.verdict)},
            {"why", reasons}};
}

// The path is written in either case; size and digest hold values only when the image was read,
// and are null otherwise.
ordered_json image_entry(const Q7_result_image& image) {
    return {{"path", image.path},
            {"size", image.read ? ordered_json(image.size) : ordered_json()},
            {"sha256", image.read ? ordered_json(image.sha256) : ordered_json()}};
}

}  // namespace

// Splits the seconds in UTC, so the machine's time zone has no effect: 0 gives
// 1970-01-01T00:00:00Z and 86400 gives 1970-01-02T00:00:00Z. With a four-digit year the text is 20
// characters, well within the buffer.
std::string Q7_utc_text(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}


int Q7_write_run_result(const Q7_outputs& outputs, const Q7_result_run& run) {
    return write_document(outputs, common(run));
}

int Q7_write_upgrade_result(const Q7_outputs& path, const Q7_result_run& run,
                            const Q7_campaign_outcome& o, const Q7_result_image& image) {
    ordered_json j = common(run);
    j["mode"] = o.mode == 0 ? "one chip" : "all chips";
    j["parallel"] = o.parallel;
    // A wait of 0 is written as null, not as a number.
    j["wait_seconds"] = o.wait_seconds == 0 ? ordered_json() : ordered_json(o.wait_seconds);
    j["detected_board"] = o.detected_board;
    j["board"] = board_entry(o.board);
    j["image"] = image_entry(image);
    ordered_json chips = ordered_json::array();
    for (uint32_t i = 0; i < o.count; ++i) {
        chips.push_back(chip_entry(o.chips[i]));
    }
    j["chips"] = chips;
    j["upgraded"] = o.upgraded;
    // Counts every target that was not upgraded, including those stopped or not reached: 4 targets
    // with 3 upgraded give 1. It relies on o.upgraded never exceeding o.count.
    j["not_upgraded"] = o.count - o.upgraded;
    // Why no chip is listed: only the detected board was to be upgraded.
    if (o.plan == Q7_PLAN_NO_BOARD) {
        j["why"] = "no hash board detected";
    } else if (o.plan == Q7_PLAN_NONE) {
        j["why"] = "the run ended before the board was detected";
    } else {
        // Null here does not mean success: a chip that failed carries its own "why" in its entry.
        j["why"] = nullptr;
    }
    return write_document(path, j);
}

int Q7_write_board_test_result(const Q7_outputs& path, const Q7_result_run& run,
                               const Q7_board_verdict& v, long seconds, const char* why) {
    ordered_json j = common(run);
    j["seconds"] = seconds;
    j["board"] = board_entry(v.board);
    ordered_json chips = ordered_json::array();
    // Without a board the loop ends before v.chips is read, and "chips" stays an empty array.
    for (int place = 0; v.board != nullptr && place < 4; ++place) {
        chips.push_back(board_chip_entry(v.chips[place]));
    }
    j["chips"] = chips;
    j["why"] = why == nullptr ? ordered_json() : ordered_json(why);
    // A null `why` means the test got to the chips; that and the interruption go into the verdict
    // along with the chips' results.
    j["passed"] = Q7_board_test_passed(v, run.interrupted, why == nullptr);
    return write_document(path, j);
}

// Builds its own head instead of calling common(), so a line has no command line or exit status;
// it describes one board, not a whole run. The log is written first, and the inventory and metrics
// are then fed from the same object.
int Q7_append_station_log(const char* path, const Q7_outputs& outputs, const Q7_station_board& b) {
    ordered_json j;
    j["format"] = kFormat;
    j["program"] = "q7-station";
    j["version"] = Q7_VERSION_TEXT;
    j["session"] = b.session;
    j["board"] = b.sequence;
    j["started"] = Q7_utc_text(b.started_utc);
    j["ended"] = Q7_utc_text(b.ended_utc);
    char host[256] = "";
    j["host"] = plat_host_name(host, sizeof host) == 0 ? ordered_json(host) : ordered_json();
    j["connector"] = connector_name(b.connector);
    char word[16];
    // Zero-padded to eight hex digits, so the text has a fixed width: 0x1a becomes "0x0000001a",
    // 10 characters and the terminator.
    snprintf(word, sizeof word, "0x%08x", b.id_word);
    j["id_word"] = word;
    j["upgrade"] = b.image != nullptr;
    j["image"] = b.image != nullptr ? image_entry(*b.image) : ordered_json();
    j["seconds"] = b.seconds;
    ordered_json chips = ordered_json::array();
    for (int place = 0; place < 4; ++place) {
        const Q7_station_chip& c = b.chips[place];
        // "passed" and "verdict" at this level are the station's, over flash and test together;
        // the nested "test" object carries the test's own, which can differ.
        ordered_json e = {{"connector", connector_name(b.connector)},
                          {"channel", c.channel},
                          {"chip", c.chip},
                          {"passed", c.passed},
                          {"verdict", Q7_verdict_text(c.verdict)}};
        e["upgrade"] = c.upgrade != nullptr ? chip_entry(*c.upgrade) : ordered_json();
        e["test"] = c.test != nullptr ? board_chip_entry(*c.test) : ordered_json();
        chips.push_back(e);
    }
    j["chips"] = chips;
    j["passed"] = b.passed;
    j["interrupted"] = b.interrupted;
    j["removed"] = b.removed;
    j["powered_off"] = b.powered_off;
    j["why"] = b.why != nullptr ? ordered_json(b.why) : ordered_json();
    // An indent of -1 puts the object on a single line, and JSON escapes newlines inside strings,
    // so each board takes exactly one line of the log.
    const std::string line = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    if (plat_append_file_synced(path, line.data(), line.size()) != 0) {
        printf("\n!!! %s: cannot write the log %s: %s\n", kModuleName, path, strerror(errno));
        // Returning here leaves the inventory and metrics untouched, so they do not take in a
        // board whose log line failed.
        return -1;
    }
    // The inventory and the metrics follow the log: one that cannot be written is said, the
    // station goes on (its record is the log). The metrics file of the board before goes, as
    // it would otherwise stand for this board's verdict.
    if (outputs.inventory_path != nullptr) {
        Q7_update_inventory(outputs.inventory_path, outputs.inventory_metrics_path, j);
    }
    const char* metrics_path = outputs.metrics_path;
    // The removal is tried only after a failed write, and the message is printed only when the
    // removal succeeded. Neither outcome changes the return value, which depends on the log alone.
    if (metrics_path != nullptr && Q7_write_metrics(metrics_path, j) != 0 &&
        plat_remove_output_file(metrics_path) == 0) {
        printf("\n!!! %s: removed the metrics file %s: it named the board before\n", kModuleName,
               metrics_path);
    }
    return 0;
}
