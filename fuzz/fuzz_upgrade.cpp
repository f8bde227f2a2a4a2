// The whole firmware upgrade of one chip against any answers, failing allocations and a
// firmware file that is missing, unreadable, short or of an impossible size.
//
// Input: channel, chip, allocation mask (chip_input.h); 16 bits whose low 11 give the image
// size; a byte for the file (bits 0-1: 0 as it is, 1 no size to be had, 2 not to be opened,
// 3 shorter than its size by 1 + bits 4-7; bit 2 a size beyond 31 bits, bit 3 a size of
// 2^31 - 1); a byte that seeds the image; then the answers.
// Invariant: after the init wait ends on an answer with a header, the image goes out whole
// and in order, each full block as its frame in two pieces and the rest as the last block;
// each block's result is the one its last answer gives (block_exchange.h), and a full block
// without a usable answer ends the upgrade with -1 at once; a file that cannot be read whole
// gives -110 and an image that cannot be held -101, with no block sent; the acknowledgement
// record holds the status of the last block of each kind, the acked-block count the blocks
// answered with status 0; at the end no heap block, file or lock is held.
#include <cstddef>
#include <cstdint>
#include <map>

#include "block_exchange.h"
#include "check.h"
#include "chip/TQ7251.h"
#include "chip_input.h"

using namespace fuzz;

