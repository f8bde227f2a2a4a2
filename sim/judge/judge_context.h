// What the judge's readers share: the truth of the run, the outputs, the verdict so far, and
// readers of untrusted text (JSON documents, metrics samples).
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hw/connectors.h"
#include "judge/judge.h"

namespace sim {

using Json = nlohmann::json;

// One sample of a metrics file.
struct MetricSample {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string value;
};

class JudgeContext {
  public:
    JudgeContext(World& world, const ProgramOutputs& outputs);

    World& world() { return world_; }
    const ProgramOutputs& outputs() const { return outputs_; }
    uint64_t end_ns() const { return end_ns_; }
    JudgeVerdict verdict() const { return verdict_; }

    // One claim checked: false unless `holds`.
    void check(bool holds, const std::string& source, const std::string& subject,
               const std::string& said, const std::string& happened);

    // The chip of that place on a fitted board, or null.
    const ChipRecord* chip(int64_t channel, int64_t chip) const;
    const std::vector<Connectors::Stay>& stays(Connector connector) const;
    // The stay of the board in the connector at `t`, or null when none is fully in.
    const Connectors::Stay* stay_at(Connector connector, uint64_t t) const;
    // What the chip heard and answered of `code` in the sessions that began in [from, to).
    CommandRun command(const ChipRecord& chip, uint8_t code, uint64_t from, uint64_t to) const;

    // The power enables and resets as they stood at `t` (both 0 before the first write).
    std::pair<uint32_t, uint32_t> lines_at(uint64_t t) const;
    bool ends_safe() const;
    // False with a fixed identification word (--id), which no longer tells the boards in.
    bool word_tells() const { return !world_.scenario().board_id.has_value(); }
    // The claim that the program left the unit safe, by `source`.
    void judge_end_state(const std::string& source, const std::string& said);
    // The result file's run: its exit status the process's, and its end state as it says.
    void judge_run_document(const Json& doc);
    // A metrics file's q7_run_exit_status sample.
    void judge_exit_sample(const std::string& value);
    void judge_power(bool station);

    static std::string seconds_text(uint64_t ns);
    static std::string chip_subject(int64_t channel, int64_t chip);

  private:
    World& world_;
    const ProgramOutputs& outputs_;
    uint64_t end_ns_;
    std::vector<std::vector<Connectors::Stay>> stays_;  // J2, J3, J4
    JudgeVerdict verdict_;
};

// Readers of untrusted text. A JSON document that does not parse is nullopt.
std::optional<Json> parse_json(const std::string& text);
// The samples of a metrics file; each line that is neither a comment nor a sample goes to
// `bad`.
std::vector<MetricSample> parse_metrics(const std::string& text, std::vector<std::string>* bad);
// Members of an object, of the kind asked; nullopt when missing or of another kind.
std::optional<int64_t> int_member(const Json& j, const char* key);
std::optional<bool> bool_member(const Json& j, const char* key);
std::optional<std::string> string_member(const Json& j, const char* key);
// A UTC time "YYYY-MM-DDTHH:MM:SSZ" as virtual nanoseconds from the simulated clock's start.
// "YYYY-MM-DDTHH:MM:SSZ" as seconds of the Unix epoch, or as the virtual time of the run.
std::optional<int64_t> utc_epoch_seconds(const std::string& text);
std::optional<uint64_t> virtual_ns_of_utc(const std::string& text);
// The upgrade's closing lines: "--- NAME: UART12 ASIC1 upgraded, ..." (true) or "!!! NAME:
// UART12 ASIC1 not upgraded..." (false); `reached_only` leaves out the chips "not reached".
std::map<std::pair<int64_t, int64_t>, bool> closing_lines(const std::string& text, bool reached_only);
// The board test's summary lines ("--- q7_board_test: UART8 ASIC1 board temperature ..."):
// the words of each chip's four steps.
std::map<std::pair<int64_t, int64_t>, std::array<std::string, 4>> summary_lines(const std::string& text);
std::optional<Connector> connector_of(const std::string& name);

// A chip said upgraded (or not) by `source`: one said upgraded must hold the image.
void judge_upgraded(JudgeContext& context, const std::string& source,
                    std::pair<int64_t, int64_t> place, bool upgraded);
// The inventory the run left and the inventory's metrics file, and the program label of every
// sample of the program's own metrics file.
void judge_inventory(JudgeContext& context);

// What one board-test chip entry (the result file's or a log line's `test`) says, judged in
// the window [from, to) of the board's stay; `source` names the output and `of` the board
// (empty, or " of board J2 at 2.000 s"). The chip's commands are read up to `to + slack` (a
// window whose end is a whole second), its board counts as pulled only before `to` and
// before the temperature phase of `phase_seconds` (0: unknown) had run. True when the chip
// truly passed in that window.
// Whether a pull at `out_ns` came after the chip's temperature phase of `phase_seconds` (0:
// unknown) had run, from its first query within [from, read_to): a pull then cuts nothing, as
// the test was over and its verdict only not yet written.
bool test_phase_over(JudgeContext& context, const ChipRecord& chip, uint64_t from,
                     uint64_t read_to, uint64_t out_ns, uint64_t phase_seconds);
bool judge_test_chip(JudgeContext& context, const Json& entry, uint64_t from, uint64_t to,
                     const std::string& source, const std::string& of = "", uint64_t slack = 0,
                     uint64_t phase_seconds = 0);

void judge_upgrade(JudgeContext& context);
void judge_board_test(JudgeContext& context);
void judge_station(JudgeContext& context);

}  // namespace sim
