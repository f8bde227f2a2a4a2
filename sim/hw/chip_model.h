// A TQ7251 chip on a simulated hash board: what it answers to the command frames it hears,
// with the faults of the scenario that concern it.
//
// What the chip keeps in its ChipRecord:
// - frames: every frame addressed to it (byte 2 its index), answered or not, heard while
//   unpowered or in reset included;
// - blocks_ok, blocks_failed: firmware blocks it answered with status 0, and with another
//   status (a silent chip answers none, so it counts none);
// - accepted: the firmware it holds. Each block answered with status 0 adds its 256 data
//   bytes, a last block (command 7) too, zero tail included; the first such block after an
//   init or a session restart starts the image anew. An upgrade of an image of S bytes thus
//   leaves the image followed by zeros up to the next multiple of 256.
// Blocks are numbered for the faults from 0 within one upgrade: the count restarts at every
// init the chip answers and at every session restart. A block needs no init before it; it
// is taken as the next block of the current upgrade.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "sched/clock.h"
#include "unit/scenario.h"

namespace sim {

// What a chip really heard and answered of one command code within one session (from a
// power-up or reset release to the next power loss or reset): frames heard while listening,
// answers sent that meant success (status 0; a nonce reply with its nonce; a sum and header
// intact) and answers sent that did not, with the first and last time of each. A session
// never outlasts its board's stay in the connector, so a stay's runs are those within it.
struct CommandRun {
    uint64_t session = 0;
    uint8_t code = 0;
    uint64_t heard = 0;
    uint64_t answered_ok = 0;
    uint64_t answered_bad = 0;
    uint64_t first_heard_ns = 0;
    uint64_t last_heard_ns = 0;
    uint64_t first_ok_ns = 0;
    uint64_t last_ok_ns = 0;
};

// A change of whether the chip holds exactly the image (and zeros up to the next multiple of
// 256): it stops holding it as a new image begins, and holds it again once the last block
// that completes it is taken.
struct ImageChange {
    uint64_t t_ns;
    bool holds;
};

// What one chip of a fitted board went through during the run.
struct ChipRecord {
    uint8_t channel = 0;
    uint8_t chip = 0;
    Connector connector = kJ2;
    std::map<uint8_t, uint64_t> frames;  // command code -> frames addressed to the chip
    uint64_t blocks_ok = 0;
    uint64_t blocks_failed = 0;
    // The firmware it holds: how many bytes, and whether they agree with the scenario's
    // image (and zeros after it), compared in place block by block as they come.
    uint64_t firmware_bytes = 0;
    bool firmware_agrees = true;
    std::vector<uint8_t> accepted;  // the bytes themselves, with the scenario's byte records
    std::vector<CommandRun> commands;   // what it heard and answered, by session and code
    std::vector<ImageChange> image_changes;

    CommandRun& run_of(uint64_t session, uint8_t code);
    // Whether it held exactly the image at `t`.
    bool held_image_at(uint64_t t) const;
};

// A chip answers a frame this long after the frame's last byte has arrived.
constexpr uint64_t kChipAnswerDelayNs = 200 * kNsPerUs;

// Length of a command frame by its command code; 0 for a code the chips do not know.
constexpr uint32_t kCommandFrameLength[] = {5, 9, 37, 142, 5, 21, 261, 261, 14, 5, 5};
constexpr uint32_t command_frame_length(uint8_t code) {
    return code < std::size(kCommandFrameLength) ? kCommandFrameLength[code] : 0;
}
constexpr uint32_t kLongestCommandFrame = 261;

// The control unit sends a firmware block frame in two transmissions, 130 bytes and then 131.
// A chip takes a block frame only in that shape and answers any other with the checksum
// error status, so that a control unit that splits it otherwise is caught.
constexpr uint32_t kBlockFramePieces[] = {130, 131};
constexpr uint8_t kStatusChecksumError = 16;

constexpr uint8_t kChipFirmwareVersion = 3;
constexpr int32_t kChipBoardTemperature = 45;
constexpr int32_t kChipTemperature = 60;
constexpr uint32_t kFirmwareBlockBytes = 256;

class ChipModel {
  public:
    // The chip whose place (channel, index, connector) the record names; it records into it.
    ChipModel(const Scenario& scenario, ChipRecord& record);

    uint8_t index() const;

    // A complete frame addressed to this chip (byte 2 is its index) has arrived. `listening`
    // is false while its connector is unpowered or its channel held in reset: the frame is
    // counted and otherwise ignored. `pieces` holds the lengths of the transmissions the
    // frame came in, in order; it is empty when the frame shares a transmission with bytes
    // outside it. Leaves in `answer` the bytes the chip sends back, none when it does not
    // answer.
    // `t` is the time the frame ended; a frame heard while listening is kept in the
    // record's commands, and answer_ok() then says whether the answer means success.
    void hear(std::span<const uint8_t> frame, std::span<const uint32_t> pieces, bool listening,
              uint64_t t, std::vector<uint8_t>& answer);
    bool answer_ok() const { return answer_ok_; }
    // The answer to a frame of `code`, prepared in `session`, goes onto the wire at `t`.
    void note_answer_sent(uint64_t session, uint8_t code, bool ok, uint64_t t);

    // Power lost or reset entered: the session starts over (an upgrade in progress begins
    // again) but the firmware the chip holds stays.
    void restart_session();
    // Changes at every restart; an answer prepared in an earlier session is never sent.
    uint64_t session() const { return session_; }

  private:
    struct Faults {
        bool silent = false;
        uint32_t init_after = 0;  // first init frame answered, 1-based, of those heard listening
        std::map<uint32_t, uint8_t> block_status;  // block -> status byte
        std::map<uint8_t, uint8_t> reply_status;   // command code -> status byte
        std::set<uint32_t> bad_sum;
        std::set<uint32_t> no_header;
        std::map<uint32_t, uint32_t> noise;  // block -> noise bytes before the answer
        std::set<uint32_t> ignored;          // command codes it never answers
        bool no_nonce = false;               // status replies carry no nonce
    };

    void answer_block(std::span<const uint8_t> frame, bool as_sent, uint64_t t,
                      std::vector<uint8_t>& answer);
    void note_image(uint64_t t);
    uint8_t status_for(uint8_t code) const;

    // Whether a block of firmware at `offset` agrees with the image there (zeros past it).
    bool agrees_with_image(uint64_t offset, std::span<const uint8_t> data) const;

    ChipRecord& record_;
    const std::vector<uint8_t>* image_;  // the scenario's firmware image, or null
    bool keep_bytes_;
    Faults faults_;
    uint64_t session_ = 0;
    uint64_t inits_heard_ = 0;
    uint32_t blocks_in_upgrade_ = 0;  // firmware blocks since the last init or restart
    bool new_image_ = true;           // the next accepted block starts a new image
    uint8_t status_replies_ = 0;      // message id and tm of the next nonce reply
    uint64_t padded_image_bytes_ = 0;  // the image's size up to the next multiple of 256
    bool answer_ok_ = false;
};

}  // namespace sim
