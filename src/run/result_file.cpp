// The document is built with nlohmann-json, which keeps it on the C++ heap for as long as it
// is being written, and goes to the file through the platform's atomic write.
#include "run/result_file.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "platform/platform.h"
#include "run/global.h"

namespace {

using nlohmann::ordered_json;

constexpr int kFormat = 1;
constexpr const char* kModuleName = "result_file";  // the name its failure line carries

// gmtime_r fills the caller's own struct, so two threads can format times at once. 0 gives
// 1970-01-01T00:00:00Z, 20 characters, which fit the 32 with room to spare.
std::string utc_text(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The connector follows from the channel, two channels to each: 8 gives J2, 10 gives J3. A channel
// outside the pairs, such as 9, becomes JSON null.
ordered_json connector_of(uint8_t channel) {
    switch (channel) {
        case 1:
        case 8:
            return "J2";
        case 2:
        case 10:
            return "J3";
        case 3:
        case 12:
            return "J4";
        default:
            return nullptr;
    }
}

// The board the bring-up detected, or null (none detected, or the detection has not run).
ordered_json detected_board() {
    if (gWhich_port == 0) {
        return nullptr;
    }
    // The outer braces become an object because each inner pair starts with a string; {gUart1,
    // gUart2} starts with a number and so becomes an array, such as [2, 10].
    return {{"connector", connector_of(gUart1)}, {"channels", {gUart1, gUart2}}};
}

// Builds the fields shared by both result documents. ordered_json keeps insertion order, so the
// order of the assignments is the order in the file. The end time is taken here, when the document
// is built.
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
    j["started"] = utc_text(run.started_utc);
    j["ended"] = utc_text(plat_utc_seconds());
    char host[256] = "";
    // A default-constructed ordered_json is null, so an unknown host name is written as null and
    // the key stays.
    j["host"] = plat_host_name(host, sizeof host) == 0 ? ordered_json(host) : ordered_json();
    j["exit_status"] = run.exit_status;
    j["exit_meaning"] = run.exit_meaning;
    j["interrupted"] = run.interrupted;
    return j;
}

int write_document(const char* path, const ordered_json& j) {
    // Invalid UTF-8 (a command-line argument, say) is replaced, never thrown on.
    const std::string text = j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    if (plat_write_file_atomic(path, text.data(), text.size()) != 0) {
        printf("\n!!! %s: cannot write the result file %s\n", kModuleName, path);
        return -1;
    }
    return 0;
}

double seconds_between(uint64_t from_ns, uint64_t to_ns) {
    return to_ns > from_ns ? static_cast<double>(to_ns - from_ns) / 1e9 : 0.0;
}

// Before the campaign is planned the chip's record is not used, whatever it holds, and the chip
// counts as not reached. A phase that is neither not reached nor done means the chip was under way
// when the document was built.
ordered_json chip_entry(const Q7_target& t, bool campaign_started) {
    const TQ7251_upgrade_record& r = TQ7251_upgrade_record_of(t.channel, t.chip);
    const int32_t phase =
        campaign_started ? r.phase.load(std::memory_order_acquire) : TQ7251_UPGRADE_NOT_REACHED;
    ordered_json c;
    c["connector"] = connector_of(t.channel);
    c["channel"] = t.channel;
    c["chip"] = t.chip;
    char why[96] = "not reached";
    // This branch sets the same keys as the path below, so a reader finds them for a chip that was
    // not reached too.
    if (phase == TQ7251_UPGRADE_NOT_REACHED) {
        c["result"] = nullptr;
        c["result_name"] = "not reached";
        c["blocks"] = 0;
        c["blocks_acknowledged"] = 0;
        c["blocks_sent"] = 0;
        c["upgraded"] = false;
        c["why"] = why;
        c["seconds"] = 0.0;
        return c;
    }
    const bool done = phase == TQ7251_UPGRADE_DONE;
    const int result = r.result.load(std::memory_order_relaxed);
    c["result"] = done ? ordered_json(result) : ordered_json();
    c["result_name"] = done ? TQ7251_result_name(result) : "stopped during its upgrade";
    c["blocks"] = r.blocks.load(std::memory_order_relaxed);
    c["blocks_acknowledged"] = r.blocks_acked.load(std::memory_order_relaxed);
    c["blocks_sent"] = r.blocks_sent.load(std::memory_order_relaxed);
    c["upgraded"] = Q7_chip_upgraded(r);
    Q7_upgrade_why(r, why, sizeof why);
    c["why"] = why;
    // A chip still under way has no end time, so its duration runs to the present moment.
    const uint64_t end = done ? r.ended_ns.load(std::memory_order_relaxed) : plat_monotonic_ns();
    c["seconds"] = seconds_between(r.started_ns.load(std::memory_order_relaxed), end);
    return c;
}

}  // namespace

