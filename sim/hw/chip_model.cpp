#include "hw/chip_model.h"

#include <algorithm>

namespace sim {

namespace {

uint8_t low_sum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) {
        sum += b;
    }
    return static_cast<uint8_t>(sum);
}

// Appends 55 AA chip code status, the start of every reply.
size_t begin_reply(std::vector<uint8_t>& a, uint8_t chip, uint8_t code, uint8_t status) {
    const size_t start = a.size();
    a.insert(a.end(), {0x55, 0xAA, chip, code, status});
    return start;
}

// Appends the checksum of the reply that begins at `start`.
void end_reply(std::vector<uint8_t>& a, size_t start) {
    a.push_back(low_sum(std::span(a).subspan(start)));
}

void put_le32(std::vector<uint8_t>& a, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    a.insert(a.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                       static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
}

}  // namespace

ChipModel::ChipModel(const Scenario& scenario, ChipRecord& record)
    : record_(record),
      image_(scenario.firmware ? &*scenario.firmware : nullptr),
      keep_bytes_(scenario.byte_records) {
    if (image_ != nullptr) {
        padded_image_bytes_ = (image_->size() + kFirmwareBlockBytes - 1) / kFirmwareBlockBytes *
                              kFirmwareBlockBytes;
    }
    for (const Fault& f : scenario.faults) {
        if (f.channel != record.channel || f.chip != record.chip) {
            continue;
        }
        switch (f.kind) {
            case Fault::Kind::kSilent:
                faults_.silent = true;
                break;
            case Fault::Kind::kInitAfter:
                faults_.init_after = f.block;
                break;
            case Fault::Kind::kStatus:
                faults_.block_status[f.block] = static_cast<uint8_t>(f.value);
                break;
            case Fault::Kind::kReplyStatus:
                faults_.reply_status[static_cast<uint8_t>(f.block)] = static_cast<uint8_t>(f.value);
                break;
            case Fault::Kind::kBadSum:
                faults_.bad_sum.insert(f.block);
                break;
            case Fault::Kind::kNoHeader:
                faults_.no_header.insert(f.block);
                break;
            case Fault::Kind::kNoise:
                faults_.noise[f.block] = f.value;
                break;
            case Fault::Kind::kIgnore:
                faults_.ignored.insert(f.block);
                break;
            case Fault::Kind::kNoNonce:
                faults_.no_nonce = true;
                break;
            default:
                break;
        }
    }
}

uint8_t ChipModel::index() const {
    return record_.chip;
}

void ChipModel::restart_session() {
    ++session_;
    blocks_in_upgrade_ = 0;
    new_image_ = true;
    status_replies_ = 0;
}

// The status byte of an answer to a command other than status and the firmware blocks.
uint8_t ChipModel::status_for(uint8_t code) const {
    auto it = faults_.reply_status.find(code);
    return it == faults_.reply_status.end() ? 0 : it->second;
}

CommandRun& ChipRecord::run_of(uint64_t session, uint8_t code) {
    // A session's runs are the last ones: at most one per command code.
    for (auto it = commands.rbegin(); it != commands.rend() && it->session == session; ++it) {
        if (it->code == code) {
            return *it;
        }
    }
    CommandRun run;
    run.session = session;
    run.code = code;
    commands.push_back(run);
    return commands.back();
}

bool ChipRecord::held_image_at(uint64_t t) const {
    bool holds = false;
    for (const ImageChange& c : image_changes) {
        if (c.t_ns > t) {
            break;
        }
        holds = c.holds;
    }
    return holds;
}

void ChipModel::note_answer_sent(uint64_t session, uint8_t code, bool ok, uint64_t t) {
    CommandRun& run = record_.run_of(session, code);
    if (!ok) {
        ++run.answered_bad;
        return;
    }
    if (run.answered_ok++ == 0) {
        run.first_ok_ns = t;
    }
    run.last_ok_ns = t;
}

void ChipModel::note_image(uint64_t t) {
    const bool holds = image_ != nullptr && record_.firmware_agrees &&
                       record_.firmware_bytes == padded_image_bytes_;
    const bool held = !record_.image_changes.empty() && record_.image_changes.back().holds;
    if (holds != held) {
        record_.image_changes.push_back({t, holds});
    }
}

