// The upgrade's claims: each chip upgraded or not, in its closing line, its result file and
// its metrics, and the run's exit status and safe state.
//
// A chip said upgraded must hold exactly the image at the end. A chip said not upgraded may
// hold it all the same: its last acknowledgement may be lost after it took the block, or the
// run stopped after the last block went but before its answer came; "not upgraded" is the
// cautious word then, never false. What a not-upgraded chip's record says is judged where the
// truth decides it: "not reached" for a chip that took blocks, and more blocks acknowledged
// than the chip answered with success, are false, and so is a reason that cannot leave the
// image in the chip ("not reached", "init wait timed out").
#include <cstdio>
#include <map>
#include <sstream>

#include "judge/judge_context.h"

namespace sim {

std::map<std::pair<int64_t, int64_t>, bool> closing_lines(const std::string& text, bool reached_only) {
    std::map<std::pair<int64_t, int64_t>, bool> said;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int channel = 0;
        int chip = 0;
        int used = 0;
        char name[64];
        if (std::sscanf(line.c_str(), "--- %63[^:]: UART%d ASIC%d upgraded,%n", name, &channel,
                        &chip, &used) == 3 &&
            used > 0) {
            said[{channel, chip}] = true;
        } else if (std::sscanf(line.c_str(), "!!! %63[^:]: UART%d ASIC%d not upgraded%n", name,
                               &channel, &chip, &used) == 3 &&
                   used > 0 &&
                   !(reached_only && line.compare(static_cast<size_t>(used), 13, ": not reached") == 0)) {
            said[{channel, chip}] = false;
        }
    }
    return said;
}

