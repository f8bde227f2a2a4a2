// Judging the unit's inventory as the run left it: each place record the run wrote (one that
// differs from what stood before) is a claim of this run, checked against the simulated truth
// and against the run's own result or log; the inventory's metrics file must say what the
// inventory says, each series once; every sample of the program's own metrics file carries the
// program's label.
#include <map>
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

// The test verdict the run's own record gives each place: the board test's result file, or the
// station's last log line that lists the place.
std::map<Place, std::string> own_test_verdicts(const ProgramOutputs& o) {
    std::map<Place, std::string> said;
    auto take = [&](const Json& chips, bool station) {
        if (!chips.is_array()) {
            return;
        }
        for (const Json& c : chips) {
            const auto channel = int_member(c, "channel");
            const auto chip = int_member(c, "chip");
            if (!channel || !chip) {
                continue;
            }
            const Json* test = &c;
            if (station) {
                const auto t = c.find("test");
                if (t == c.end() || !t->is_object()) {
                    said[{*channel, *chip}] = "not run";
                    continue;
                }
                test = &*t;
            }
            said[{*channel, *chip}] = string_member(*test, "verdict").value_or("not run");
        }
    };
    if (o.program == "board-test" && o.result) {
        if (const auto doc = parse_json(*o.result); doc && doc->is_object() && doc->contains("chips")) {
            take(doc->at("chips"), false);
        }
    }
    if (o.program == "station" && o.log) {
        std::istringstream in(*o.log);
        std::string line;
        while (std::getline(in, line)) {
            if (const auto doc = parse_json(line); doc && doc->is_object() && doc->contains("chips")) {
                take(doc->at("chips"), true);
            }
        }
    }
    return said;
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

void judge_inventory_metrics(JudgeContext& context, const std::map<Place, Json>& places) {
    const ProgramOutputs& o = context.outputs();
    if (!o.inventory_metrics) {
        return;
    }
    std::vector<std::string> bad;
    std::set<std::string> seen;
    for (const MetricSample& s : parse_metrics(*o.inventory_metrics, &bad)) {
        std::string series = s.name;
        for (const auto& [k, v] : s.labels) {
            series += "," + k + "=" + v;
        }
        context.check(seen.insert(series).second, "inventory metrics", series, "a series",
                      "the file gives it twice");
        const auto label = [&](const char* k) {
            const auto it = s.labels.find(k);
            return it == s.labels.end() ? std::string() : it->second;
        };
        const Place place{std::atoll(label("channel").c_str()), std::atoll(label("chip").c_str())};
        const std::string subject = JudgeContext::chip_subject(place.first, place.second);
        if (s.name == "q7_place_upgraded") {
            const Json u = record(places, place, "upgrade");
            const bool upgraded = u.is_object() && u.value("upgraded", false);
            context.check(u.is_object() && (s.value == "1") == upgraded, "inventory metrics",
                          subject, s.value == "1" ? "upgraded" : "not upgraded",
                          !u.is_object() ? "the inventory has no upgrade of the place"
                                         : upgraded ? "the inventory says upgraded"
                                                    : "the inventory says not upgraded");
        } else if (s.name == "q7_place_test_verdict" && s.value == "1") {
            const Json t = record(places, place, "test");
            const std::string verdict = t.is_object() ? t.value("verdict", "") : "";
            context.check(verdict == label("verdict"), "inventory metrics", subject,
                          "test " + label("verdict"),
                          verdict.empty() ? "the inventory has no test of the place"
                                          : "the inventory says " + verdict);
        }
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
    const std::map<Place, Json> before =
        o.inventory_before ? places_of(parse_json(*o.inventory_before)) : std::map<Place, Json>{};
    const std::string program = program_name(o.program);
    const std::map<Place, std::string> own_tests = own_test_verdicts(o);
    for (const auto& [place, entry] : now) {
        const std::string subject = JudgeContext::chip_subject(place.first, place.second);
        const Json upgrade = record(now, place, "upgrade");
        if (upgrade != record(before, place, "upgrade") && upgrade.is_object()) {
            // This run's claim: by this program, and true of the chip.
            context.check(upgrade.value("program", "") == program, "inventory", subject,
                          "upgraded by " + upgrade.value("program", "(none)"),
                          "the run was " + program + "'s");
            context.check(context.chip(place.first, place.second) != nullptr, "inventory",
                          subject, "an upgrade", "no board carries the chip");
            judge_upgraded(context, "inventory", place, upgrade.value("upgraded", false));
        }
        const Json test = record(now, place, "test");
        if (test != record(before, place, "test") && test.is_object()) {
            const std::string verdict = test.value("verdict", "");
            const auto it = own_tests.find(place);
            context.check(it != own_tests.end() && it->second == verdict, "inventory", subject,
                          "test " + verdict,
                          it == own_tests.end() ? "the run's own record does not list the chip"
                                                : "the run's own record says " + it->second);
        }
    }
    judge_inventory_metrics(context, now);
}

}  // namespace sim
