// The board test's claims: each chip's steps and verdict, the board's verdict, in the summary,
// the result file and the metrics.
//
// A step said acknowledged must have been answered with success by that chip; a chip blamed
// for a step must have received it and left a frame of it unanswered (or answered it with a
// failure) while its board stayed in. A step cut short by a pull, or one the chip never
// received, blames nobody: the sound word is "not run". A chip or board said to have passed
// answered every step and query, and its board was the same board, fully in, from the chip's
// first command of the window to the window's end.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "judge/judge_context.h"

namespace sim {

namespace {

struct Step {
    const char* key;      // in step_verdicts
    const char* summary;  // in the summary's line
    uint8_t code;
};
constexpr std::array<Step, 4> kSteps = {{
    {"init", "init", 0},
    {"nonce_diff", "nonce diff", 1},
    {"nonce_interval", "nonce interval", 5},
    {"seed", "seed", 2},
}};

struct Query {
    uint8_t code;
    const char* what;
};
constexpr std::array<Query, 3> kQueries = {{
    {9, "a board temperature"},
    {10, "a chip temperature"},
    {4, "a nonce"},
}};

using Place = std::pair<int64_t, int64_t>;

}  // namespace

bool test_phase_over(JudgeContext& context, const ChipRecord& chip, uint64_t from,
                     uint64_t read_to, uint64_t out_ns, uint64_t phase_seconds) {
    uint64_t first_query = UINT64_MAX;
    for (const Query& q : kQueries) {
        const CommandRun r = context.command(chip, q.code, from, read_to);
        if (r.heard > 0) {
            first_query = std::min(first_query, r.first_heard_ns);
        }
    }
    return phase_seconds > 0 && first_query != UINT64_MAX &&
           out_ns + kNsPerS >= first_query + phase_seconds * kNsPerS;
}

bool judge_test_chip(JudgeContext& context, const Json& entry, uint64_t from, uint64_t to,
                     const std::string& source, const std::string& of, uint64_t slack,
                     uint64_t phase_seconds) {
    const uint64_t read_to = to + slack;
    const auto channel = int_member(entry, "channel");
    const auto index = int_member(entry, "chip");
    const std::string verdict = string_member(entry, "verdict").value_or("");
    if (!channel || !index) {
        context.check(false, source, "chips", "a chip entry", "an entry without its place");
        return false;
    }
    const std::string subject = JudgeContext::chip_subject(*channel, *index) + of;
    const ChipRecord* chip = context.chip(*channel, *index);
    if (chip == nullptr) {
        context.check(verdict != "passed", source, subject, "passed", "no board carries the chip");
        return false;
    }
    // The board's stay: the one in at the chip's first command of the window.
    uint64_t first = UINT64_MAX;
    for (const CommandRun& r : chip->commands) {
        if (r.heard > 0 && r.first_heard_ns >= from && r.first_heard_ns < read_to) {
            first = std::min(first, r.first_heard_ns);
        }
    }
    const Connectors::Stay* stay = first == UINT64_MAX ? nullptr : context.stay_at(chip->connector, first);
    // The board left before the window's end (`to` is the window's end, or a bound before it).
    const bool phase_over =
        stay != nullptr && test_phase_over(context, *chip, from, read_to, stay->out_ns, phase_seconds);
    // With a fixed identification word no program can see the pull: the chips' answers alone
    // are judged.
    // A channel whose transmit FIFO never drains reaches none of its chips, and nothing the
    // control unit reads can tell that from chips that never answer: their failure is true.
    bool stuck = false;
    for (const Fault& f : context.world().scenario().faults) {
        stuck = stuck || (f.kind == Fault::Kind::kTxStuck && f.channel == chip->channel);
    }
    const bool cut = !stuck && (stay == nullptr ||
                                (context.word_tells() && stay->out_ns < to && !phase_over));
    const std::string cut_text =
        stay == nullptr ? "the chip heard nothing in the run"
                        : "its board was pulled at " + JudgeContext::seconds_text(stay->out_ns);

    bool truly_passed = !cut;
    std::string first_missing = cut ? cut_text : "";
    const Json* steps = nullptr;
    if (entry.is_object()) {
        auto it = entry.find("step_verdicts");
        if (it != entry.end() && it->is_object()) {
            steps = &*it;
        }
    }
    bool evident = false;  // a step failed before any pull
    for (const Step& step : kSteps) {
        const CommandRun truth = context.command(*chip, step.code, from, read_to);
        if (truth.answered_ok == 0 && first_missing.empty()) {
            first_missing = std::string("it never acknowledged ") + step.summary;
        }
        truly_passed = truly_passed && truth.answered_ok > 0;
        const std::string said = steps != nullptr ? string_member(*steps, step.key).value_or("") : "";
        const std::string step_subject =
            JudgeContext::chip_subject(*channel, *index) + " " + step.summary + of;
        if (said == "acknowledged") {
            context.check(truth.answered_ok > 0, source, step_subject, "acknowledged",
                          truth.heard == 0 ? "it never received the command"
                                           : "it never answered it with success");
        } else if (said == "failed") {
            const bool unanswered = truth.heard > truth.answered_ok || truth.answered_bad > 0;
            // With a fixed word a command sent while the board was out looks to the program
            // like one a chip left unanswered (and the window may hold the flash's answers of
            // the same code): a blame is not judged.
            const bool unseen = !context.word_tells();
            // A pull cuts at most the last frame: one more left unanswered, or a failure
            // answered, before it is a failure the board showed while it was in.
            // So is a frame left unanswered a second or more before the pull.
            const bool before_pull =
                truth.heard >= truth.answered_ok + 2 || truth.answered_bad > 0 ||
                (stay != nullptr && truth.heard > truth.answered_ok &&
                 truth.last_heard_ns + kNsPerS <= stay->out_ns);
            evident = evident || before_pull;
            context.check(stuck || unseen || (truth.heard > 0 && unanswered && (!cut || before_pull)),
                          source,
                          step_subject, "failed",
                          truth.heard == 0 ? "it never received the command"
                          : !unanswered    ? "it answered every one with success"
                                           : cut_text);
        }
    }
    for (const Query& q : kQueries) {
        const CommandRun truth = context.command(*chip, q.code, from, read_to);
        if (truth.answered_ok == 0 && first_missing.empty()) {
            first_missing = std::string("it never answered ") + q.what;
        }
        truly_passed = truly_passed && truth.answered_ok > 0;
    }
    if (verdict == "passed") {
        context.check(truly_passed, source, subject, "verdict passed", first_missing);
    } else if (verdict == "failed") {
        // With a fixed word a test run while the board was out fails as one of chips that
        // never answer: not judged but for a chip that truly passed.
        context.check(!truly_passed && (!cut || evident || !context.word_tells()), source,
                      subject, "verdict failed",
                      truly_passed ? "it answered every step and query" : cut_text);
    }
    return truly_passed;
}

namespace {

const char* summary_word(const std::string& step_verdict) {
    if (step_verdict == "acknowledged") {
        return "ok";
    }
    if (step_verdict == "failed") {
        return "failed";
    }
    return "not run";
}

}  // namespace

std::map<Place, std::array<std::string, 4>> summary_lines(const std::string& text) {
    std::map<Place, std::array<std::string, 4>> said;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int channel = 0;
        int chip = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "--- q7_board_test: UART%d ASIC%d board temperature%n",
                        &channel, &chip, &used) != 2 ||
            used == 0) {
            continue;
        }
        std::array<std::string, 4> words;
        for (size_t i = 0; i < kSteps.size(); ++i) {
            const std::string key = std::string(", ") + kSteps[i].summary + " ";
            const size_t at = line.find(key);
            if (at == std::string::npos) {
                continue;
            }
            const size_t start = at + key.size();
            const size_t end = line.find(',', start);
            words[i] = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        said[{channel, chip}] = words;
    }
    return said;
}