int Q7_write_upgrade_result(const char* path, const Q7_result_run& run, uint8_t mode, int channel,
                            int chip, uint32_t wait_seconds, const Q7_result_image& image) {
    ordered_json j = common(run);
    j["mode"] = mode == 0 ? "one chip" : "all chips";
    j["parallel"] = mode != 0 && gQ7_parallel;
    // A wait of 0 means no limit and is written as null.
    j["wait_seconds"] = wait_seconds == 0 ? ordered_json() : ordered_json(wait_seconds);
    j["detected_board"] = mode != 0 && gQ7_detected_board;
    j["board"] = detected_board();
    j["image"] = {{"path", image.path},
                  {"size", image.read ? ordered_json(image.size) : ordered_json()},
                  {"sha256", image.read ? ordered_json(image.sha256) : ordered_json()}};

    // The campaign's own list once it has planned it; before that, the chips it would target.
    Q7_target planned[Q7_CAMPAIGN_CHIPS];
    // The flag is read before the count and the list, as these describe this run only once it is
    // set.
    const bool started = gQ7_campaign_planned.load(std::memory_order_acquire);
    const bool detected_only = mode != 0 && gQ7_detected_board;
    const Q7_target* targets = gQ7_targets;
    uint32_t count = started ? gQ7_target_count.load(std::memory_order_acquire) : 0;
    // For the detected board only, the chips are known once the detection found a board.
    if (!started && (!detected_only || gWhich_port != 0)) {
        count = Q7_campaign_targets(mode, channel, chip, planned);
        targets = planned;
    }
    ordered_json chips = ordered_json::array();
    int upgraded = 0;
    for (uint32_t i = 0; i < count; ++i) {
        chips.push_back(chip_entry(targets[i], started));
        // The total is taken from the entry just built and not from the record, which can change
        // meanwhile, so the totals agree with the list.
        upgraded += chips.back()["upgraded"].get<bool>() ? 1 : 0;
    }
    j["chips"] = chips;
    j["upgraded"] = upgraded;
    // Chips not reached count as well: 12 targets with 10 upgraded give 2.
    j["not_upgraded"] = static_cast<int>(count) - upgraded;
    // Why no chip is listed: only the detected board was to be upgraded.
    if (detected_only && count == 0) {
        j["why"] =
            started ? "no hash board detected" : "the run ended before the board was detected";
    } else {
        j["why"] = nullptr;
    }
    return write_document(path, j);
}

// A pass needs a detected board and a null `why`; each of the four chips then has to pass as well,
// and an interrupted run does not pass even so. Without a board the loop makes no round, so the
// chip list is empty.
int Q7_write_board_test_result(const char* path, const Q7_result_run& run, long seconds,
                               const char* why) {
    ordered_json j = common(run);
    j["seconds"] = seconds;
    const bool detected = gWhich_port != 0;
    j["board"] = detected_board();
    ordered_json chips = ordered_json::array();
    bool passed = why == nullptr && detected;
    for (int place = 0; detected && place < 4; ++place) {
        // One check per chip feeds the reasons, the values and the verdict, so they come from a
        // single reading.
        const Q7_chip_check k = Q7_check_chip(place);
        ordered_json reasons = ordered_json::array();
        // The table order is the order of the reasons in the file. A chip that answered everything
        // but gave 0 nonces gets the single reason "no nonce returned".
        const std::pair<bool, const char*> tests[] = {
            {k.init, "init not acknowledged"},
            {k.nonce_diff, "nonce difficulty not acknowledged"},
            {k.nonce_interval, "nonce interval not acknowledged"},
            {k.seed, "seed not acknowledged"},
            {k.board_answered, "no board temperature answered"},
            {k.chip_answered, "no chip temperature answered"},
            {k.nonces > 0, "no nonce returned"},
        };
        for (const auto& [ok, text] : tests) {
            if (!ok) {
                reasons.push_back(text);
            }
        }
        chips.push_back({{"connector", connector_of(k.channel)},
                         {"channel", k.channel},
                         {"chip", k.chip},
                         {"steps",
                          {{"init", k.init},
                           {"nonce_diff", k.nonce_diff},
                           {"nonce_interval", k.nonce_interval},
                           {"seed", k.seed}}},
                         {"board_temperature",
                          k.board_answered ? ordered_json(k.board_temperature) : ordered_json()},
                         {"chip_temperature",
                          k.chip_answered ? ordered_json(k.chip_temperature) : ordered_json()},
                         {"nonces", k.nonces},
                         {"passed", k.passed},
                         {"why", reasons}});
        passed = passed && k.passed;
    }
    j["chips"] = chips;
    j["why"] = why == nullptr ? ordered_json() : ordered_json(why);
    j["passed"] = passed && !run.interrupted;
    return write_document(path, j);
}