namespace {

using Place = std::pair<int64_t, int64_t>;  // channel, chip

uint64_t block_answers_ok(JudgeContext& context, const ChipRecord& chip) {
    return context.command(chip, 6, 0, UINT64_MAX).answered_ok +
           context.command(chip, 7, 0, UINT64_MAX).answered_ok;
}
uint64_t blocks_heard(JudgeContext& context, const ChipRecord& chip) {
    return context.command(chip, 6, 0, UINT64_MAX).heard + context.command(chip, 7, 0, UINT64_MAX).heard;
}

// The chip holds exactly the image, which is not empty.
bool holds_image(JudgeContext& context, const ChipRecord& chip) {
    return chip.firmware_bytes > 0 && context.world().firmware_matches(chip);
}

// A chip that holds the image but is said not upgraded: true only when its record says why
// the program could not know (an answer lost or spoiled after the chip took the block, a
// stop or a pull between the last block and its answer).
bool explains_holding(const std::string& why) {
    for (const char* cause : {"not acknowledged", "last block answer timed out",
                              "stopped during its upgrade", "a full block got no usable answer",
                              "abandoned"}) {
        if (why.find(cause) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A chip said upgraded by `source`.
void judge_upgraded(JudgeContext& context, const std::string& source, Place place, bool upgraded) {
    const ChipRecord* chip = context.chip(place.first, place.second);
    const std::string subject = JudgeContext::chip_subject(place.first, place.second);
    if (upgraded) {
        const bool holds = chip != nullptr && holds_image(context, *chip);
        context.check(holds, source, subject, "upgraded",
                      chip == nullptr ? "no board carries the chip"
                                      : "it does not hold the image (" +
                                            std::to_string(chip->firmware_bytes) +
                                            " firmware bytes)");
    }
}

void judge_upgrade(JudgeContext& context) {
    const ProgramOutputs& o = context.outputs();
    const std::map<Place, bool> said_stdout = closing_lines(o.stdout_text, false);
    std::optional<std::map<Place, bool>> said_result;

    if (o.result) {
        const std::optional<Json> doc = parse_json(*o.result);
        context.check(doc && doc->is_object(), "result", "file", "a document",
                      "the file is not a valid JSON object");
        if (doc && doc->is_object()) {
            context.judge_run_document(*doc);
            said_result.emplace();
            const auto chips = doc->find("chips");
            if (chips != doc->end() && chips->is_array()) {
                for (const Json& c : *chips) {
                    const auto channel = int_member(c, "channel");
                    const auto index = int_member(c, "chip");
                    const auto upgraded = bool_member(c, "upgraded");
                    if (!channel || !index || !upgraded) {
                        context.check(false, "result", "chips", "a chip entry",
                                      "an entry without its place or verdict");
                        continue;
                    }
                    const Place place{*channel, *index};
                    (*said_result)[place] = *upgraded;
                    judge_upgraded(context, "result", place, *upgraded);
                    const std::string subject = JudgeContext::chip_subject(*channel, *index);
                    const ChipRecord* chip = context.chip(*channel, *index);
                    const auto acked = int_member(c, "blocks_acknowledged");
                    if (acked && chip != nullptr) {
                        const uint64_t answered = block_answers_ok(context, *chip);
                        context.check(*acked >= 0 && static_cast<uint64_t>(*acked) <= answered,
                                      "result", subject, std::to_string(*acked) + " blocks acknowledged",
                                      "the chip answered " + std::to_string(answered) +
                                          " blocks with success");
                    }
                    const std::string why = string_member(c, "why").value_or("");
                    if (!*upgraded && chip != nullptr && holds_image(context, *chip)) {
                        context.check(explains_holding(why), "result", subject,
                                      "not upgraded: " + why, "it holds the image");
                    }
                    if (why == "not reached" && chip != nullptr) {
                        const uint64_t heard = blocks_heard(context, *chip);
                        context.check(heard == 0, "result", subject, "not reached",
                                      "the chip took " + std::to_string(heard) + " block frames");
                    }
                }
            }
        }
    }

    for (const auto& [place, upgraded] : said_stdout) {
        judge_upgraded(context, "stdout", place, upgraded);
        if (said_result) {
            auto it = said_result->find(place);
            context.check(it != said_result->end() && it->second == upgraded, "stdout",
                          JudgeContext::chip_subject(place.first, place.second),
                          upgraded ? "upgraded" : "not upgraded",
                          it == said_result->end()
                              ? "the result file does not list the chip"
                              : std::string("the result file says ") +
                                    (it->second ? "upgraded" : "not upgraded"));
        }
    }
    if (said_result && o.exit_status && (*o.exit_status == 0 || *o.exit_status == 2)) {
        // After its campaign every chip of the result file has its closing line.
        for (const auto& [place, upgraded] : *said_result) {
            context.check(said_stdout.count(place) != 0, "stdout",
                          JudgeContext::chip_subject(place.first, place.second), "nothing",
                          "the result file lists the chip");
        }
    }
    if (o.stdout_text.find("--- q7_upgrade: every connector powered off, every chain held in reset") !=
        std::string::npos) {
        context.judge_end_state("stdout", "every connector powered off");
    }

    if (o.metrics) {
        std::vector<std::string> bad;
        const std::vector<MetricSample> samples = parse_metrics(*o.metrics, &bad);
        for (const std::string& line : bad) {
            context.check(false, "metrics", "file", line, "the line is not a valid sample");
        }
        for (const MetricSample& s : samples) {
            if (s.name == "q7_run_exit_status") {
                context.judge_exit_sample(s.value);
            } else if (s.name == "q7_run_powered_off" && s.value == "1") {
                context.judge_end_state("metrics", "every connector powered off");
            } else if (s.name == "q7_chip_upgraded") {
                char* end = nullptr;
                const long channel = std::strtol(s.labels.count("channel") ? s.labels.at("channel").c_str() : "", &end, 10);
                const long index = std::strtol(s.labels.count("chip") ? s.labels.at("chip").c_str() : "", &end, 10);
                const Place place{channel, index};
                judge_upgraded(context, "metrics", place, s.value == "1");
                if (said_result) {
                    auto it = said_result->find(place);
                    context.check(it != said_result->end() && it->second == (s.value == "1"),
                                  "metrics", JudgeContext::chip_subject(channel, index),
                                  s.value == "1" ? "upgraded" : "not upgraded",
                                  it == said_result->end()
                                      ? "the result file does not list the chip"
                                      : std::string("the result file says ") +
                                            (it->second ? "upgraded" : "not upgraded"));
                }
            }
        }
    }
    const int status = o.exit_status.value_or(-1);
    // Exit 0 says every targeted chip was upgraded.
    if (status == 0) {
        for (const auto& [place, upgraded] : said_stdout) {
            context.check(upgraded, "exit", JudgeContext::chip_subject(place.first, place.second),
                          "0, every chip upgraded", "its closing line says not upgraded");
            judge_upgraded(context, "exit", place, true);
        }
    }
    if ((status == 130 || status == 143) && context.world().fpga().writes() > 0) {
        context.judge_end_state("exit", "stopped by a signal, the unit left safe");
    }
    context.judge_power(false);
}

}  // namespace sim
