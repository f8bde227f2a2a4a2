// The exposition text is built in a std::string on the C++ heap, beside the result document it
// is read from, for the moment it takes to write it at the end of a run; the bytes then go to
// the file through the platform's atomic write.
//
// The format is written here rather than with a client library: the one Debian ships comes as
// a shared library only, which the statically linked programs cannot use (docs/metrics.md).
#include "output/metrics_file.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/json_read.h"
#include "platform/platform.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* kModuleName = "metrics_file";  // the name its failure lines carry

// Bounds on what is taken from a document: more chips than any run targets (twelve for the
// upgrade, four for the board test), texts no longer than their kind can be.
constexpr size_t kMaxChips = 64;
constexpr size_t kMaxProgram = 64;
constexpr size_t kMaxConnector = 16;
constexpr size_t kMaxVerdict = 16;  // "passed", "failed", "not run"
constexpr size_t kMaxVersion = 64;
constexpr size_t kMaxPath = 4096;
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

using namespace q7_json;

// A verdict the document carries: a "verdict" text where there is one, else "passed".
std::optional<bool> passed_of(const ordered_json* object) {
    if (const auto verdict = text_of(member(object, "verdict"), kMaxProgram)) {
        if (*verdict == "passed") {
            return true;
        }
        if (*verdict == "failed" || *verdict == "not run") {
            return false;
        }
    }
    return bool_of(member(object, "passed"));
}

// ---- Writing the format.

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t utf8_sequence_length(std::string_view s) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;    // no overlong forms
        high = lead == 0xED ? 0x9F : high;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// A label value: backslash, double quote and line feed escaped, as the format requires; a
// byte that is not part of well-formed UTF-8 becomes U+FFFD, as the format's text is UTF-8.
void append_label_value(std::string& out, std::string_view value) {
    size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                default:
                    out += c;
            }
            ++i;
            continue;
        }
        const size_t length = utf8_sequence_length(value.substr(i));
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(value.substr(i, length));
            i += length;
        }
    }
}

// A HELP text: backslash and line feed escaped.
void append_help(std::string& out, std::string_view help) {
    for (const char c : help) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

using Label = std::pair<const char*, std::string_view>;

std::string label_set(std::initializer_list<Label> labels) {
    std::string out = "{";
    for (const auto& [name, value] : labels) {
        if (out.size() > 1) {
            out += ',';
        }
        out += name;
        out += "=\"";
        append_label_value(out, value);
        out += '"';
    }
    out += '}';
    return out;
}

std::string number_text(int64_t n) {
    return std::to_string(n);
}

// The shortest text that reads back as the same double.
std::string number_text(double x) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;
    return std::string(text, end);
}

// One metric family, all gauges: every value is a fact of the last run, and the next run's
// file replaces them all (docs/metrics.md).
struct Family {
    const char* name;
    const char* help;
    std::string samples{};
};

void add(Family& family, const std::string& labels, const std::string& value) {
    family.samples += family.name;
    family.samples += labels;
    family.samples += ' ';
    family.samples += value;
    family.samples += '\n';
}

// The labels with the program's first: every sample of a program's own file carries it, so
// that the files of three programs in one folder never give a series twice.
std::string with_program(std::string_view program, const std::string& labels) {
    std::string out = label_set({{"program", program}});
    if (labels.size() > 2) {
        out.pop_back();
        out += ',';
        out.append(labels, 1);
    }
    return out;
}

void append_family(std::string& out, const Family& family) {
    if (family.samples.empty()) {
        return;
    }
    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_help(out, family.help);
    out += "\n# TYPE ";
    out += family.name;
    out += " gauge\n";
    out += family.samples;
}