void ChipModel::hear(std::span<const uint8_t> frame, std::span<const uint32_t> pieces,
                     bool listening, uint64_t t, std::vector<uint8_t>& answer) {
    answer.clear();
    answer_ok_ = false;
    const uint8_t chip = frame[2];
    const uint8_t code = frame[3];
    ++record_.frames[code];
    if (listening) {
        CommandRun& run = record_.run_of(session_, code);
        if (run.heard++ == 0) {
            run.first_heard_ns = t;
        }
        run.last_heard_ns = t;
    }
    if (!listening || faults_.silent || faults_.ignored.count(code) != 0) {
        return;
    }
    answer_ok_ = true;
    size_t start = 0;
    switch (code) {
        case 0:  // init: an upgrade starts with it
            ++inits_heard_;
            if (inits_heard_ < faults_.init_after) {
                return;
            }
            blocks_in_upgrade_ = 0;
            new_image_ = true;
            answer_ok_ = status_for(code) == 0;
            start = begin_reply(answer, chip, code, status_for(code));
            answer.push_back(kChipFirmwareVersion);
            end_reply(answer, start);
            return;
        case 4: {  // status: one nonce; its message id and tm count up
            const uint8_t n = status_replies_++;
            if (faults_.no_nonce) {  // a nonce reply with no nonce in it
                answer_ok_ = false;
                start = begin_reply(answer, chip, code, 0x80);
                answer.push_back(n);
                end_reply(answer, start);
                return;
            }
            start = begin_reply(answer, chip, code, 0x81);
            answer.insert(answer.end(), {n, n, 0x72, 0x51, record_.channel, chip, 0, 0, 0, n});
            end_reply(answer, start);
            return;
        }
        case 6:
        case 7:
            answer_block(frame, std::ranges::equal(pieces, kBlockFramePieces), t, answer);
            return;
        case 8:  // test: the nine test bytes come back, summed as every reply is checked
            answer_ok_ = status_for(code) == 0;
            start = begin_reply(answer, chip, code, status_for(code));
            answer.insert(answer.end(), frame.begin() + 4, frame.begin() + 13);
            end_reply(answer, start);
            return;
        case 9:
        case 10:
            answer_ok_ = status_for(code) == 0;
            start = begin_reply(answer, chip, code, status_for(code));
            put_le32(answer, code == 9 ? kChipBoardTemperature : kChipTemperature);
            end_reply(answer, start);
            return;
        default:  // 1, 2, 3, 5: a plain acknowledgement
            answer_ok_ = status_for(code) == 0;
            start = begin_reply(answer, chip, code, status_for(code));
            end_reply(answer, start);
            return;
    }
}

// A firmware block (command 6 or 7, 256 data bytes): kept when its checksum is right and it
// came as the control unit sends it (`as_sent`), unless a fault gives it another status.
// Every accepted block keeps all 256 bytes, the zero tail of a last block included: the chip
// cannot tell where the image ends, so an upgrade leaves it holding the image followed by
// zeros up to the next multiple of 256. The answer faults (bad-sum, no-header, noise) spoil
// only the answer on its way: the block is kept or refused as its status byte says.
void ChipModel::answer_block(std::span<const uint8_t> frame, bool as_sent, uint64_t t,
                             std::vector<uint8_t>& answer) {
    const uint8_t chip = frame[2];
    const uint8_t code = frame[3];
    const uint32_t block = blocks_in_upgrade_++;
    const bool sum_right = low_sum(frame.first(kLongestCommandFrame - 1)) == frame.back();
    uint8_t status = sum_right && as_sent ? 0 : kStatusChecksumError;
    if (auto it = faults_.block_status.find(block); it != faults_.block_status.end()) {
        status = it->second;
    }
    if (status == 0) {
        if (new_image_) {
            record_.accepted.clear();
            record_.firmware_bytes = 0;
            record_.firmware_agrees = true;
            new_image_ = false;
        }
        auto data = frame.subspan(4, kFirmwareBlockBytes);
        record_.firmware_agrees =
            record_.firmware_agrees && agrees_with_image(record_.firmware_bytes, data);
        record_.firmware_bytes += data.size();
        if (keep_bytes_) {
            record_.accepted.insert(record_.accepted.end(), data.begin(), data.end());
        }
        ++record_.blocks_ok;
        note_image(t);
    } else {
        ++record_.blocks_failed;
    }

    if (auto it = faults_.noise.find(block); it != faults_.noise.end()) {
        for (uint32_t i = 0; i < it->second; ++i) {
            answer.push_back(static_cast<uint8_t>(0x30 + i % 16));  // never 0x55 or 0xAA
        }
    }
    const size_t start = begin_reply(answer, chip, code, status);
    end_reply(answer, start);
    answer_ok_ = status == 0 && faults_.bad_sum.count(block) == 0 &&
                 faults_.no_header.count(block) == 0;
    if (faults_.bad_sum.count(block)) {
        ++answer.back();
    }
    if (faults_.no_header.count(block)) {
        // The header turned round: AA 55 chip code status sum holds no 55 AA pair.
        answer[start] = 0xAA;
        answer[start + 1] = 0x55;
    }
}

bool ChipModel::agrees_with_image(uint64_t offset, std::span<const uint8_t> data) const {
    if (image_ == nullptr) {
        return false;
    }
    const uint64_t start = std::min<uint64_t>(offset, image_->size());
    const auto from_image =
        static_cast<size_t>(std::min<uint64_t>(data.size(), image_->size() - start));
    return std::equal(data.begin(), data.begin() + from_image, image_->data() + start) &&
           std::all_of(data.begin() + from_image, data.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace sim
