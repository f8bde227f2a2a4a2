/*
 * Replays the logged events of one block exchange in order and works out the result the exchange
 * must have had. Between events it carries the size of the allocated buffer, the count last found
 * and the last answer read; an event that doesn't fit them aborts through FUZZ_CHECK. What is left
 * after the last event decides the verdict: a fixed one for a refusal or for giving up, or that of
 * judge_block_answer for an answer with a header.
 */
#include "block_exchange.h"

#include "check.h"
#include "chip_input.h"

namespace fuzz {

namespace {
constexpr uint64_t kPollLimit = 10000;
constexpr uint64_t kPollsBeforeGivingUp = 99;
}  // namespace

std::optional<BlockVerdict> expected_block_outcome(const BlockExchange& x) {
    bool refused = false;
    const Event* last_read = nullptr;
    size_t buffer_size = 0;
    size_t waiting = 0;  // the receive count last found, not yet read
    for (const Event* e = x.begin; e != x.end; ++e) {
        // Tested before each event, so a refused allocation can only be the last one.
        FUZZ_CHECK(!refused, "the block exchange went on after a refused receive buffer");
        switch (e->kind) {
            case Event::Kind::kAlloc:
                // Only the new buffer may be held besides the other blocks, which proves that the
                // previous one was freed.
                FUZZ_CHECK(e->live_blocks == x.other_blocks + 1,
                           "%zu heap blocks held at a receive buffer's allocation", e->live_blocks);
                buffer_size = e->size;
                break;
            case Event::Kind::kCount:
                waiting = e->size;
                break;
            case Event::Kind::kAllocFailed:
                refused = true;
                // The bytes that found no buffer stay unread, and clearing the count keeps the
                // check after the loop from objecting.
                waiting = 0;
                break;
            case Event::Kind::kRead:
                FUZZ_CHECK(e->channel == x.channel, "a read on channel %d", e->channel);
                FUZZ_CHECK(e->live_blocks == x.other_blocks + 1 && buffer_size == e->bytes.size(),
                           "%zu bytes read with %zu blocks held, the buffer %zu bytes",
                           e->bytes.size(), e->live_blocks, buffer_size);
                FUZZ_CHECK(e->bytes.size() == waiting, "%zu bytes read of the %zu waiting",
                           e->bytes.size(), waiting);
                // Looks at the answer before this one, so it must come before last_read moves on.
                FUZZ_CHECK(last_read == nullptr || !first_header(last_read->bytes),
                           "the block exchange read on after an answer with a header");
                last_read = e;
                // Another read of any bytes now needs a fresh allocation and a fresh count.
                buffer_size = 0;
                waiting = 0;
                break;
            default:
                FUZZ_CHECK(false, "the block exchange used a file or descriptor");
        }
    }
    FUZZ_CHECK(!x.ended || waiting == 0, "the block exchange returned with %zu bytes unread",
               waiting);
    if (is_supported_channel(x.channel)) {
        FUZZ_CHECK(x.command != 6 || x.count_reads <= 2 * kPollLimit,
                   "a full block read the receive count %llu times",
                   static_cast<unsigned long long>(x.count_reads));
    }
    if (refused) {
        return BlockVerdict{-101, false};
    }
    if (last_read == nullptr || !first_header(last_read->bytes)) {
        if (x.command == 7) {
            return std::nullopt;
        }
        if (is_supported_channel(x.channel)) {
            // After an answer without a header, 150 reads are enough; after silence only exactly
            // 10000 will do.
            FUZZ_CHECK(x.count_reads > kPollsBeforeGivingUp &&
                           (last_read != nullptr || x.count_reads == kPollLimit),
                       "a full block gave up after %llu receive-count reads (an answer read: %d)",
                       static_cast<unsigned long long>(x.count_reads), last_read != nullptr);
        }
        return BlockVerdict{-128, false};
    }
    return judge_block_answer(last_read->bytes, x.chip, x.command);
}

}  // namespace fuzz