// Every family a file can hold, in the order of the file. The help texts do not depend on the
// program, as the collector refuses a family whose help differs between two files.
struct Metrics {
    std::string_view program;
    Family build_info{"q7_build_info",
                      "The program that wrote the file and its version; always 1."};
    Family run_end{"q7_run_end_timestamp_seconds",
                   "When the run ended, in seconds since 1970-01-01T00:00:00Z (whole seconds)."};
    Family run_duration{"q7_run_duration_seconds",
                        "How long the run took, from its start to its end (whole seconds)."};
    Family exit_status{"q7_run_exit_status",
                       "The exit status of the run: 0 success, 1 the start-up failed, 2 a chip "
                       "was not upgraded or the board failed, 74 a good run whose result or "
                       "metrics file could not be written, 130 and 143 stopped by SIGINT and "
                       "SIGTERM."};
    Family interrupted{"q7_run_interrupted", "1 when SIGINT or SIGTERM stopped the run, else 0."};
    Family powered_off{"q7_run_powered_off",
                       "1 when the program left every connector powered off and every chain "
                       "held in reset, else 0."};
    Family image_info{"q7_image_info",
                      "The firmware image the upgrade read at its start, by path and SHA-256; "
                      "always 1."};
    Family image_size{"q7_image_size_bytes",
                      "The size of the firmware image the upgrade read at its start."};
    Family chips_targeted{"q7_upgrade_chips_targeted", "The chips the upgrade targeted."};
    Family chips_upgraded{"q7_upgrade_chips_upgraded", "The targeted chips that were upgraded."};
    Family chip_upgraded{"q7_chip_upgraded",
                         "1 when the chip was upgraded: its upgrade returned 0 and it "
                         "acknowledged every block of an image that is not empty; else 0."};
    Family chip_blocks{"q7_chip_blocks",
                       "The blocks of the image for the chip; 0 until its upgrade read the "
                       "image's size."};
    Family chip_acknowledged{"q7_chip_blocks_acknowledged",
                             "The blocks the chip acknowledged with status 0."};
    Family chip_result{"q7_chip_upgrade_result",
                       "What the chip's upgrade returned: 0, or the code of its failure; no "
                       "sample when the run did not reach the chip or stopped during its "
                       "upgrade."};
    Family chip_duration{"q7_chip_upgrade_duration_seconds",
                         "How long the chip's upgrade took (until the stop when the run was "
                         "stopped during it); 0 when it was not reached."};
    Family board_passed{"q7_board_passed", "1 when the hash board passed the board test, else 0."};
    Family board_chip_passed{"q7_board_chip_passed",
                             "1 when the chip passed the board test, else 0."};
    Family board_removed{"q7_board_removed",
                         "1 when the bench station's board was pulled out during its work, "
                         "else 0."};
    Family board_chip_failed{"q7_board_chip_failed",
                             "1 when the bench station failed the chip, else 0; a chip that "
                             "neither passed nor failed was not run."};
    Family board_temperature{"q7_board_chip_board_temperature_raw",
                             "The last board temperature the chip answered, as the chip "
                             "reports it; no sample when it never answered."};
    Family chip_temperature{"q7_board_chip_temperature_raw",
                            "The last chip temperature the chip answered, as the chip reports "
                            "it; no sample when it never answered."};
    Family chip_nonces{"q7_board_chip_nonces", "The nonces the chip returned in the board test."};

    std::string text() const {
        std::string out;
        for (const Family* f :
             {&build_info, &run_end, &run_duration, &exit_status, &interrupted, &powered_off, &image_info, &image_size,
              &chips_targeted, &chips_upgraded, &chip_upgraded, &chip_blocks, &chip_acknowledged,
              &chip_result, &chip_duration, &board_passed, &board_removed, &board_chip_passed, &board_chip_failed, &board_temperature,
              &chip_temperature, &chip_nonces}) {
            append_family(out, *f);
        }
        return out;
    }
};

void add(const Metrics& m, Family& family, const std::string& labels, const std::string& value) {
    add(family, with_program(m.program, labels), value);
}