namespace {

enum class FileCase { kWhole, kNoSize, kNoOpen, kShort };

struct Walk {
    const std::vector<Event>& events;
    size_t i = 0;
    bool at_end() const { return i >= events.size(); }
    const Event& next() const { return events[i]; }
};

// Follows the init wait: true when it ended on an answer with a header, false when it ended on
// a refused buffer; nullopt when it never ended.
std::optional<bool> walk_init(Walk& w, const ChipSetup& s) {
    const Bytes frame = init_frame(s.chip);
    size_t waiting = 0;
    for (; !w.at_end(); ++w.i) {
        const Event& e = w.next();
        switch (e.kind) {
            case Event::Kind::kCount:
                waiting = e.size;
                break;
            case Event::Kind::kSend:
                FUZZ_CHECK(e.channel == s.channel && e.bytes == frame,
                           "a frame of %zu bytes during the init wait is not the init frame",
                           e.bytes.size());
                break;
            case Event::Kind::kRead:
                FUZZ_CHECK(e.live_blocks == 1 && e.bytes.size() == waiting,
                           "%zu bytes of %zu read in the init wait, %zu blocks held",
                           e.bytes.size(), waiting, e.live_blocks);
                waiting = 0;
                if (first_header(e.bytes)) {
                    ++w.i;
                    return true;
                }
                break;
            case Event::Kind::kAllocFailed:
                ++w.i;
                return false;
            case Event::Kind::kAlloc:
                break;
            default:
                FUZZ_CHECK(false, "the firmware file was touched during the init wait");
        }
    }
    return std::nullopt;
}

// The end of the next block exchange's events: the next frame, or the end of the run.
size_t exchange_end(const Walk& w) {
    size_t j = w.i;
    while (j < w.events.size() && w.events[j].kind != Event::Kind::kSend &&
           w.events[j].kind != Event::Kind::kFileClosed) {
        ++j;
    }
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const ChipSetup s = begin_chip_input(in);
    const uint32_t image_size = in.u16() & 0x7FFu;
    const uint8_t file_byte = in.u8();
    const uint8_t seed = in.u8();
    queue_answers(in);

    Bytes image(image_size);
    for (uint32_t i = 0; i < image_size; ++i) {
        image[i] = static_cast<uint8_t>(seed + i * 151u);
    }
    const auto file_case = static_cast<FileCase>(file_byte & 3);
    File file;
    file.content = image;
    file.stat_fails = file_case == FileCase::kNoSize;
    file.open_fails = file_case == FileCase::kNoOpen;
    if (file_case == FileCase::kShort) {
        const uint32_t cut = 1u + (file_byte >> 4);
        file.content.resize(image_size > cut ? image_size - cut : 0);
        file.claimed_size = image_size;
    }
    if (file_byte & 4) {
        file.claimed_size = int64_t{1} << 31;
    } else if (file_byte & 8) {
        file.claimed_size = INT32_MAX;
    }
    Unit& unit = Unit::get();
    unit.add_file(TQ7251_UPGRADE_FILE, file);

    int result = 1;
    const bool ended = returned([&] { result = TQ7251_upgrade(s.channel, s.chip); });
    if (ended) {
        check_released();
    }

    Walk w{unit.events()};
    const std::optional<bool> init = walk_init(w, s);
    if (!init) {
        FUZZ_CHECK(!ended, "the upgrade returned %d before its init wait ended", result);
        check_nothing_waiting();
        check_ack_record({});
        return 0;
    }
    if (!*init) {
        FUZZ_CHECK(result == -101 && w.at_end(), "a refused init buffer gave %d", result);
        check_ack_record({});
        return 0;
    }

    // The firmware file.
    const int64_t stat_size = file.claimed_size >= 0 ? file.claimed_size : image_size;
    int expected = 0;
    if (file.stat_fails || stat_size > INT32_MAX) {
        expected = -110;
    } else {
        FUZZ_CHECK(!w.at_end() && (w.next().kind == Event::Kind::kAlloc ||
                                   w.next().kind == Event::Kind::kAllocFailed),
                   "no image buffer asked for");
        FUZZ_CHECK(static_cast<int64_t>(w.next().size) == stat_size + 1,
                   "an image buffer of %zu bytes for a file of %lld", w.next().size,
                   static_cast<long long>(stat_size));
        const bool held = w.next().kind == Event::Kind::kAlloc;
        ++w.i;
        if (!held) {
            expected = -101;
        } else if (file.open_fails) {
            expected = -110;
        } else {
            FUZZ_CHECK(!w.at_end() && w.next().kind == Event::Kind::kFileOpened,
                       "the firmware file was not opened");
            ++w.i;
            if (file.content.size() < static_cast<size_t>(stat_size)) {
                expected = -110;
            }
        }
    }
    if (expected != 0) {
        FUZZ_CHECK(ended, "the upgrade was stopped after its file failed");
        FUZZ_CHECK(result == expected, "the file case gave %d, not %d", result, expected);
        const bool opened =
            expected == -110 && !file.stat_fails && stat_size <= INT32_MAX && !file.open_fails;
        if (opened) {
            FUZZ_CHECK(!w.at_end() && w.next().kind == Event::Kind::kFileClosed,
                       "a short firmware file was not closed");
            ++w.i;
        }
        FUZZ_CHECK(w.at_end(), "the upgrade went on after the file failed");
        check_ack_record({});
        return 0;
    }

    // The blocks, in order.
    const uint32_t full = image_size / 256;
    const uint32_t tail = image_size % 256;
    std::map<int, int32_t> record;
    uint32_t acked = 0;
    int want_result = 0;
    for (uint32_t b = 0; b < full + (tail != 0 ? 1 : 0); ++b) {
        const bool last = b == full;
        const uint8_t command = last ? 7 : 6;
        FUZZ_CHECK(w.i + 1 < w.events.size() && w.events[w.i].kind == Event::Kind::kSend &&
                       w.events[w.i + 1].kind == Event::Kind::kSend,
                   "block %u did not go out", b);
        const Event& a = w.events[w.i];
        const Event& c = w.events[w.i + 1];
        FUZZ_CHECK(a.bytes.size() == 130 && c.bytes.size() == 131,
                   "block %u went out as %zu then %zu bytes", b, a.bytes.size(), c.bytes.size());
        Bytes sent = a.bytes;
        sent.insert(sent.end(), c.bytes.begin(), c.bytes.end());
        FUZZ_CHECK(sent == block_frame(s.chip, command, image.data() + 256 * b, last ? tail : 256),
                   "block %u sent is not the image's", b);
        FUZZ_CHECK(a.live_blocks == 1 && c.live_blocks == 1,
                   "block %u went out with %zu heap blocks held", b, c.live_blocks);
        w.i += 2;
        const size_t end = exchange_end(w);
        const uint64_t end_reads =
            end < w.events.size() ? w.events[end].count_reads : unit.count_reads();
        const BlockExchange x{s.channel,
                              s.chip,
                              command,
                              w.events.data() + w.i,
                              w.events.data() + end,
                              1,
                              end_reads - c.count_reads,
                              ended || end < w.events.size()};
        const std::optional<BlockVerdict> v = expected_block_outcome(x);
        w.i = end;
        if (!v) {
            FUZZ_CHECK(last && !ended, "block %u ended without an answer holding a header", b);
            check_nothing_waiting();
            check_ack_record(record);
            return 0;
        }
        const int entry = ack_index(s.channel, s.chip, command);
        if (v->recorded && entry >= 0) {
            record[entry] = v->result;
        }
        if (v->result == 0) {
            ++acked;
        }
        if (v->result == -128) {
            want_result = -1;
            break;
        }
    }
    FUZZ_CHECK(ended, "the upgrade was stopped outside a wait without end");
    FUZZ_CHECK(
        !w.at_end() && w.next().kind == Event::Kind::kFileClosed && w.i + 1 == w.events.size(),
        "the upgrade did not end by closing its file");
    FUZZ_CHECK(result == want_result, "the upgrade gave %d, not %d", result, want_result);
    const TQ7251_upgrade_record& counted = TQ7251_upgrade_record_of(s.channel, s.chip);
    const uint32_t counted_blocks = counted.blocks.load();
    const uint32_t counted_acked = counted.blocks_acked.load();
    FUZZ_CHECK(counted_blocks == full + (tail != 0 ? 1 : 0) && counted_acked == acked,
               "%u of %u blocks counted acknowledged, %u answered with status 0", counted_acked,
               counted_blocks, acked);
    check_ack_record(record);
    return 0;
}
