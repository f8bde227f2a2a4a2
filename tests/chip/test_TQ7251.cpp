// TQ7251 command frames as they reach the channel, and the reply checks with their records.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "chip/TQ7251.h"
#include "named_cases.h"
#include "sim_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cases::PrintTo;

// Transmit registers of the channels the tests send on.
struct TxRegisters {
    uint8_t channel;
    uint32_t control;
    uint32_t data;
};
// Looked up, not calculated: channels 1 and 3 follow a step of two registers a channel, which
// would put channel 12 at 122, not 114. A test that sends on another channel needs an entry here
// first.
constexpr TxRegisters kTx[] = {{1, 100, 101}, {3, 104, 105}, {12, 114, 115}};

// An unknown channel is recorded as a failure that does not stop the test, so a reference still
// has to come back, and the first entry serves.
const TxRegisters& tx_of(uint8_t channel) {
    for (const TxRegisters& t : kTx) {
        if (t.channel == channel) {
            return t;
        }
    }
    ADD_FAILURE() << "no transmit registers known for channel " << int(channel);
    return kTx[0];
}

// What one send put on the channel: the bytes unpacked from the data words (first byte in
// bits 31-24), cut to the count of the control word.
struct Sent {
    Bytes bytes;
    // Counted apart from the bytes, because the cut to the control word's count hides how many
    // words were really written.
    size_t data_words = 0;
    std::vector<uint32_t> controls;
};

Sent sent_on(uint8_t channel, const std::vector<sim::FpgaModel::Access>& accesses) {
    const TxRegisters& tx = tx_of(channel);
    Sent s;
    for (const auto& a : accesses) {
        if (!a.write) {
            continue;
        }
        if (a.reg == tx.data) {
            ++s.data_words;
            // Unpacks one word from its top byte down: 0xAA550100 gives AA 55 01 00. The last word
            // of a frame brings filler bytes along when the length is not a multiple of four.
            for (int shift = 24; shift >= 0; shift -= 8) {
                s.bytes.push_back(static_cast<uint8_t>(a.value >> shift));
            }
        } else if (a.reg == tx.control) {
            s.controls.push_back(a.value);
        }
    }
    // With no control word, or with several, no single count applies; the bytes then stay uncut
    // and the caller's check on the number of control words fails.
    if (s.controls.size() == 1) {
        // The mask drops the start bit: 0x80000005 leaves 5, so the eight bytes of two words
        // become five. A count above the bytes written would fill up with zeros, which the
        // caller's check on data_words shows.
        s.bytes.resize(s.controls[0] & 0x7FFFFFFFu);
    }
    return s;
}

// Takes the head by value and grows that copy. The sum is appended as given and not calculated, so
// that a wrong checksum in the driver cannot also enter the expectation.
Bytes concat(Bytes head, const Bytes& payload, uint8_t sum) {
    head.insert(head.end(), payload.begin(), payload.end());
    head.push_back(sum);
    return head;
}

// The cast keeps the low eight bits, so a long run wraps: from 0 with step 7, entry 37 is 259 and
// becomes 0x03.
Bytes iota_bytes(size_t n, uint8_t first, uint8_t step) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + step * i);
    }
    return b;
}

class ChipFrames : public SimTest {};

struct SendCase {
    const char* label;
    uint8_t channel;
    std::function<int()> send;
    Bytes frame;  // checksums worked out by hand
    const char* out;
};

// The payloads have to stand above kSendCases: concat copies them while that table is initialised,
// and objects of one source file are initialised from top to bottom.
const Bytes kSeed = iota_bytes(32, 0x00, 1);
const Bytes kMessage = iota_bytes(137, 0x00, 7);
const Bytes kInterval = iota_bytes(16, 0xF0, 1);
const Bytes kTestData = iota_bytes(9, 0x01, 1);