void judge_board_test(JudgeContext& context) {
    const ProgramOutputs& o = context.outputs();
    const uint64_t to = context.end_ns() + 1;
    std::optional<bool> result_passed;
    std::map<Place, std::string> result_verdicts;
    std::map<Place, std::array<std::string, 4>> result_steps;

    if (o.result) {
        const std::optional<Json> doc = parse_json(*o.result);
        context.check(doc && doc->is_object(), "result", "file", "a document",
                      "the file is not a valid JSON object");
        if (doc && doc->is_object()) {
            context.judge_run_document(*doc);
            bool all_passed = true;
            size_t count = 0;
            const auto chips = doc->find("chips");
            if (chips != doc->end() && chips->is_array()) {
                for (const Json& c : *chips) {
                    all_passed = judge_test_chip(context, c, 0, to, "result", "", 0,
                                                 static_cast<uint64_t>(std::max<int64_t>(
                                                     0, int_member(*doc, "seconds").value_or(0)))) &&
                                 all_passed;
                    ++count;
                    const auto channel = int_member(c, "channel");
                    const auto index = int_member(c, "chip");
                    if (channel && index) {
                        const Place place{*channel, *index};
                        result_verdicts[place] = string_member(c, "verdict").value_or("");
                        auto it = c.find("step_verdicts");
                        for (size_t i = 0; i < kSteps.size(); ++i) {
                            result_steps[place][i] =
                                it != c.end() && it->is_object()
                                    ? summary_word(string_member(*it, kSteps[i].key).value_or(""))
                                    : "";
                        }
                    }
                }
            }
            result_passed = bool_member(*doc, "passed");
            if (result_passed.value_or(false)) {
                context.check(all_passed && count == 4, "result", "board", "passed",
                              count != 4 ? std::to_string(count) + " chips were listed"
                                         : "a chip did not pass");
            }
        }
    }

    for (const auto& [place, words] : summary_lines(o.stdout_text)) {
        auto it = result_steps.find(place);
        if (!o.result) {
            break;
        }
        context.check(it != result_steps.end() && it->second == words, "stdout",
                      JudgeContext::chip_subject(place.first, place.second),
                      "steps " + words[0] + ", " + words[1] + ", " + words[2] + ", " + words[3],
                      it == result_steps.end() ? "the result file does not list the chip"
                                               : "the result file says " + it->second[0] + ", " +
                                                     it->second[1] + ", " + it->second[2] + ", " +
                                                     it->second[3]);
    }
    const bool said_passed = o.stdout_text.find("--- q7_board_test: board test passed") != std::string::npos;
    if (result_passed) {
        const bool said_failed = o.stdout_text.find("!!! q7_board_test: board test failed") != std::string::npos;
        if (said_passed || said_failed) {
            context.check(said_passed == *result_passed, "stdout", "board",
                          said_passed ? "passed" : "failed",
                          std::string("the result file says ") + (*result_passed ? "passed" : "failed"));
        }
    }
    if (o.stdout_text.find("--- q7_board_test: every connector powered off, every chain held in reset") !=
        std::string::npos) {
        context.judge_end_state("stdout", "every connector powered off");
    }

    if (o.metrics) {
        std::vector<std::string> bad;
        for (const MetricSample& s : parse_metrics(*o.metrics, &bad)) {
            if (s.name == "q7_run_exit_status") {
                context.judge_exit_sample(s.value);
            } else if (s.name == "q7_run_powered_off" && s.value == "1") {
                context.judge_end_state("metrics", "every connector powered off");
            } else if (s.name == "q7_board_passed" && result_passed) {
                context.check((s.value == "1") == *result_passed, "metrics", "board",
                              s.value == "1" ? "passed" : "failed",
                              std::string("the result file says ") + (*result_passed ? "passed" : "failed"));
            } else if (s.name == "q7_board_chip_passed") {
                const long channel = std::strtol(s.labels.count("channel") ? s.labels.at("channel").c_str() : "", nullptr, 10);
                const long index = std::strtol(s.labels.count("chip") ? s.labels.at("chip").c_str() : "", nullptr, 10);
                auto it = result_verdicts.find({channel, index});
                if (it != result_verdicts.end()) {
                    context.check((s.value == "1") == (it->second == "passed"), "metrics",
                                  JudgeContext::chip_subject(channel, index),
                                  s.value == "1" ? "passed" : "not passed",
                                  "the result file says " + it->second);
                }
            }
        }
        for (const std::string& line : bad) {
            context.check(false, "metrics", "file", line, "the line is not a valid sample");
        }
    }
    const int status = o.exit_status.value_or(-1);
    if ((status == 130 || status == 143) && context.world().fpga().writes() > 0) {
        context.judge_end_state("exit", "stopped by a signal, the unit left safe");
    }
    // Exit 0 says the board passed: each chip of the summary truly did.
    const auto summary = summary_lines(o.stdout_text);
    // Exit 0 after a test (not --help) and the green LED say the board passed: each chip of
    // the summary truly did. The LEDs are never both lit.
    const Devices& devices = context.world().devices();
    const bool green = devices.green_led() == '1';
    const bool red = devices.red_led() == '1';
    context.check(!(green && red), "leds", "board", "both lit", "a board has one verdict");
    // The temperature phase's length as the command line asked it (10 s unless --seconds).
    uint64_t phase_seconds = 10;
    for (const std::string& arg : o.args) {
        if (arg.rfind("--seconds=", 0) == 0) {
            phase_seconds = std::strtoull(arg.c_str() + 10, nullptr, 10);
        }
    }
    for (const auto& [source, says] : {std::pair<const char*, bool>{"exit", status == 0},
                                       std::pair<const char*, bool>{"leds", green}}) {
        if (!says || summary.empty()) {
            continue;
        }
        context.check(summary.size() == 4, source, "board", "the board passed",
                      std::to_string(summary.size()) + " chips were tested");
        // The board's word is read throughout right before the verdict: a board said to have
        // passed was still in at the program's end, but for the time its last writes take.
        const ChipRecord* first = context.chip(summary.begin()->first.first, summary.begin()->first.second);
        if (first != nullptr && context.word_tells()) {
            const uint64_t slack = context.world().scenario().realtime ? kNsPerS / 2 : 10 * kNsPerMs;
            const uint64_t verdict_ns = context.end_ns() > slack ? context.end_ns() - slack : 0;
            const Connectors::Stay* stay = context.stay_at(first->connector, verdict_ns);
            context.check(stay != nullptr, source, "board", "the board passed",
                          "its board was not in at " + JudgeContext::seconds_text(verdict_ns));
        }
        for (const auto& [place, words] : summary) {
            Json entry = {{"channel", place.first}, {"chip", place.second}, {"verdict", "passed"}};
            judge_test_chip(context, entry, 0, to, source, "", 0, phase_seconds);
        }
    }
    context.judge_power(false);
}

}  // namespace sim
