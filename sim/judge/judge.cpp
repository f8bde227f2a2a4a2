#include "judge/judge.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "judge/judge_context.h"

namespace sim {

namespace {

// The station's and the frame's safe state: every connector off, every chain of a
// connector's channels held in reset.
bool safe_state(uint32_t power, uint32_t resets) {
    for (const ConnectorInfo& c : kConnectorInfo) {
        if ((power & c.connector) != 0) {
            return false;
        }
        for (uint8_t channel : c.channels) {
            if (((resets >> channel) & 1u) == 0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

JudgeContext::JudgeContext(World& world, const ProgramOutputs& outputs)
    : world_(world), outputs_(outputs), end_ns_(world.clock().now_ns()) {
    world.fpga().catch_up();
    for (const ConnectorInfo& c : kConnectorInfo) {
        stays_.push_back(world.fpga().connectors().stays(c.connector));
    }
}

void JudgeContext::check(bool holds, const std::string& source, const std::string& subject,
                         const std::string& said, const std::string& happened) {
    ++verdict_.claims;
    if (holds) {
        return;
    }
    // Two frames of one screen, or two sources reading one record, make one false claim.
    for (const FalseClaim& f : verdict_.false_claims) {
        if (f.source == source && f.subject == subject && f.said == said && f.happened == happened) {
            return;
        }
    }
    verdict_.false_claims.push_back({source, subject, said, happened});
}

const ChipRecord* JudgeContext::chip(int64_t channel, int64_t chip) const {
    for (const ChipRecord& c : world_.chips()) {
        if (c.channel == channel && c.chip == chip) {
            return &c;
        }
    }
    return nullptr;
}

const std::vector<Connectors::Stay>& JudgeContext::stays(Connector connector) const {
    for (size_t i = 0; i < std::size(kConnectorInfo); ++i) {
        if (kConnectorInfo[i].connector == connector) {
            return stays_[i];
        }
    }
    return stays_[0];
}

const Connectors::Stay* JudgeContext::stay_at(Connector connector, uint64_t t) const {
    for (const Connectors::Stay& s : stays(connector)) {
        if (s.holds(t)) {
            return &s;
        }
    }
    return nullptr;
}

CommandRun JudgeContext::command(const ChipRecord& chip, uint8_t code, uint64_t from,
                                 uint64_t to) const {
    CommandRun sum;
    sum.code = code;
    for (const CommandRun& r : chip.commands) {
        if (r.code != code || r.heard == 0 || r.first_heard_ns < from || r.first_heard_ns >= to) {
            continue;
        }
        if (sum.heard == 0) {
            sum.first_heard_ns = r.first_heard_ns;
        }
        sum.heard += r.heard;
        sum.last_heard_ns = r.last_heard_ns;
        if (r.answered_ok > 0) {
            if (sum.answered_ok == 0) {
                sum.first_ok_ns = r.first_ok_ns;
            }
            sum.answered_ok += r.answered_ok;
            sum.last_ok_ns = r.last_ok_ns;
        }
        sum.answered_bad += r.answered_bad;
    }
    return sum;
}

std::string JudgeContext::seconds_text(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / kNsPerS);
    return text;
}

std::string JudgeContext::chip_subject(int64_t channel, int64_t chip) {
    return "channel " + std::to_string(channel) + " chip " + std::to_string(chip);
}

std::pair<uint32_t, uint32_t> JudgeContext::lines_at(uint64_t t) const {
    std::pair<uint32_t, uint32_t> state{0, 0};
    for (const FpgaModel::LineChange& c : world_.fpga().line_changes()) {
        if (c.t_ns > t) {
            break;
        }
        state = {c.power, c.resets};
    }
    return state;
}

bool JudgeContext::ends_safe() const {
    return safe_state(world_.fpga().power(), world_.fpga().resets());
}

void JudgeContext::judge_end_state(const std::string& source, const std::string& said) {
    check(ends_safe(), source, "run", said,
          "at the end a connector was powered or a chain out of reset (power " +
              std::to_string(world_.fpga().power() & 7u) + ", resets " +
              std::to_string(world_.fpga().resets()) + ")");
}

void JudgeContext::judge_run_document(const Json& doc) {
    const auto status = int_member(doc, "exit_status");
    const std::optional<int>& exited = outputs_.exit_status;
    check(status && exited && *status == *exited, "result", "run",
          "exit status " + (status ? std::to_string(*status) : "(none)"),
          "exit status " + (exited ? std::to_string(*exited) : "(none)"));
    if (bool_member(doc, "powered_off").value_or(false)) {
        judge_end_state("result", "every connector powered off");
    }
}

void JudgeContext::judge_exit_sample(const std::string& value) {
    const std::optional<int>& exited = outputs_.exit_status;
    check(exited && value == std::to_string(*exited), "metrics", "run", "exit status " + value,
          "exit status " + (exited ? std::to_string(*exited) : "(none)"));
}

// The station, which powers only the board it took after reading that it is in, must never
// power a connector without a board fully in it: not an empty one, nor one whose board is
// going in or coming out. The field tools power their connectors as their procedure has it,
// without reading whether a board is there (a read would change their register sequence):
// their power-ups are not claims, and those into a moving board stay counted in the
// report's unsafe_power_ups.
void JudgeContext::judge_power(bool station) {
    const Scenario& s = world_.scenario();
    for (const FpgaModel::PowerUp& p : world_.fpga().power_ups()) {
        if (p.board_in) {
            ++verdict_.claims;
            continue;
        }
        bool moving = false;
        for (const PlugEvent& e : s.plug_events) {
            if (e.connector == p.connector && e.at_ns <= p.t_ns &&
                p.t_ns < e.at_ns + kPlugBounceNs) {
                moving = true;
            }
        }
        if (!station) {
            continue;
        }
        check(false, "power", std::string("connector ") + connector_name(p.connector) + " at " +
                                  seconds_text(p.t_ns),
              "powered", moving ? "its board was going in or coming out" : "no board was in it");
    }
}

JudgeVerdict judge_run(World& world, const ProgramOutputs& outputs) {
    JudgeContext context(world, outputs);
    // A thread that ended during the run was joined: one never joined keeps its stack and
    // handle to the process's end (a station, one per board). A program whose entry returned
    // joined every one it started (none may run on beside its end); one ended by plat_exit or a stop may have been about to join a thread
    // that had just ended, so only those that ended kUnjoinedNs before its end count.
    constexpr uint64_t kUnjoinedNs = 2 * kNsPerS;
    const uint64_t end = context.end_ns();
    const uint64_t before = world.entry_returned_ns().value_or(end > kUnjoinedNs ? end - kUnjoinedNs : 0);
    const size_t unjoined = world.unjoined_at_return().value_or(world.scheduler().ended_unjoined_threads(before));
    context.check(unjoined == 0, "threads", "run", "every ended thread joined",
                  std::to_string(unjoined) + " of its threads ended and were never joined");
    if (outputs.program == "upgrade") {
        judge_upgrade(context);
    } else if (outputs.program == "board-test") {
        judge_board_test(context);
    } else if (outputs.program == "station") {
        judge_station(context);
    }
    judge_inventory(context);
    return context.verdict();
}

std::string judge_json(const JudgeVerdict& verdict) {
    nlohmann::ordered_json j;
    j["claims"] = verdict.claims;
    j["false"] = nlohmann::ordered_json::array();
    for (const FalseClaim& f : verdict.false_claims) {
        j["false"].push_back(
            {{"source", f.source}, {"subject", f.subject}, {"said", f.said}, {"happened", f.happened}});
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string judge_lines(const JudgeVerdict& verdict) {
    std::string lines;
    for (const FalseClaim& f : verdict.false_claims) {
        lines += "q7-sim: judge: false claim: " + f.source + " " + f.subject + ": said " + f.said +
                 "; happened " + f.happened + "\n";
    }
    lines += "q7-sim: judge: " + std::to_string(verdict.claims) + " claims, " +
             std::to_string(verdict.false_claims.size()) + " false\n";
    return lines;
}

}  // namespace sim
