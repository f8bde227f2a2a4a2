// The two firmware-block exchanges against any answers and failing allocations.
//
// Input: channel, chip, allocation mask (chip_input.h); a byte whose bit 0 selects the last
// block (command 7) instead of a full one and whose bit 1 makes its length 257 or more; the
// byte for that length (1 to 256, or 257 to 512; a full block has 256); a byte that seeds the
// block's data; then the answers.
// Invariant: the frame goes out as 130 then 131 bytes holding the block; the exchange returns
// 0 only when the last answer it read holds, at its first header, a well-formed
// acknowledgement with status 0 for that chip and command, and every other result is the one
// that answer gives (block_exchange.h); only the entry of that chip and command is recorded,
// with the result; nothing is left allocated or locked. A last block that does not fit is
// refused with -1 before anything is sent.
#include <cstddef>
#include <cstdint>
#include <map>

#include "block_exchange.h"
#include "check.h"
#include "chip/TQ7251.h"
#include "chip_input.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const ChipSetup s = begin_chip_input(in);
    const uint8_t flags = in.u8();
    const uint8_t command = (flags & 1) != 0 ? 7 : 6;
    const bool oversized = command == 7 && (flags & 2) != 0;
    const uint8_t length_byte = in.u8();
    const uint32_t n = command == 6 ? 256 : (oversized ? 257u : 1u) + length_byte;
    const uint8_t seed = in.u8();
    queue_answers(in);

    // Exactly as long as the exchange may read, so that a read past it is caught.
    Bytes block(n);
    for (uint32_t i = 0; i < n; ++i) {
        block[i] = static_cast<uint8_t>(seed + i * 151u);
    }

    int result = 1;
    const bool ended = returned([&] {
        result = command == 6
                     ? TQ7251_upgrade_bin_file_without_ending(s.channel, s.chip, block.data())
                     : TQ7251_upgrade_bin_file_with_ending(s.channel, s.chip, block.data(), n);
    });

    const Unit& unit = Unit::get();
    const std::vector<Event>& events = unit.events();
    if (oversized) {
        FUZZ_CHECK(ended && result == -1 && events.empty(),
                   "a last block of %u bytes gave %d with %zu events", n, result, events.size());
        check_ack_record({});
        return 0;
    }

    size_t first = 0;
    if (is_supported_channel(s.channel)) {
        FUZZ_CHECK(events.size() >= 2 && events[0].kind == Event::Kind::kSend &&
                       events[1].kind == Event::Kind::kSend,
                   "the block frame did not go out first");
        FUZZ_CHECK(events[0].bytes.size() == 130 && events[1].bytes.size() == 131,
                   "a block frame went out as %zu then %zu bytes", events[0].bytes.size(),
                   events[1].bytes.size());
        Bytes sent = events[0].bytes;
        sent.insert(sent.end(), events[1].bytes.begin(), events[1].bytes.end());
        FUZZ_CHECK(sent == block_frame(s.chip, command, block.data(), n),
                   "the block frame sent is not the block");
        FUZZ_CHECK(events[0].channel == s.channel && events[1].channel == s.channel,
                   "the block frame went out on another channel");
        first = 2;
    }
    for (size_t i = first; i < events.size(); ++i) {
        FUZZ_CHECK(events[i].kind != Event::Kind::kSend, "a block exchange sent twice");
    }
    const uint64_t start_reads = first > 0 ? events[1].count_reads : 0;
    const BlockExchange x{s.channel,
                          s.chip,
                          command,
                          events.data() + first,
                          events.data() + events.size(),
                          0,
                          unit.count_reads() - start_reads,
                          ended};
    const std::optional<BlockVerdict> want = expected_block_outcome(x);

    if (!ended) {
        FUZZ_CHECK(command == 7, "a full block waited past its bound");
        FUZZ_CHECK(!want, "the last block waited on after an answer that ends it");
        check_nothing_waiting();
        check_ack_record({});
        return 0;
    }
    FUZZ_CHECK(want, "the last block returned %d on an answer without a header", result);
    FUZZ_CHECK(result == want->result, "command %d for chip %d gave %d, the answer says %d",
               command, s.chip, result, want->result);
    const int entry = ack_index(s.channel, s.chip, command);
    std::map<int, int32_t> changed;
    if (want->recorded && entry >= 0) {
        changed[entry] = want->result;
    }
    check_ack_record(changed);
    check_released();
    return 0;
}