std::optional<int64_t> int32_of(const ordered_json* v) {
    return integer_of(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

void add_run(Metrics& m, const ordered_json* doc) {
    const std::string run;
    if (const auto version = text_of(member(doc, "version"), kMaxVersion)) {
        add(m, m.build_info, label_set({{"version", *version}}), "1");
    }
    const auto started = utc_seconds_of(member(doc, "started"));
    const auto ended = utc_seconds_of(member(doc, "ended"));
    if (ended) {
        add(m, m.run_end, run, number_text(*ended));
    }
    if (started && ended && *ended >= *started) {
        add(m, m.run_duration, run, number_text(*ended - *started));
    }
    if (const auto status = integer_of(member(doc, "exit_status"), 0, 255)) {
        add(m, m.exit_status, run, number_text(*status));
    }
    if (const auto stopped = bool_of(member(doc, "interrupted"))) {
        add(m, m.interrupted, run, *stopped ? "1" : "0");
    }
    if (const auto off = bool_of(member(doc, "powered_off"))) {
        add(m, m.powered_off, run, *off ? "1" : "0");
    }
}

// Calls f(chip, labels) for each chip of the document that has a place, once per place: a
// place listed again is left out, as the collector refuses a file with a series twice.
template <class F>
void for_each_chip(const ordered_json* doc, F&& f) {
    const ordered_json* chips = member(doc, "chips");
    if (chips == nullptr || !chips->is_array()) {
        return;
    }
    std::vector<std::pair<int64_t, int64_t>> seen;
    for (size_t i = 0; i < chips->size() && i < kMaxChips; ++i) {
        const ordered_json* c = &(*chips)[i];
        const auto channel = integer_of(member(c, "channel"), 0, 255);
        const auto chip = integer_of(member(c, "chip"), 0, 255);
        if (!channel || !chip) {
            continue;
        }
        const std::pair<int64_t, int64_t> place{*channel, *chip};
        bool again = false;
        for (const auto& p : seen) {
            again = again || p == place;
        }
        if (again) {
            continue;
        }
        seen.push_back(place);
        const std::string channel_text = number_text(*channel);
        const std::string chip_text = number_text(*chip);
        const auto connector = text_of(member(c, "connector"), kMaxConnector);
        f(c, label_set({{"connector", connector.value_or("")},
                        {"channel", channel_text},
                        {"chip", chip_text}}));
    }
}

void add_image(Metrics& m, const ordered_json* doc) {
    // The image, only as far as it was read.
    const ordered_json* image = member(doc, "image");
    const auto path = text_of(member(image, "path"), kMaxPath);
    const auto sha256 = text_of(member(image, "sha256"), kSha256HexDigits);
    if (path && sha256 && is_sha256_hex(*sha256)) {
        add(m, m.image_info, label_set({{"path", *path}, {"sha256", *sha256}}), "1");
    }
    if (const auto size = integer_of(member(image, "size"), 0, kMaxInteger)) {
        add(m, m.image_size, "", number_text(*size));
    }
}

// One chip's upgrade entry (as the upgrade's result file lists it).
void add_chip_upgrade(Metrics& m, const ordered_json* c, const std::string& labels) {
    if (const auto done = bool_of(member(c, "upgraded"))) {
        add(m, m.chip_upgraded, labels, *done ? "1" : "0");
    }
    if (const auto blocks = integer_of(member(c, "blocks"), 0, kMaxInteger)) {
        add(m, m.chip_blocks, labels, number_text(*blocks));
    }
    if (const auto acked = integer_of(member(c, "blocks_acknowledged"), 0, kMaxInteger)) {
        add(m, m.chip_acknowledged, labels, number_text(*acked));
    }
    if (const auto result = int32_of(member(c, "result"))) {
        add(m, m.chip_result, labels, number_text(*result));
    }
    if (const auto seconds = seconds_of(member(c, "seconds"))) {
        add(m, m.chip_duration, labels, number_text(*seconds));
    }
}

// One chip's test entry (as the board test's result file lists it), but its verdict.
void add_chip_test(Metrics& m, const ordered_json* c, const std::string& labels) {
    if (const auto t = int32_of(member(c, "board_temperature"))) {
        add(m, m.board_temperature, labels, number_text(*t));
    }
    if (const auto t = int32_of(member(c, "chip_temperature"))) {
        add(m, m.chip_temperature, labels, number_text(*t));
    }
    if (const auto nonces = integer_of(member(c, "nonces"), 0, kMaxInteger)) {
        add(m, m.chip_nonces, labels, number_text(*nonces));
    }
}

void add_upgrade(Metrics& m, const ordered_json* doc) {
    add_image(m, doc);
    const auto upgraded = integer_of(member(doc, "upgraded"), 0, kMaxCount);
    const auto not_upgraded = integer_of(member(doc, "not_upgraded"), 0, kMaxCount);
    if (upgraded && not_upgraded) {
        add(m, m.chips_targeted, "", number_text(*upgraded + *not_upgraded));
        add(m, m.chips_upgraded, "", number_text(*upgraded));
    }
    for_each_chip(doc, [&](const ordered_json* c, const std::string& labels) {
        add_chip_upgrade(m, c, labels);
    });
}

void add_board_test(Metrics& m, const ordered_json* doc) {
    // With no board detected, the board's connector is empty.
    if (const auto passed = bool_of(member(doc, "passed"))) {
        const auto connector = text_of(member(member(doc, "board"), "connector"), kMaxConnector);
        add(m, m.board_passed, label_set({{"connector", connector.value_or("")}}),
            *passed ? "1" : "0");
    }
    for_each_chip(doc, [&](const ordered_json* c, const std::string& labels) {
        if (const auto passed = passed_of(c)) {
            add(m, m.board_chip_passed, labels, *passed ? "1" : "0");
        }
        add_chip_test(m, c, labels);
    });
}

// The bench station's last board, from its log line: the board's and each chip's verdict as
// the station decided them, each chip's upgrade and test entries as the other two programs'.
void add_station(Metrics& m, const ordered_json* doc) {
    add_image(m, doc);
    if (const auto passed = bool_of(member(doc, "passed"))) {
        const auto connector = text_of(member(doc, "connector"), kMaxConnector);
        add(m, m.board_passed, label_set({{"connector", connector.value_or("")}}),
            *passed ? "1" : "0");
        if (const auto removed = bool_of(member(doc, "removed"))) {
            add(m, m.board_removed, label_set({{"connector", connector.value_or("")}}),
                *removed ? "1" : "0");
        }
    }
    for_each_chip(doc, [&](const ordered_json* c, const std::string& labels) {
        if (const auto passed = bool_of(member(c, "passed"))) {
            add(m, m.board_chip_passed, labels, *passed ? "1" : "0");
        }
        if (const auto verdict = text_of(member(c, "verdict"), kMaxVerdict)) {
            add(m, m.board_chip_failed, labels, *verdict == "failed" ? "1" : "0");
        }
        const ordered_json* upgrade = member(c, "upgrade");
        if (upgrade != nullptr && upgrade->is_object()) {
            add_chip_upgrade(m, upgrade, labels);
        }
        const ordered_json* test = member(c, "test");
        if (test != nullptr && test->is_object()) {
            add_chip_test(m, test, labels);
        }
    });
}

}  // namespace

std::string Q7_metrics_text(const ordered_json& result_document) {
    const ordered_json* doc = &result_document;
    const auto program = text_of(member(doc, "program"), kMaxProgram);
    if (!program || program->empty()) {
        return {};
    }
    // Which families a document gives is the program's; a program this module does not know
    // gives its run alone.
    Metrics m;
    m.program = *program;
    add_run(m, doc);
    if (*program == "q7-upgrade") {
        add_upgrade(m, doc);
    } else if (*program == "q7-board-test") {
        add_board_test(m, doc);
    } else if (*program == "q7-station") {
        add_station(m, doc);
    }
    return m.text();
}

int Q7_write_metrics(const char* path, const ordered_json& result_document) {
    if (path == nullptr || path[0] == '\0') {
        printf("\n!!! %s: no metrics file named\n", kModuleName);
        return -1;
    }
    const std::string text = Q7_metrics_text(result_document);
    if (text.empty()) {
        printf("\n!!! %s: no result document for the metrics file %s\n", kModuleName, path);
        return -1;
    }
    if (plat_write_file_atomic(path, text.data(), text.size()) != 0) {
        printf("\n!!! %s: cannot write the metrics file %s: %s\n", kModuleName, path, strerror(errno));
        return -1;
    }
    return 0;
}

namespace {

// The inventory's families: one per fact of a chip place, labelled by the place alone. Only a
// place whose record a run wrote has samples.
struct InventoryMetrics {
    Family upgraded{"q7_place_upgraded",
                    "1 when the last upgrade of the chip place upgraded it, else 0; no sample "
                    "until an upgrade reached the place."};
    Family image{"q7_place_image_info",
                 "The SHA-256 of the firmware image the chip place holds, from its last "
                 "upgrade that upgraded it; always 1."};
    Family upgrade_time{"q7_place_upgrade_timestamp_seconds",
                        "When the chip place's last upgrade ended, in seconds since "
                        "1970-01-01T00:00:00Z."};
    Family verdict{"q7_place_test_verdict",
                   "The chip place's last board-test verdict: 1 on its verdict (passed, failed "
                   "or not run), 0 on the other two; no sample until a test reached the place."};
    Family test_time{"q7_place_test_timestamp_seconds",
                     "When the chip place's last board test ended, in seconds since "
                     "1970-01-01T00:00:00Z."};

    std::string text() const {
        std::string out;
        for (const Family* f : {&upgraded, &image, &upgrade_time, &verdict, &test_time}) {
            append_family(out, *f);
        }
        return out;
    }
};

}  // namespace

std::string Q7_inventory_metrics_text(const ordered_json& inventory) {
    InventoryMetrics m;
    const ordered_json* places = member(&inventory, "places");
    if (places == nullptr || !places->is_array()) {
        return {};
    }
    for (size_t i = 0; i < places->size() && i < kMaxChips; ++i) {
        const ordered_json* p = &(*places)[i];
        const auto connector = text_of(member(p, "connector"), kMaxConnector);
        const auto channel = integer_of(member(p, "channel"), 0, 255);
        const auto chip = integer_of(member(p, "chip"), 0, 255);
        if (!connector || !channel || !chip) {
            continue;
        }
        const std::string channel_text = number_text(*channel);
        const std::string chip_text = number_text(*chip);
        const std::string labels =
            label_set({{"connector", *connector}, {"channel", channel_text}, {"chip", chip_text}});
        const ordered_json* upgrade = member(p, "upgrade");
        if (const auto done = bool_of(member(upgrade, "upgraded"))) {
            add(m.upgraded, labels, *done ? "1" : "0");
            const auto sha256 = text_of(member(member(upgrade, "image"), "sha256"), kSha256HexDigits);
            if (*done && sha256 && is_sha256_hex(*sha256)) {
                add(m.image,
                    label_set({{"connector", *connector},
                               {"channel", channel_text},
                               {"chip", chip_text},
                               {"sha256", *sha256}}),
                    "1");
            }
            if (const auto at = utc_seconds_of(member(upgrade, "time"))) {
                add(m.upgrade_time, labels, number_text(*at));
            }
        }
        const ordered_json* test = member(p, "test");
        if (const auto verdict = text_of(member(test, "verdict"), kMaxVerdict)) {
            for (const char* v : {"passed", "failed", "not run"}) {
                add(m.verdict,
                    label_set({{"connector", *connector},
                               {"channel", channel_text},
                               {"chip", chip_text},
                               {"verdict", v}}),
                    *verdict == v ? "1" : "0");
            }
            if (const auto at = utc_seconds_of(member(test, "time"))) {
                add(m.test_time, labels, number_text(*at));
            }
        }
    }
    return m.text();
}

int Q7_write_inventory_metrics(const char* path, const ordered_json& inventory) {
    // An inventory of no records gives an empty file: the collector reads it as no samples.
    const std::string text = Q7_inventory_metrics_text(inventory);
    if (plat_write_file_atomic(path, text.data(), text.size()) != 0) {
        printf("\n!!! %s: cannot write the inventory's metrics file %s: %s\n", kModuleName, path,
               strerror(errno));
        return -1;
    }
    return 0;
}
