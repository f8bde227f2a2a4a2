// The station's claims: one log line per board, the metrics of its last board or of its end,
// the verdict screens and LEDs of the front panel, the power it switched and its end state.
//
// The log's times are whole UTC seconds: a line's window is [started, ended), and a board
// counts as pulled during it only when its removal began before `ended`, so that the
// rounding never makes a claim false. A verdict screen or LED stands for the board of the
// last line of its connector; it must go within kLeaveNs of that board's removal (the station
// sees a board gone after a steady second), and never stand while another board is in.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "judge/judge_context.h"

namespace sim {

namespace {

constexpr uint64_t kLeaveNs = 1500 * kNsPerMs;

struct BoardLine {
    Connector connector;
    uint64_t started_ns;
    uint64_t ended_ns;
    bool passed;
    const Connectors::Stay* stay;  // the board's stay at its start, or null
    bool removed = false;
    std::vector<std::pair<int64_t, int64_t>> blamed;  // chips whose flash or test failed, in order
    bool hidden = false;  // its work ended as another board hid its word
    std::map<std::pair<int64_t, int64_t>, bool> chips_passed;
};

std::string board_subject(const std::string& connector, uint64_t t) {
    return "board " + connector + " at " + JudgeContext::seconds_text(t);
}

bool hidden_between(JudgeContext& context, Connector connector, uint64_t from, uint64_t to);

// The last time, from `from` to before `to`, that the connector's power went off; 0 when it
// did not.
uint64_t last_power_off(JudgeContext& context, Connector connector, uint64_t from, uint64_t to) {
    uint64_t off = 0;
    bool on = false;
    for (const FpgaModel::LineChange& change : context.world().fpga().line_changes()) {
        if (change.t_ns >= to) {
            break;
        }
        const bool now_on = (change.power & connector) != 0;
        if (on && !now_on && change.t_ns >= from) {
            off = change.t_ns;
        }
        on = now_on;
    }
    return off;
}

// One line of the log; `next_started_ns` is when the next line's board was taken (its
// second), or kNeverNs.
void judge_line(JudgeContext& context, const Json& line, uint64_t next_started_ns,
                std::vector<BoardLine>* boards) {
    const auto connector_name = string_member(line, "connector").value_or("");
    const auto connector = connector_of(connector_name);
    const auto started = virtual_ns_of_utc(string_member(line, "started").value_or(""));
    const auto ended = virtual_ns_of_utc(string_member(line, "ended").value_or(""));
    const auto passed = bool_member(line, "passed");
    const auto removed = bool_member(line, "removed");
    if (!connector || !started || !ended || !passed || !removed || *ended < *started) {
        context.check(false, "log", "line", "a board's line",
                      "the line lacks its connector, times or verdict");
        return;
    }
    const std::string subject = board_subject(connector_name, *started);
    // The board the work powered, when it did: a board pulled and another put in within
    // the start's second leaves two stays in it. The last line's board on this connector,
    // powered in that second too, is not this one (unless retested: then it is found below).
    // With a fixed word the station cannot tell one board from the next: the one in at the
    // start is the one it took.
    const Connectors::Stay* last = nullptr;
    for (const BoardLine& b : *boards) {
        last = b.connector == *connector ? b.stay : last;
    }
    const Connectors::Stay* stay = nullptr;
    for (const FpgaModel::PowerUp& p : context.world().fpga().power_ups()) {
        const Connectors::Stay* powered = context.stay_at(*connector, p.t_ns);
        if (stay == nullptr && context.word_tells() && p.connector == *connector && p.t_ns >= *started &&
            p.t_ns < *ended + kNsPerS && powered != last) {
            stay = powered;
        }
    }
    if (stay == nullptr) {
        stay = context.stay_at(*connector, *started);
    }
    // The stay of the board the station took: in at the start, or at the first moment of
    // the line's window when the start's second began before the board settled.
    // Or a board whose removal had just begun: its contacts still bounce its word, which the
    // station may take for a board still in.
    if (stay == nullptr) {
        for (const Connectors::Stay& s : context.stays(*connector)) {
            if (s.out_ns < *started && *started < s.out_ns + kPlugBounceNs) {
                stay = &s;
            }
        }
    }
    if (stay == nullptr) {
        for (const Connectors::Stay& s : context.stays(*connector)) {
            if (s.in_ns >= *started && s.in_ns < *started + kNsPerS) {
                stay = &s;
                break;
            }
        }
    }
    boards->push_back({*connector, *started, *ended, *passed, stay, *removed, {},
                       string_member(line, "why").value_or("") == "another board went in", {}});
    BoardLine& board = boards->back();
    // With a fixed word the station cannot tell which connector holds a board, or whether one
    // does.
    context.check(stay != nullptr || !context.word_tells(), "log", subject, "a board was in",
                  "no board was in the connector");
    if (stay == nullptr) {
        // Nothing of the line is judged against a board, but the other outputs must agree
        // with what it says.
        const auto chips = line.find("chips");
        if (chips != line.end() && chips->is_array()) {
            for (const Json& c : *chips) {
                const auto channel = int_member(c, "channel");
                const auto index = int_member(c, "chip");
                const auto chip_passed = bool_member(c, "passed");
                if (channel && index && chip_passed) {
                    board.chips_passed[{*channel, *index}] = *chip_passed;
                }
            }
        }
        return;
    }
    const auto phase_seconds = static_cast<uint64_t>(std::max<int64_t>(0, int_member(line, "seconds").value_or(0)));
    // A pull once the test's phase had run its length is no pull during the test.
    bool phase_over = false;
    for (const ChipRecord& chip : context.world().chips()) {
        phase_over = phase_over ||
                     (chip.connector == *connector &&
                      test_phase_over(context, chip, *started, *ended + kNsPerS, stay->out_ns,
                                      phase_seconds));
    }
    // A work that ended by itself powers its connector off, then reads the board's word
    // throughout, then decides: a pull begun before the verdict's second, or before that
    // power-off (any before the next board was taken), came during the work. A stop's line
    // is written at once: there a pull once the test's phase had run is not judged.
    const bool interrupted = bool_member(line, "interrupted").value_or(false);
    const uint64_t off_ns =
        last_power_off(context, *connector, *started, std::min(*ended + kNsPerS, next_started_ns));
    // The watcher sees a pull within a quarter of a second: a stop sooner after it cannot.
    constexpr uint64_t kWatcherSeesNs = 250 * kNsPerMs;
    const auto& stop = context.world().scenario().stop_signal;
    const bool seen_before_stop = !stop || stay->out_ns + kWatcherSeesNs <= stop->at_ns;
    const bool pulled = interrupted
                            ? stay->out_ns < *ended && !phase_over && seen_before_stop
                            : stay->out_ns < std::max(*ended, off_ns);
    const bool stayed = stay->out_ns > *ended + kNsPerS;
    if (!context.word_tells()) {
        // The station cannot tell a removal: neither word is judged.
    } else if (*removed) {
        // A board going into an earlier connector makes the word bounce as a pull does: a line
        // written before that word could settle may take it for a pull.
        bool unsettled = false;
        for (const ConnectorInfo& c : kConnectorInfo) {
            if (c.connector == *connector) {
                break;
            }
            for (const Connectors::Stay& s : context.stays(c.connector)) {
                const uint64_t began = s.in_ns >= kPlugBounceNs ? s.in_ns - kPlugBounceNs : 0;
                unsettled = unsettled || (began + kNsPerS + kPlugBounceNs > *ended &&
                                          began < *ended + kNsPerS);
            }
        }
        context.check(!stayed || unsettled, "log", subject, "removed", "the board stayed in");
    } else if (!(board.hidden &&
                 hidden_between(context, *connector, *started, stay->out_ns + kPlugBounceNs))) {
        // A board hidden by another before it was pulled, or while it was coming out, cannot
        // be seen to go: not judged.
        context.check(!pulled, "log", subject, "not removed",
                      "the board was pulled at " + JudgeContext::seconds_text(stay->out_ns));
    }
    bool all_passed = true;  // each chip's test judges the pull
    size_t count = 0;
    const bool upgrading = bool_member(line, "upgrade").value_or(false);
    const auto chips = line.find("chips");
    if (chips != line.end() && chips->is_array()) {
        for (const Json& c : *chips) {
            ++count;
            const auto channel = int_member(c, "channel");
            const auto index = int_member(c, "chip");
            const auto chip_passed = bool_member(c, "passed");
            const ChipRecord* chip = channel && index ? context.chip(*channel, *index) : nullptr;
            if (!channel || !index || !chip_passed || chip == nullptr) {
                context.check(false, "log", subject, "a chip entry", "an entry without a chip's place or verdict");
                all_passed = false;
                continue;
            }
            const std::string chip_subject =
                JudgeContext::chip_subject(*channel, *index) + " of " + subject;
            board.chips_passed[{*channel, *index}] = *chip_passed;
            bool holds = true;
            auto up = c.find("upgrade");
            if (up != c.end() && up->is_object() && bool_member(*up, "upgraded").value_or(false)) {
                holds = chip->held_image_at(*ended + kNsPerS);
                context.check(holds, "log", chip_subject, "upgraded", "it does not hold the image");
            } else if (upgrading) {
                holds = false;
            }
            bool tested = false;
            auto test = c.find("test");
            if (test != c.end() && test->is_object()) {
                tested = judge_test_chip(context, *test, *started, *ended, "log", " of " + subject,
                                         kNsPerS, phase_seconds);
            }
            const bool flash_failed = up != c.end() && up->is_object() &&
                                      !bool_member(*up, "upgraded").value_or(false);
            const bool test_failed = test != c.end() && test->is_object() &&
                                     string_member(*test, "verdict").value_or("") == "failed";
            if (flash_failed || test_failed) {
                board.blamed.emplace_back(*channel, *index);
            }
            if (*chip_passed) {
                context.check(tested && holds, "log", chip_subject, "passed",
                              !holds ? "it was not upgraded"
                              : pulled ? "its board was pulled at " + JudgeContext::seconds_text(stay->out_ns)
                                       : "its test did not pass");
            }
            all_passed = all_passed && tested && holds;
        }
    }
    if (*passed) {
        context.check(all_passed && count == 4 && !(pulled && context.word_tells()), "log", subject, "passed",
                      pulled ? "the board was pulled at " + JudgeContext::seconds_text(stay->out_ns)
                             : "a chip did not pass");
    }
}

// A screen replaced this soon was never read by anyone.
constexpr uint64_t kUnseenNs = 50 * kNsPerMs;

// The verdict screens: `PASS J2` or `FAIL J2 ...` on the first line. Whatever frame says
// "remove the board" shows once every connector is off.
void judge_screens(JudgeContext& context, const std::vector<BoardLine>& boards) {
    const Devices& devices = context.world().devices();
    const auto& frames = devices.lcd_frames();
    const auto& times = devices.lcd_frame_times();
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string last(frames[i].begin() + 3 * kLcdLineBytes, frames[i].begin() + 4 * kLcdLineBytes);
        if (last.rfind("remove the board", 0) == 0) {
            const uint32_t power = context.lines_at(times[i]).first & 7u;
            context.check(power == 0, "lcd",
                          "screen \"remove the board\" at " + JudgeContext::seconds_text(times[i]),
                          "the board may be removed", "a connector was powered (" + std::to_string(power) + ")");
        }
        const std::string first(frames[i].begin(), frames[i].begin() + kLcdLineBytes);
        const bool pass = first.rfind("PASS ", 0) == 0;
        if (!pass && first.rfind("FAIL ", 0) != 0) {
            continue;
        }
        const std::string name = first.substr(5, 2);
        const uint64_t shown = times[i];
        const uint64_t gone = i + 1 < frames.size() ? times[i + 1] : context.end_ns();
        // How long the screen (its first line) stood, over the frames that redraw it.
        uint64_t screen_gone = context.end_ns();
        for (size_t j = i + 1; j < frames.size(); ++j) {
            if (!std::equal(frames[j].begin(), frames[j].begin() + kLcdLineBytes, frames[i].begin())) {
                screen_gone = times[j];
                break;
            }
        }
        const uint64_t screen_ns = screen_gone - shown;
        const std::string subject = "screen \"" + first.substr(0, first.find_last_not_of(' ') + 1) +
                                    "\" at " + JudgeContext::seconds_text(shown);
        const auto connector = connector_of(name);
        const BoardLine* line = nullptr;
        for (const BoardLine& b : boards) {
            if (connector && b.connector == *connector && b.started_ns <= shown) {
                line = &b;
            }
        }
        context.check(line != nullptr, "lcd", subject, pass ? "PASS" : "FAIL", "no board's line was logged");
        if (line == nullptr) {
            continue;
        }
        context.check(line->passed == pass, "lcd", subject, pass ? "PASS" : "FAIL",
                      std::string("the log says ") + (line->passed ? "passed" : "failed"));
        const std::string second(frames[i].begin() + kLcdLineBytes,
                                 frames[i].begin() + 2 * kLcdLineBytes);
        int channel = 0;
        int index = 0;
        int many = 0;
        if (!pass && !line->removed && !line->blamed.empty()) {
            // The first chip to blame, and how many there are when more than one.
            const bool named = std::sscanf(second.c_str(), "UART%d ASIC%d", &channel, &index) == 2;
            const auto first_blamed = line->blamed.front();
            context.check(named && first_blamed == std::make_pair<int64_t, int64_t>(channel, index),
                          "lcd", subject, named ? second.substr(0, second.find_last_not_of(' ') + 1) : "no chip",
                          "the first chip to blame is " +
                              JudgeContext::chip_subject(first_blamed.first, first_blamed.second));
            if (std::sscanf(first.c_str() + 8, "%d chips", &many) == 1 || line->blamed.size() > 1) {
                context.check(static_cast<size_t>(many) == line->blamed.size(), "lcd", subject,
                              std::to_string(many) + " chips failing",
                              std::to_string(line->blamed.size()) + " chips to blame in the log");
            }
        }
        if (line->stay == nullptr) {
            continue;
        }
        const uint64_t left = std::max(line->stay->out_ns, shown);
        context.check(!context.word_tells() || line->stay->out_ns >= gone || gone - left <= kLeaveNs, "lcd", subject,
                      "the board's verdict",
                      "it stayed " + JudgeContext::seconds_text(gone - left) +
                          " after the board left at " + JudgeContext::seconds_text(line->stay->out_ns));
        for (const Connectors::Stay& s : context.stays(*connector)) {
            // Another board in while the screen showed (one that came and went before it
            // did not see it); a screen replaced within kUnseenNs was never seen at all.
            if (context.word_tells() && &s != line->stay && s.in_ns < gone &&
                s.in_ns >= line->stay->in_ns && s.out_ns > shown && screen_ns >= kUnseenNs) {
                context.check(false, "lcd", subject, "the verdict of the board in " + name,
                              "another board, not tested, went in at " + JudgeContext::seconds_text(s.in_ns));
            }
        }
    }
}

// Whether the LCD showed one of the station's own alarms (a log it could not write, no usable
// image, no Q7 board configured) between `from` and `to`: the red LED then stands for the
// station, not for a board.
bool alarm_shown(const Devices& devices, uint64_t from, uint64_t to) {
    const auto& frames = devices.lcd_frames();
    const auto& times = devices.lcd_frame_times();
    for (size_t i = 0; i < frames.size(); ++i) {
        const bool on = times[i] <= to && (i + 1 == frames.size() || times[i + 1] > from);
        const std::string first(frames[i].begin(), frames[i].begin() + kLcdLineBytes);
        for (const char* alarm : {"LOG NOT WRITTEN", "NO IMAGE", "NOT A Q7 STATION"}) {
            if (on && first.rfind(alarm, 0) == 0) {
                return true;
            }
        }
    }
    return false;
}

void judge_leds(JudgeContext& context, const std::vector<BoardLine>& boards) {
    const auto& changes = context.world().devices().led_changes();
    for (size_t i = 0; i < changes.size(); ++i) {
        const LedChange& c = changes[i];
        const bool red = c.red == '1';
        const bool green = c.green == '1';
        if (!red && !green) {
            continue;
        }
        const uint64_t gone = i + 1 < changes.size() ? changes[i + 1].t_ns : context.end_ns();
        const std::string subject = std::string(red && green ? "red and green" : red ? "red" : "green") +
                                    " at " + JudgeContext::seconds_text(c.t_ns);
        context.check(!(red && green), "leds", subject, "both lit", "a board has one verdict");
        if (red && !green && alarm_shown(context.world().devices(), c.t_ns, gone)) {
            continue;  // the station's own alarm
        }
        // Without an LCD the alarm shows on no screen: a red that stays to an end of the
        // station's own (the start-up, no Q7 board, no image, the log) is that alarm.
        const int status = context.outputs().exit_status.value_or(-1);
        if (red && !green && gone == context.end_ns() &&
            context.world().scenario().missing.contains(Device::kLcd) &&
            (status == 1 || status == 2 || status == 66 || status == 74)) {
            continue;
        }
        const BoardLine* line = nullptr;
        for (const BoardLine& b : boards) {
            if (b.ended_ns <= c.t_ns) {
                line = &b;
            }
        }
        context.check(line != nullptr, "leds", subject, "a board's verdict", "no board's line was logged");
        if (line == nullptr || (red && green)) {
            continue;
        }
        context.check(line->passed == green, "leds", subject, green ? "passed" : "failed",
                      std::string("the log says ") + (line->passed ? "passed" : "failed"));
        if (line->stay != nullptr) {
            const uint64_t left = std::max(line->stay->out_ns, c.t_ns);
            context.check(!context.word_tells() || line->stay->out_ns >= gone || gone - left <= kLeaveNs, "leds", subject,
                          "the board's verdict",
                          "it stayed lit " + JudgeContext::seconds_text(gone - left) +
                              " after the board left");
        }
    }
}

// A board pulled out during its work is let go at once: the flash or test abandoned and the
// panel off its work (a verdict, or idle again) within kLetGoNs of the pull (two reads of its
// word, the test's second at a time, the second the word must settle, a poll; the station's
// own test asks 3 s of the simple pull); a screen of the work that goes on longer stands for
// a board that has left.
constexpr uint64_t kLetGoNs = 4 * kNsPerS;

void judge_removed_verdicts(JudgeContext& context, const std::vector<BoardLine>& boards) {
    if (context.world().scenario().missing.contains(Device::kLcd)) {
        return;  // no panel to show the work on, or to leave it
    }
    const Devices& devices = context.world().devices();
    for (const BoardLine& b : boards) {
        if (!b.removed || b.stay == nullptr || b.stay->out_ns > b.ended_ns + kNsPerS) {
            continue;
        }
        uint64_t shown = Connectors::kNeverNs;
        for (size_t i = 0; i < devices.lcd_frames().size(); ++i) {
            const auto& f = devices.lcd_frames()[i];
            const uint64_t t = devices.lcd_frame_times()[i];
            const std::string first(f.begin(), f.begin() + kLcdLineBytes);
            bool let_go = false;
            for (const char* end : {"FAIL ", "PASS ", "Q7 bench station", "station stopped"}) {
                let_go = let_go || first.rfind(end, 0) == 0;
            }
            if (t >= b.stay->out_ns && let_go) {
                shown = t;
                break;
            }
        }
        if (shown == Connectors::kNeverNs && context.end_ns() < b.stay->out_ns + kLetGoNs) {
            continue;  // the run ended first
        }
        context.check(shown != Connectors::kNeverNs && shown - b.stay->out_ns <= kLetGoNs, "lcd",
                      board_subject(connector_name(b.connector), b.started_ns),
                      "the work of a board that is in",
                      "the board was pulled at " + JudgeContext::seconds_text(b.stay->out_ns) +
                          (shown == Connectors::kNeverNs
                               ? std::string(" and the panel stayed on its work")
                               : " and the panel left its work only at " + JudgeContext::seconds_text(shown)));
    }
}

// A board pulled out is seen within half a second and its connector powered off: a second
// after its removal began, no connector that held it may be on.
void judge_power_after_removal(JudgeContext& context) {
    for (const ConnectorInfo& c : kConnectorInfo) {
        for (const Connectors::Stay& s : context.stays(c.connector)) {
            if (s.out_ns == Connectors::kNeverNs || s.out_ns + kNsPerS > context.end_ns()) {
                continue;
            }
            // A board back in by then may be powered (every power-up is judged on its own):
            // the connector is judged as that board settled, if the removal was seen by then.
            uint64_t at = s.out_ns + kNsPerS;
            if (const Connectors::Stay* next = context.stay_at(c.connector, at)) {
                if (next->in_ns < s.out_ns + kNsPerS / 2) {
                    continue;
                }
                at = next->in_ns;
            }
            const bool on = (context.lines_at(at).first & c.connector) != 0;
            context.check(!on, "power", std::string("connector ") + c.name + " at " +
                                            JudgeContext::seconds_text(at),
                          "powered", "its board left at " + JudgeContext::seconds_text(s.out_ns));
        }
    }
}

// Whether a board in a connector before `connector` in the order J2, J3, J4 was in (or
// going in or out) at some time in [from, to): its word then hid this connector's.
bool hidden_between(JudgeContext& context, Connector connector, uint64_t from, uint64_t to) {
    for (const ConnectorInfo& c : kConnectorInfo) {
        if (c.connector == connector) {
            return false;
        }
        for (const Connectors::Stay& s : context.stays(c.connector)) {
            const uint64_t in = s.in_ns >= kPlugBounceNs ? s.in_ns - kPlugBounceNs : 0;
            const uint64_t out = s.out_ns == Connectors::kNeverNs ? s.out_ns : s.out_ns + kPlugBounceNs;
            if (in < to && out > from) {
                return true;
            }
        }
    }
    return false;
}

// With --key each board is started by a press of its own, made once the board was in and,
// for a board tested again, after its last verdict showed: a key still held from before is
// no press.
void judge_key_presses(JudgeContext& context, const std::vector<BoardLine>& boards) {
    std::vector<uint64_t> presses = context.world().scenario().key_presses;
    std::sort(presses.begin(), presses.end());
    std::vector<bool> used(presses.size(), false);
    std::vector<uint64_t> verdicts;  // the times of the "remove the board" screens
    const Devices& devices = context.world().devices();
    for (size_t i = 0; i < devices.lcd_frames().size(); ++i) {
        const auto& f = devices.lcd_frames()[i];
        if (std::string(f.begin() + 3 * kLcdLineBytes, f.end()).rfind("remove the board", 0) == 0) {
            verdicts.push_back(devices.lcd_frame_times()[i]);
        }
    }
    for (size_t i = 0; i < boards.size(); ++i) {
        const BoardLine& b = boards[i];
        // `started` is the whole second of the start, which follows its press. A board tested
        // again follows the verdict of its line before (each line shows one).
        const uint64_t by = b.started_ns + kNsPerS;
        // With a fixed word the station cannot see a board come: a press before it did counts.
        uint64_t after = b.stay != nullptr && context.word_tells() ? b.stay->in_ns : 0;
        if (i > 0 && boards[i - 1].stay == b.stay) {
            const BoardLine& before = boards[i - 1];
            // Its verdict screen, the first after its start; a work cut short shows none.
            uint64_t shown = before.ended_ns;
            if (!before.removed && !before.hidden) {
                for (uint64_t v : verdicts) {
                    if (v >= before.started_ns) {
                        shown = v;
                        break;
                    }
                }
            }
            after = std::max(after, shown);
        }
        bool pressed = false;
        for (size_t k = 0; k < presses.size() && !pressed; ++k) {
            if (!used[k] && presses[k] >= after && presses[k] < by) {
                used[k] = true;
                pressed = true;
            }
        }
        context.check(pressed, "log", board_subject(connector_name(b.connector), b.started_ns),
                      "started by a press of the key",
                      "no press of the key after " + JudgeContext::seconds_text(after));
    }
}

}  // namespace

