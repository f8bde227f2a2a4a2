// Judging the unit's inventory as the run left it: each place record the run wrote (one that
// differs from what stood before) is a claim of this run, checked against the simulated truth
// and against the run's own result or log; the inventory's metrics file must say what the
// inventory says, each series once; every sample of the program's own metrics file carries the
// program's label.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "judge/judge_context.h"

namespace sim {
namespace {

using Place = std::pair<int64_t, int64_t>;

std::string program_name(const std::string& program) {
    return "q7-" + program;
}

// The places of an inventory document by (channel, chip); empty when it is not one.
std::map<Place, Json> places_of(const std::optional<Json>& doc) {
    std::map<Place, Json> places;
    if (!doc || !doc->is_object()) {
        return places;
    }
    const auto list = doc->find("places");
    if (list == doc->end() || !list->is_array()) {
        return places;
    }
    for (const Json& p : *list) {
        const auto channel = int_member(p, "channel");
        const auto chip = int_member(p, "chip");
        if (channel && chip && p.is_object()) {
            places[{*channel, *chip}] = p;
        }
    }
    return places;
}

Json record(const std::map<Place, Json>& places, Place place, const char* key) {
    const auto it = places.find(place);
    if (it == places.end() || !it->second.contains(key)) {
        return nullptr;
    }
    return it->second.at(key);
}

// What the run's own record says it did to a place: its upgrade reached the chip and upgraded
// it or not; its test ended on a verdict.
struct Done {
    std::optional<bool> upgraded;
    std::optional<std::string> verdict;
    // Every one the record gave the place: the station's boards, each written after its own.
    std::set<bool> upgrades;
    std::set<std::string> verdicts;
};
struct Record {
    std::map<Place, Done> places;
    // Whether every place the run acted on is listed: the upgrade's closing lines are printed
    // at the campaign's end alone, and a run stopped before it lists none of its chips.
    bool complete = true;
};

// An upgrade entry (the upgrade's chip, the station's chip's "upgrade") of a reached chip.
void take_upgrade(Record& record, Place place, const Json& entry) {
    if (string_member(entry, "result_name").value_or("") != "not reached") {
        Done& done = record.places[place];
        done.upgraded = bool_member(entry, "upgraded").value_or(false);
        done.upgrades.insert(*done.upgraded);
    }
}

// The run's own record of the places: the result file, the upgrade's closing lines, the
// station's log; nullopt when the run kept none that names its test verdicts.
std::optional<Record> own_record(const ProgramOutputs& o) {
    Record record;
    auto chips_of = [](const std::optional<Json>& doc) -> const Json* {
        if (!doc || !doc->is_object()) {
            return nullptr;
        }
        const auto it = doc->find("chips");
        return it != doc->end() && it->is_array() ? &*it : nullptr;
    };
    auto place_of = [](const Json& c) -> std::optional<Place> {
        const auto channel = int_member(c, "channel");
        const auto chip = int_member(c, "chip");
        if (!channel || !chip) {
            return std::nullopt;
        }
        return Place{*channel, *chip};
    };
    const std::optional<Json> result = o.result ? parse_json(*o.result) : std::nullopt;
    if (o.program == "upgrade") {
        if (const Json* chips = chips_of(result)) {
            for (const Json& c : *chips) {
                if (const auto place = place_of(c)) {
                    take_upgrade(record, *place, c);
                }
            }
        } else {
            // The campaign's end (exit 0 or 2) prints a line for each chip it reached; a
            // start-up that failed (1) reached none.
            // A chip not reached keeps its record.
            for (const auto& [place, upgraded] : closing_lines(o.stdout_text, true)) {
                Done& done = record.places[place];
                done.upgraded = upgraded;
                done.upgrades.insert(upgraded);
            }
            const int status = o.exit_status.value_or(-1);
            record.complete = status == 0 || status == 1 || status == 2;
        }
        return record;
    }
    if (o.program == "board-test") {
        const Json* chips = chips_of(result);
        if (chips == nullptr) {
            return std::nullopt;
        }
        for (const Json& c : *chips) {
            if (const auto place = place_of(c)) {
                record.places[*place].verdict = string_member(c, "verdict").value_or("not run");
            }
        }
        return record;
    }
    if (!o.log) {
        return std::nullopt;
    }
    // The station: each board's line; a place's upgrade is the last that reached it (a chip
    // not reached keeps its record), its test the last line's.
    std::istringstream in(*o.log);
    std::string line;
    while (std::getline(in, line)) {
        const Json* chips = nullptr;
        const std::optional<Json> doc = parse_json(line);
        if (!(chips = chips_of(doc))) {
            continue;
        }
        for (const Json& c : *chips) {
            const auto place = place_of(c);
            if (!place) {
                continue;
            }
            Done& done = record.places[*place];
            if (const auto u = c.find("upgrade"); u != c.end() && u->is_object()) {
                take_upgrade(record, *place, *u);
            }
            const auto t = c.find("test");
            done.verdict = t != c.end() && t->is_object()
                               ? string_member(*t, "verdict").value_or("not run")
                               : std::string("not run");
            done.verdicts.insert(*done.verdict);
        }
    }
    return record;
}

// The judge's own look at a file the run read: whether it is at least shaped as an inventory
// (JSON, its kind and format, twelve places in the documented order). The programs' check
// goes further; a file that fails this one must never be trusted.
bool shaped_as_inventory(const std::string& text) {
    const std::optional<Json> doc = parse_json(text);
    if (!doc || !doc->is_object() || string_member(*doc, "kind").value_or("") != "q7-chip-inventory" ||
        int_member(*doc, "format").value_or(0) != 1 || text.size() > 256 * 1024) {
        return false;
    }
    const auto places = doc->find("places");
    if (places == doc->end() || !places->is_array() || places->size() != 12) {
        return false;
    }
    constexpr int kOrder[] = {1, 8, 2, 10, 3, 12};
    for (size_t i = 0; i < 12; ++i) {
        if (int_member((*places)[i], "channel").value_or(-1) != kOrder[i / 2] ||
            int_member((*places)[i], "chip").value_or(-1) != static_cast<int64_t>(i % 2)) {
            return false;
        }
    }
    return true;
}


void judge_program_labels(JudgeContext& context) {
    const ProgramOutputs& o = context.outputs();
    if (!o.metrics) {
        return;
    }
    const std::string program = program_name(o.program);
    std::vector<std::string> bad;  // judged with the program's metrics
    for (const MetricSample& s : parse_metrics(*o.metrics, &bad)) {
        const auto it = s.labels.find("program");
        context.check(it != s.labels.end() && it->second == program, "metrics", s.name,
                      it == s.labels.end() ? "no program label" : "program " + it->second,
                      "the file of " + program);
    }
}

// The series the inventory's metrics file must hold, each with its value: a place has the
// samples of a family once a run wrote that record.
std::map<std::string, std::string> expected_series(const std::map<Place, Json>& places) {
    std::map<std::string, std::string> series;
    for (const auto& [place, p] : places) {
        const std::string labels = ",channel=" + std::to_string(place.first) + ",chip=" +
                                   std::to_string(place.second) + ",connector=" +
                                   string_member(p, "connector").value_or("");
        const Json u = p.contains("upgrade") ? p.at("upgrade") : Json();
        if (const auto upgraded = bool_member(u, "upgraded")) {
            series["q7_place_upgraded" + labels] = *upgraded ? "1" : "0";
            const Json image = u.contains("image") ? u.at("image") : Json();
            if (const auto sha = string_member(image, "sha256"); sha && *upgraded) {
                series["q7_place_image_info" + labels + ",sha256=" + *sha] = "1";
            }
            if (const auto at = utc_epoch_seconds(string_member(u, "time").value_or(""))) {
                series["q7_place_upgrade_timestamp_seconds" + labels] = std::to_string(*at);
            }
        }
        const Json t = p.contains("test") ? p.at("test") : Json();
        if (const auto verdict = string_member(t, "verdict")) {
            for (const char* v : {"failed", "not run", "passed"}) {
                series["q7_place_test_verdict" + labels + ",verdict=" + v] = *verdict == v ? "1" : "0";
            }
            if (const auto at = utc_epoch_seconds(string_member(t, "time").value_or(""))) {
                series["q7_place_test_timestamp_seconds" + labels] = std::to_string(*at);
            }
        }
    }
    return series;
}

void judge_inventory_metrics(JudgeContext& context, const std::map<Place, Json>& places) {
    const ProgramOutputs& o = context.outputs();
    if (!o.inventory_metrics) {
        return;
    }
    std::vector<std::string> bad;
    // A series is named by its family and its labels in their names' order; its subject is
    // its place.
    auto subject_of = [](const std::map<std::string, std::string>& labels) {
        const auto channel = labels.find("channel");
        const auto chip = labels.find("chip");
        if (channel == labels.end() || chip == labels.end()) {
            return std::string("file");
        }
        return JudgeContext::chip_subject(std::atoll(channel->second.c_str()),
                                          std::atoll(chip->second.c_str()));
    };
    const std::map<std::string, std::string> expected = expected_series(places);
    std::set<std::string> seen;
    for (const MetricSample& s : parse_metrics(*o.inventory_metrics, &bad)) {
        std::string series = s.name;
        for (const auto& [k, v] : s.labels) {
            series += "," + k + "=" + v;
        }
        const std::string subject = subject_of(s.labels);
        context.check(seen.insert(series).second, "inventory metrics", subject, series,
                      "the file gives it twice");
        const auto it = expected.find(series);
        context.check(it != expected.end() && it->second == s.value, "inventory metrics", subject,
                      series + " " + s.value,
                      it == expected.end() ? "the inventory has no such record"
                                           : "the inventory says " + it->second);
    }
    for (const auto& [series, value] : expected) {
        std::map<std::string, std::string> labels;
        std::istringstream parts(series);
        std::string part;
        while (std::getline(parts, part, ',')) {
            if (const size_t eq = part.find('='); eq != std::string::npos) {
                labels[part.substr(0, eq)] = part.substr(eq + 1);
            }
        }
        context.check(seen.count(series) != 0, "inventory metrics", subject_of(labels),
                      series + " (no sample)", "the inventory says " + value);
    }
    for (const std::string& line : bad) {
        context.check(false, "inventory metrics", "file", line, "the line is not a valid sample");
    }
}

}  // namespace

void judge_inventory(JudgeContext& context) {
    judge_program_labels(context);
    const ProgramOutputs& o = context.outputs();
    if (!o.inventory) {
        return;
    }
    const std::optional<Json> doc = parse_json(*o.inventory);
    const std::map<Place, Json> now = places_of(doc);
    context.check(now.size() == 12, "inventory", "file", "an inventory of twelve places",
                  "the file holds " + std::to_string(now.size()) + " places");

    // A file that is not an inventory is set aside whole, and the new one starts empty.
    const std::string aside_line = "!!! inventory: " + o.inventory_path +
                                   " is not an inventory: set aside as " + o.inventory_path +
                                   ".bad, a new one started";
    const bool set_aside = o.stdout_text.find(aside_line) != std::string::npos;
    if (set_aside) {
        context.check(o.inventory_before.has_value(), "stdout", "inventory", "set aside",
                      "no file stood there before the run");
        context.check(o.inventory_before && o.inventory_set_aside == o.inventory_before,
                      "inventory", o.inventory_path + ".bad", "the file set aside",
                      o.inventory_set_aside ? "it does not hold what stood there before"
                                            : "there is no such file");
    } else if (o.inventory_before) {
        context.check(shaped_as_inventory(*o.inventory_before), "inventory", "file",
                      "the inventory before the run, kept",
                      "that file was not an inventory, and no line said it was set aside");
    }
    const std::map<Place, Json> before = o.inventory_before && !set_aside
                                             ? places_of(parse_json(*o.inventory_before))
                                             : std::map<Place, Json>{};

    const std::string program = program_name(o.program);
    const std::optional<Record> own = own_record(o);
    // The station writes after each board: a write that failed (said in a "!!! " line) leaves
    // an earlier board's records. The other programs write once, or not at all.
    const bool one_write = o.program != "station" ||
                           (o.stdout_text.find("!!! inventory: ") == std::string::npos &&
                            o.stdout_text.find("!!! metrics_file: cannot write the inventory") ==
                                std::string::npos);
    for (const auto& [place, entry] : now) {
        const std::string subject = JudgeContext::chip_subject(place.first, place.second);
        const Done* done = nullptr;
        if (own) {
            if (const auto it = own->places.find(place); it != own->places.end()) {
                done = &it->second;
            }
        }
        const bool listed_all = own && own->complete;

        if (const auto it = before.find(place); it != before.end()) {
            context.check(string_member(entry, "connector") == string_member(it->second, "connector"),
                          "inventory", subject, string_member(entry, "connector").value_or("(none)"),
                          "the place's connector was " +
                              string_member(it->second, "connector").value_or("(none)"));
        }
        const Json upgrade = record(now, place, "upgrade");
        const Json upgrade_before = record(before, place, "upgrade");
        const bool upgrade_changed = upgrade != upgrade_before;
        context.check(!upgrade_changed || upgrade.is_object(), "inventory", subject,
                      "no upgrade record", "the record that stood there was dropped");
        if (upgrade_changed && upgrade.is_object()) {
            // This run's claim: by this program, of a chip it reached, and true of the chip.
            const bool upgraded = upgrade.value("upgraded", false);
            context.check(upgrade.value("program", "") == program, "inventory", subject,
                          "upgraded by " + upgrade.value("program", "(none)"),
                          "the run was " + program + "'s");
            // After a failed write of the station an earlier board's record may stand.
            const bool earlier_board = !one_write && done && done->upgrades.count(upgraded) != 0;
            if (!earlier_board && (listed_all || (done && done->upgraded))) {
                context.check(done && done->upgraded == upgraded, "inventory", subject,
                              upgraded ? "upgraded" : "not upgraded",
                              !done || !done->upgraded ? "the run's own record does not list its upgrade"
                              : *done->upgraded       ? "the run's own record says upgraded"
                                                      : "the run's own record says not upgraded");
            }
            // The station's record is its board's log line, judged in that board's stay; a
            // board put back later may be part-way through its next upgrade at the end.
            if (o.program != "station") {
                judge_upgraded(context, "inventory", place, upgraded);
            }
        } else if (one_write && done && done->upgraded) {
            context.check(false, "inventory", subject, "the record that stood there",
                          "the run's own record lists the chip's upgrade");
        }

        const Json test = record(now, place, "test");
        const Json test_before = record(before, place, "test");
        const bool test_changed = test != test_before;
        context.check(!test_changed || test.is_object(), "inventory", subject, "no test record",
                      "the record that stood there was dropped");
        if (test_changed && test.is_object()) {
            const std::string verdict = test.value("verdict", "");
            context.check(test.value("program", "") == program, "inventory", subject,
                          "tested by " + test.value("program", "(none)"),
                          "the run was " + program + "'s");
            if (own) {
                context.check(done && (done->verdict == verdict ||
                                       (!one_write && done->verdicts.count(verdict) != 0)),
                              "inventory", subject,
                              "test " + verdict,
                              !done || !done->verdict ? "the run's own record does not list the chip"
                                                      : "the run's own record says " + *done->verdict);
            } else if (o.program == "board-test") {
                // No result file: the record is the run's only word on the chip; a test that
                // reached its verdict (exit 0 or 2) lists its chips in its summary.
                const int status = o.exit_status.value_or(-1);
                if (status == 0 || status == 2) {
                    context.check(summary_lines(o.stdout_text).count(place) != 0, "inventory",
                                  subject, "test " + verdict, "the run's summary does not list the chip");
                }
                uint64_t phase_seconds = 10;
                for (const std::string& arg : o.args) {
                    if (arg.rfind("--seconds=", 0) == 0) {
                        phase_seconds = std::strtoull(arg.c_str() + 10, nullptr, 10);
                    }
                }
                judge_test_chip(context,
                                Json{{"channel", place.first}, {"chip", place.second}, {"verdict", verdict}},
                                0, context.end_ns() + 1, "inventory", "", 0, phase_seconds);
            }
        } else if (one_write && done && done->verdict) {
            context.check(false, "inventory", subject, "the record that stood there",
                          "the run's own record says " + *done->verdict);
        }
    }
    judge_inventory_metrics(context, now);
}

}  // namespace sim
