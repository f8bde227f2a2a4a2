// The init wait against any answers and failing allocations.
//
// Input: channel, chip, allocation mask (chip_input.h), then the answers.
// Invariant: every frame sent is the init frame for the chip on the channel, and a read
// answer without a header is followed by a new init frame; the wait returns 0 only just after
// reading an answer that holds a header, -101 only on a refused receive buffer, and otherwise
// does not end. Every read takes the bytes the receive count last gave, in a buffer of their
// size that is released before the next frame goes out, and nothing is recorded.
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "chip/TQ7251.h"
#include "chip_input.h"
#include "replies.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const ChipSetup s = begin_chip_input(in);
    queue_answers(in);

    int result = 1;
    const bool ended =
        returned([&] { result = TQ7251_send_init_dead_wait_ack(s.channel, s.chip); });

    const Bytes frame = init_frame(s.chip);
    bool refused = false;
    const Event* last_read = nullptr;
    bool sent_since_read = true;
    size_t waiting = 0;  // the receive count last found, not yet read
    for (const Event& e : Unit::get().events()) {
        FUZZ_CHECK(!refused, "the init wait went on after a refused receive buffer");
        switch (e.kind) {
            case Event::Kind::kSend:
                FUZZ_CHECK(is_supported_channel(s.channel) && e.channel == s.channel,
                           "a frame went out on channel %d for channel %d", e.channel, s.channel);
                FUZZ_CHECK(e.bytes == frame, "a frame of %zu bytes is not the init frame",
                           e.bytes.size());
                FUZZ_CHECK(e.live_blocks == 0, "a frame went out with a receive buffer held");
                sent_since_read = true;
                break;
            case Event::Kind::kCount:
                waiting = e.size;
                break;
            case Event::Kind::kRead:
                FUZZ_CHECK(e.channel == s.channel, "a read on channel %d", e.channel);
                FUZZ_CHECK(e.bytes.size() == waiting, "%zu bytes read of the %zu waiting",
                           e.bytes.size(), waiting);
                waiting = 0;
                FUZZ_CHECK(last_read == nullptr || !first_header(last_read->bytes),
                           "the init wait read on after an answer with a header");
                FUZZ_CHECK(sent_since_read, "an answer without a header got no new init frame");
                FUZZ_CHECK(e.live_blocks == 1, "%zu heap blocks held during a read", e.live_blocks);
                last_read = &e;
                sent_since_read = false;
                break;
            case Event::Kind::kAlloc:
                FUZZ_CHECK(e.live_blocks == 1, "%zu heap blocks held", e.live_blocks);
                break;
            case Event::Kind::kAllocFailed:
                refused = true;
                waiting = 0;
                break;
            default:
                FUZZ_CHECK(false, "the init wait used a file or descriptor");
        }
    }

    const bool answered = last_read != nullptr && first_header(last_read->bytes);
    if (ended) {
        if (refused) {
            FUZZ_CHECK(result == -101, "a refused receive buffer gave %d, not -101", result);
        } else {
            FUZZ_CHECK(answered && result == 0, "the init wait returned %d (answered: %d)", result,
                       answered);
        }
        FUZZ_CHECK(waiting == 0, "the init wait returned with %zu bytes unread", waiting);
        check_released();
    } else {
        FUZZ_CHECK(!answered && !refused, "the init wait did not end after an answer");
        check_nothing_waiting();
    }
    check_ack_record({});
    return 0;
}