// A frame is AA 55, chip, command, payload and the low byte of the sum of the bytes before it. AA
// + 55 is FF, so init to chip 1 gives 0x100 and ends in 00; difficulty 8 for chip 0 gives FF + 00
// + 01 + 08 = 0x108 and ends in 08. The test frame is the exception: its full sum would end in 34,
// and without the 09 at byte 12 it ends in 2B.
const SendCase kSendCases[] = {
    {"init chip 0, sum wraps to FF",
     12,
     [] { return TQ7251_send_init(12, 0); },
     {0xAA, 0x55, 0x00, 0x00, 0xFF},
     "\n--- TQ7251_send_init UART12 ASIC0\n\n"},
    {"init chip 1, sum wraps to 00",
     12,
     [] { return TQ7251_send_init(12, 1); },
     {0xAA, 0x55, 0x01, 0x00, 0x00},
     "\n--- TQ7251_send_init UART12 ASIC1\n\n"},
    {"init chip 2 travels unchanged",
     1,
     [] { return TQ7251_send_init(1, 2); },
     {0xAA, 0x55, 0x02, 0x00, 0x01},
     "\n--- TQ7251_send_init UART1 ASIC2\n\n"},
    {"status chip 0",
     12,
     [] { return TQ7251_check_status(12, 0); },
     {0xAA, 0x55, 0x00, 0x04, 0x03},
     ""},
    {"status chip 1",
     3,
     [] { return TQ7251_check_status(3, 1); },
     {0xAA, 0x55, 0x01, 0x04, 0x04},
     ""},
    {"board temperature chip 0",
     12,
     [] { return TQ7251_get_board_temperature(12, 0); },
     {0xAA, 0x55, 0x00, 0x09, 0x08},
     ""},
    {"chip temperature chip 1",
     12,
     [] { return TQ7251_get_asic_temperature(12, 1); },
     {0xAA, 0x55, 0x01, 0x0A, 0x0A},
     ""},
    {"nonce difficulty 8 chip 0",
     12,
     [] { return TQ7251_set_nonce_diff(12, 0, 8); },
     {0xAA, 0x55, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x08},
     ""},
    {"nonce difficulty 8 chip 1",
     12,
     [] { return TQ7251_set_nonce_diff(12, 1, 8); },
     {0xAA, 0x55, 0x01, 0x01, 0x08, 0x00, 0x00, 0x00, 0x09},
     ""},
    {"nonce difficulty chip 255 summed like any byte",
     1,
     [] { return TQ7251_set_nonce_diff(1, 255, 0x7F); },
     {0xAA, 0x55, 0xFF, 0x01, 0x7F, 0x00, 0x00, 0x00, 0x7E},
     ""},
    {"seed 00..1F chip 1", 12, [] { return TQ7251_set_seed(12, 1, kSeed.data()); },
     concat({0xAA, 0x55, 0x01, 0x02}, kSeed, 0xF2), ""},
    {"message i*7 chip 0", 12, [] { return TQ7251_set_message(12, 0, kMessage.data()); },
     concat({0xAA, 0x55, 0x00, 0x03}, kMessage, 0xBE), ""},
    {"nonce interval F0..FF chip 1", 12,
     [] { return TQ7251_set_nonce_interval(12, 1, kInterval.data()); },
     concat({0xAA, 0x55, 0x01, 0x05}, kInterval, 0x7D), ""},
    {"test frame leaves byte 12 out of its sum",
     12,
     [] { return TQ7251_test(12, 0, kTestData.data()); },
     {0xAA, 0x55, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x2B},
     "\n--- TQ7251_test\n\n"},
};

class Sender : public ChipFrames, public ::testing::WithParamInterface<SendCase> {};