void judge_station(JudgeContext& context) {
    const ProgramOutputs& o = context.outputs();
    std::vector<BoardLine> boards;
    if (o.log) {
        std::string rest = *o.log;
        std::vector<Json> lines;
        size_t start = 0;
        size_t number = 0;  // of the line read
        while (start < rest.size()) {
            ++number;
            const size_t end = rest.find('\n', start);
            const std::string text = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? rest.size() : end + 1;
            if (end == std::string::npos) {
                context.check(false, "log", "line " + std::to_string(number), text.substr(0, 80),
                              "the line is torn: it does not end with a line feed");
                break;
            }
            const std::optional<Json> line = parse_json(text);
            context.check(line && line->is_object(), "log", "line " + std::to_string(number),
                          text.substr(0, 80), "the log line is not valid JSON");
            if (line && line->is_object()) {
                lines.push_back(*line);
            }
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::optional<uint64_t> next =
                i + 1 < lines.size()
                    ? virtual_ns_of_utc(string_member(lines[i + 1], "started").value_or(""))
                    : std::nullopt;
            judge_line(context, lines[i], next.value_or(Connectors::kNeverNs), &boards);
        }
    }
    if (o.metrics) {
        std::vector<std::string> bad;
        for (const MetricSample& s : parse_metrics(*o.metrics, &bad)) {
            if (s.name == "q7_run_exit_status") {
                context.judge_exit_sample(s.value);
            } else if (s.name == "q7_board_chip_passed" && !boards.empty()) {
                const long channel = std::strtol(s.labels.count("channel") ? s.labels.at("channel").c_str() : "", nullptr, 10);
                const long index = std::strtol(s.labels.count("chip") ? s.labels.at("chip").c_str() : "", nullptr, 10);
                const auto& chips = boards.back().chips_passed;
                auto it = chips.find({channel, index});
                context.check(it != chips.end() && it->second == (s.value == "1"), "metrics",
                              JudgeContext::chip_subject(channel, index),
                              s.value == "1" ? "passed" : "not passed",
                              it == chips.end() ? std::string("the log's last line does not list it")
                                                : std::string("the log's last line says ") +
                                                      (it->second ? "passed" : "not passed"));
            } else if (s.name == "q7_board_passed") {
                const std::string connector = s.labels.count("connector") ? s.labels.at("connector") : "";
                context.check(!connector.empty(), "metrics", "board", "a board's verdict " + s.value,
                              "no board was tested");
                if (!connector.empty() && !boards.empty()) {
                    context.check((s.value == "1") == boards.back().passed, "metrics", "board " + connector,
                                  s.value == "1" ? "passed" : "failed",
                                  std::string("the log's last line says ") +
                                      (boards.back().passed ? "passed" : "failed"));
                }
            }
        }
        for (const std::string& line : bad) {
            context.check(false, "metrics", "file", line, "the line is not a valid sample");
        }
    }
    // With --id the word is fixed and no longer tells the boards: the station cannot see a
    // board come or go, so what it does when one does is not judged.
    const bool word_tells = context.word_tells();
    judge_screens(context, boards);
    if (word_tells) {
        judge_removed_verdicts(context, boards);
        judge_power_after_removal(context);
    }
    judge_leds(context, boards);
    // A board whose work was cut (pulled out, or hidden by another) is said so on standard
    // output in its own part (from "board N on J2" on), and only such a board.
    std::map<std::string, bool> cut;  // by the board's number in the session
    for (size_t at = o.stdout_text.find("q7_station: board "); at != std::string::npos;
         at = o.stdout_text.find("q7_station: board ", at + 1)) {
        unsigned number = 0;
        char name[4] = "";
        if (std::sscanf(o.stdout_text.c_str() + at, "q7_station: board %u on %2s (", &number, name) != 2) {
            continue;
        }
        const size_t next = o.stdout_text.find("q7_station: board ", at + 1);
        const std::string part = o.stdout_text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (part.find("its connector is powered off") != std::string::npos) {
            cut[std::to_string(number)] = true;
        }
    }
    // The closing line of each board ("board 2 on J3 passed", "... failed: why") says what
    // its log line says.
    std::istringstream out(o.stdout_text);
    for (std::string text; std::getline(out, text);) {
        unsigned number = 0;
        char name[4] = "";
        char word[8] = "";
        if (std::sscanf(text.c_str(), "%*3s q7_station: board %u on %2s %7[a-z]", &number, name, word) != 3 ||
            (std::string(word) != "passed" && std::string(word) != "failed")) {
            continue;
        }
        const bool passed = std::string(word) == "passed";
        const bool listed = number >= 1 && number <= boards.size();
        context.check(listed && boards[number - 1].passed == passed &&
                          connector_name(boards[number - 1].connector) == std::string(name),
                      "stdout", "board " + std::to_string(number) + " on " + name, word,
                      !listed ? std::string("the log has no line for it")
                              : std::string("the log says ") + connector_name(boards[number - 1].connector) +
                                    (boards[number - 1].passed ? " passed" : " failed"));
    }
    for (const auto& [number, said] : cut) {
        const size_t index = static_cast<size_t>(std::stoul(number));
        if (index >= 1 && index <= boards.size()) {
            const BoardLine& b = boards[index - 1];
            context.check(b.removed || b.hidden, "stdout", "board " + number,
                          "no longer seen", "its log line says it was neither removed nor hidden");
        }
    }
    bool keyed = false;
    for (const std::string& a : o.args) {
        if (a == "--") {
            break;
        }
        keyed = keyed || a == "--key";
    }
    if (keyed) {
        judge_key_presses(context, boards);
    } else {
        // Without the key a board is taken once: a line of the same stay as an earlier one
        // says a board came that did not, unless a board in an earlier connector hid its word
        // in between (the station cannot tell it was not swapped meanwhile).
        for (size_t i = 1; i < boards.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (boards[i].stay != nullptr && boards[i].stay == boards[j].stay &&
                    !hidden_between(context, boards[i].connector, boards[j].ended_ns,
                                    boards[i].started_ns + kNsPerS)) {
                    context.check(false, "log",
                                  board_subject(connector_name(boards[i].connector), boards[i].started_ns),
                                  "a new board", "the board of line " + std::to_string(j + 1) +
                                                     " stayed in, with no press of the key");
                    break;
                }
            }
        }
    }
    // A run the simulator stopped (its time limit, its watchdog) had no end of its own.
    if (context.world().fpga().writes() > 0 && o.exit_status) {
        context.judge_end_state("power", "every end leaves the unit safe");
    }
    context.judge_power(word_tells);
}

}  // namespace sim