TEST_P(Sender, PutsItsWorkedFrameOnTheChannelAndReturnsItsLength) {
    const SendCase& c = GetParam();
    boot_mapped();
    int result = -1;
    EXPECT_EQ(capture([&] { result = c.send(); }).out, c.out);
    EXPECT_EQ(result, static_cast<int>(c.frame.size()));
    const Sent s = sent_on(c.channel, take_accesses());
    // Stops here on any other count: controls[0] is read next, and sent_on has cut the bytes only
    // when there is exactly one.
    ASSERT_EQ(s.controls.size(), 1u) << "one frame, one start of transmission";
    EXPECT_EQ(s.controls[0], 0x80000000u | c.frame.size());
    // Rounds up to whole words: 5 bytes take 2, 9 take 3 and the 142 of the message frame take 36.
    EXPECT_EQ(s.data_words, (c.frame.size() + 3) / 4);
    EXPECT_EQ(s.bytes, c.frame);
}

INSTANTIATE_TEST_SUITE_P(, Sender, ::testing::ValuesIn(kSendCases), cases::ByLabel());

TEST_F(ChipFrames, BuildFrameClearsStaleBytesAndNeverWritesPastItsLength) {
    // Two bytes longer than the longest frame built here, so that a write just past the frame
    // lands in the array, where the EE fill shows it.
    uint8_t frame[12];
    memset(frame, 0xEE, sizeof frame);
    const uint8_t payload[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    // A firmware block shorter than its frame: zeros after the payload.
    TQ7251_build_frame(frame, 10, 1, TQ7251_CMD_BIN_WITH_ENDING, payload, 3);
    // Ten bytes leave room for five of payload; three are given and two are zero. The sum is FF +
    // 01 + 07 + 01 + 02 + 03 = 0x10D, kept as 0D.
    const Bytes expected = {0xAA, 0x55, 0x01, 0x07, 0x01, 0x02, 0x03, 0x00, 0x00, 0x0D};
    EXPECT_EQ(Bytes(frame, frame + 10), expected);
    EXPECT_EQ(frame[10], 0xEE);
    // A payload longer than the frame's room is cut to it.
    memset(frame, 0xEE, sizeof frame);
    // Seven bytes leave room for two of payload, so 01 and 02 go in and the sum covers only these:
    // FF + 00 + 02 + 01 + 02 = 0x104. The comparison takes in an eighth byte, which must still be
    // EE.
    TQ7251_build_frame(frame, 7, 0, TQ7251_CMD_SEED, payload, sizeof payload);
    EXPECT_EQ(Bytes(frame, frame + 8), (Bytes{0xAA, 0x55, 0x00, 0x02, 0x01, 0x02, 0x04, 0xEE}));
    // Too short for a frame at all: untouched.
    memset(frame, 0xEE, sizeof frame);
    // Five bytes are the least a frame can have: two of header, then chip, command and sum.
    TQ7251_build_frame(frame, 4, 0, TQ7251_CMD_INIT, nullptr, 0);
    EXPECT_EQ(frame[0], 0xEE);
}

struct UnsupportedCase {
    const char* label;
    // A plain function pointer, unlike the std::function of SendCase, so that the table can be
    // constexpr; the lambdas must therefore capture nothing.
    int (*send)();
    const char* out;
};

const Bytes kElevens(32, 0x11);

// The init prints its own line before it tries to send, so that line comes ahead of the refusal;
// the other two leave the refusal as the only output.
constexpr UnsupportedCase kUnsupportedCases[] = {
    {"init on 5", [] { return TQ7251_send_init(5, 0); },
     "\n--- TQ7251_send_init UART5 ASIC0\n\nuart_send: The uart5 is not supported!!!\n"},
    {"seed on 0", [] { return TQ7251_set_seed(0, 1, kElevens.data()); },
     "uart_send: The uart0 is not supported!!!\n"},
    {"status on 200", [] { return TQ7251_check_status(200, 0); },
     "uart_send: The uart200 is not supported!!!\n"},
};

class UnsupportedChannel : public ChipFrames,
                           public ::testing::WithParamInterface<UnsupportedCase> {};

TEST_P(UnsupportedChannel, SendsNothingAndAddsNoMessageOfItsOwn) {
    const UnsupportedCase& c = GetParam();
    sim::World& w = boot_mapped();
    int result = -1;
    EXPECT_EQ(capture([&] { result = c.send(); }).out, c.out);
    // A refused send returns 0 where an accepted one returns its frame length, so a caller can
    // tell them apart.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(take_accesses().empty());
    EXPECT_EQ(w.locks_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, UnsupportedChannel, ::testing::ValuesIn(kUnsupportedCases),
                         cases::ByLabel());

class ChipReplies : public SimTest {
  protected:
    // -1 differs from the results that the check-ack tests expect, 0 for success included, so a
    // stored result cannot be taken for an untouched entry.
    void SetUp() override {
        SimTest::SetUp();
        fill_ack_record(-1);  // every entry as after the run-state reset
    }

    // Flat indices (channel * 32 + chip * 16 + command) of entries that no longer read -1.
    static std::vector<int> changed_entries() {
        std::vector<int> changed;
        for (int ch = 0; ch < TQ7251_CHANNELS; ++ch) {
            for (int chip = 0; chip < TQ7251_CHIPS; ++chip) {
                for (int cmd = 0; cmd < TQ7251_COMMANDS; ++cmd) {
                    if (TQ7251_ack_record[ch][chip][cmd] != -1) {
                        changed.push_back(ch * 32 + chip * 16 + cmd);
                    }
                }
            }
        }
        return changed;
    }
};

TEST_F(ChipReplies, FindHeaderLooksOnlyInsideTheGivenLength) {
    struct Case {
        Bytes bytes;
        uint32_t length;
        int result;
    };
    // The result is the index of the 55. In 55 55 AA the first 55 finds no partner, and the second
    // must still be tried as a start, which gives 1.
    const Case cases[] = {
        {{0x55, 0x55, 0xAA}, 3, 1},
        {{0xAA, 0x55, 0xAA}, 3, 1},
        {{0x55, 0xAA}, 2, 0},
        {{0x00, 0x55, 0x00, 0xAA, 0x55, 0xAA}, 6, 4},
        {{0xAA, 0x55}, 2, -102},  // the command header is not a reply header
        {{0x55}, 1, -102},
        {{0x55, 0xAA}, 1, -102},  // the AA lies past the length
        {{0x00, 0x55, 0xAA}, 2, -102},
        {{}, 0, -102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + " length " + std::to_string(c.length));
        EXPECT_EQ(TQ7251_find_header(c.bytes.data(), c.length), c.result);
    }
}

TEST_F(ChipReplies, CheckAckTurnsEveryStatusIntoItsResultAndRecordsIt) {
    struct Case {
        uint8_t status;
        int result;
        const char* out;
    };
    // The cases stand on both sides of each border: 0x10 to 0x14 keep their own number, the other
    // values tried between 0x01 and 0x7F become 99, and from 0x80 up the result is -105.
    const Case cases[] = {
        {0x00, 0, ""},
        {0x10, 16, "\n!!! TQ7251_check_ack: TQ7251 received data crc error!!! \n\n"},
        {0x11, 17, "\n!!! TQ7251_check_ack: TQ7251 not enough memory!!! \n\n"},
        {0x12, 18, "\n!!! TQ7251_check_ack: TQ7251 local memory not enough!!! \n\n"},
        {0x13, 19, "\n!!! TQ7251_check_ack: TQ7251 command parameter error!!! \n\n"},
        {0x14, 20, "\n!!! TQ7251_check_ack: TQ7251 command index error!!! \n\n"},
        {0x01, 99, "\n!!! TQ7251_check_ack: TQ7251 do not support this command!!! \n\n"},
        {0x0F, 99, "\n!!! TQ7251_check_ack: TQ7251 do not support this command!!! \n\n"},
        {0x15, 99, "\n!!! TQ7251_check_ack: TQ7251 do not support this command!!! \n\n"},
        {0x7F, 99, "\n!!! TQ7251_check_ack: TQ7251 do not support this command!!! \n\n"},
        {0x80, -105,
         "\n!!! TQ7251_check_ack: TQ7251 we send out command, but we receive nonce!!! \n\n"},
        {0xFF, -105,
         "\n!!! TQ7251_check_ack: TQ7251 we send out command, but we receive nonce!!! \n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.status));
        // The entry is overwritten whatever it held. 17 is also what status 0x11 gives, so for
        // that status the other two starting values are the ones that show the store.
        for (int before : {-1, 17, 255}) {
            TQ7251_ack_record[12][1][6] = before;
            int result = 0;
            EXPECT_EQ(capture([&] { result = TQ7251_check_ack(12, 1, 6, c.status); }).out, c.out);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(TQ7251_ack_record[12][1][6], c.result);
        }
    }
}

TEST_F(ChipReplies, CheckAckWritesTheEntryAtItsFlatIndexAndNoOther) {
    struct Case {
        uint8_t channel, chip, command;
        int flat;
    };
    // Worked out by hand: 12 * 32 + 1 * 16 + 6 = 406. The first and the last entry, 0 and 511, are
    // among the cases.
    const Case cases[] = {{12, 1, 6, 406}, {0, 0, 0, 0}, {1, 0, 10, 42}, {15, 1, 15, 511}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flat);
        fill_ack_record(-1);  // every entry as after the run-state reset
        capture([&] { TQ7251_check_ack(c.channel, c.chip, c.command, 0x13); });
        EXPECT_EQ(changed_entries(), std::vector<int>{c.flat});
    }
}

TEST_F(ChipReplies, CheckAckOutsideTheRecordReportsAndStoresNothing) {
    struct Case {
        uint8_t channel, chip, command, status;
        int result;
        const char* out;
    };
    // Each index is tried one past its end, and the chip also at 255. The result still follows
    // from the status; only the store is left out, and its message comes after the status message.
    const Case cases[] = {
        {16, 0, 0, 0x00, 0,
         "\n!!! TQ7251_check_ack: UART16 ASIC0 command:0 is outside the ack record, not "
         "recorded!!! \n\n"},
        {12, 2, 6, 0x00, 0,
         "\n!!! TQ7251_check_ack: UART12 ASIC2 command:6 is outside the ack record, not "
         "recorded!!! \n\n"},
        {12, 255, 7, 0x10, 16,
         "\n!!! TQ7251_check_ack: TQ7251 received data crc error!!! \n\n"
         "\n!!! TQ7251_check_ack: UART12 ASIC255 command:7 is outside the ack record, not "
         "recorded!!! \n\n"},
        {1, 0, 16, 0x80, -105,
         "\n!!! TQ7251_check_ack: TQ7251 we send out command, but we receive nonce!!! \n\n"
         "\n!!! TQ7251_check_ack: UART1 ASIC0 command:16 is outside the ack record, not "
         "recorded!!! \n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        fill_ack_record(-1);  // every entry as after the run-state reset
        int result = 1;
        EXPECT_EQ(
            capture([&] { result = TQ7251_check_ack(c.channel, c.chip, c.command, c.status); }).out,
            c.out);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(changed_entries().empty());
        for (const auto& t : TQ7251_temperature) {
            EXPECT_EQ(t, 0);
        }
    }
}

// A nonce reply of n nonces at offset 2 of its buffer, behind two bytes that are not part of
// it: 55 AA chip 04 count id, then tm and 8 nonce bytes per nonce, then the checksum.
Bytes nonce_reply(uint8_t count, uint32_t n) {
    // The two EE bytes make a read that ignores the start offset miss the header. The count byte
    // is passed in apart from n, so that a reply can claim a number of nonces it does not hold.
    Bytes b = {0xEE, 0xEE, 0x55, 0xAA, 0x00, 0x04, count, 0x5A};
    for (uint32_t k = 0; k < n; ++k) {
        b.push_back(static_cast<uint8_t>(0x10 + k));
        b.insert(b.end(), 8, 0xC3);
    }
    b.push_back(0x00);  // not checked here
    return b;
}

constexpr const char* kIncomplete = "\n!!!TQ7251_check_nonce: nonce data are not incomplete\n";
constexpr const char* kAckForNonce =
    "\n!!! TQ7251_check_nonce: TQ7251 we want get nonce, but we receive ack for "
    "command!!! \n\n";

struct NonceCase {
    const char* label;
    Bytes data;
    // A half-open range in the buffer. A whole reply takes 6 + 9 * n + 1 bytes: 7 without a nonce
    // (2 to 9), 16 with one (2 to 18), 25 with two (2 to 27).
    uint32_t start, end;
    int32_t tm_before;
    int result;
    int32_t tm_after;
    const char* out;
};

// A length that is not 7 + 9 * n gives -108 before the count byte matters. After that, a count
// byte without bit 7 is an acknowledgement and gives -106. When the claimed number and the length
// disagree, the length wins and the result is still 0.
const NonceCase kNonceCases[] = {
    {"no nonce", nonce_reply(0x80, 0), 2, 9, 0, 0, 0,
     "\n---TQ7251_check_nonce: No nonce come back\n"},
    {"ack in place of nonces", nonce_reply(0x00, 0), 2, 9, 0, -106, 0, kAckForNonce},
    {"one nonce", nonce_reply(0x81, 1), 2, 18, 0, 0, 8,
     "\n---TQ7251_check_nonce: UART12 ASIC1 message id = 0x5a, tm = 0x10 8\n"},
    {"count disagrees with length", nonce_reply(0x83, 1), 2, 18, 0, 0, 8,
     "\n!!! TQ7251_check_nonce: TQ7251 tell us there are 3 nonce, but we calculate out "
     "there are 1 nonce!!! \n\n"
     "\n---TQ7251_check_nonce: UART12 ASIC1 message id = 0x5a, tm = 0x10 8\n"},
    {"two nonces on a running total", nonce_reply(0x82, 2), 2, 27, 40, 0, 56,
     "\n---TQ7251_check_nonce: UART12 ASIC1 message id = 0x5a, tm = 0x10 48\n"
     "\n---TQ7251_check_nonce: UART12 ASIC1 message id = 0x5a, tm = 0x11 56\n"},
    {"length 10", nonce_reply(0x81, 1), 2, 12, 0, -108, 0, kIncomplete},
    {"length 3", nonce_reply(0x81, 1), 2, 5, 0, -108, 0, kIncomplete},
    {"length 0", nonce_reply(0x81, 1), 2, 2, 0, -108, 0, kIncomplete},
    {"wrong length wins over the ack check", nonce_reply(0x00, 1), 2, 12, 0, -108, 0, kIncomplete},
    {"end before start", nonce_reply(0x80, 0), 9, 2, 0, -108, 0, kIncomplete},
};

class NonceCheck : public ChipReplies, public ::testing::WithParamInterface<NonceCase> {};

TEST_P(NonceCheck, CountsFromTheLengthAndReportsEachNonce) {
    const NonceCase& c = GetParam();
    // The total is a global that outlives a call, so each case sets it. It grows by 8 a nonce, not
    // by the tm in the reply: 40 becomes 48, then 56.
    total_tm = c.tm_before;
    int result = 1;
    EXPECT_EQ(
        capture([&] { result = TQ7251_check_nonce(12, 1, c.data.data(), c.start, c.end); }).out,
        c.out);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(total_tm, c.tm_after);
    EXPECT_TRUE(changed_entries().empty()) << "the nonce check records nothing";
}

INSTANTIATE_TEST_SUITE_P(, NonceCheck, ::testing::ValuesIn(kNonceCases), cases::ByLabel());

}  // namespace
