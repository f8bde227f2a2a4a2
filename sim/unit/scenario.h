// What a simulated control unit looks like: fitted boards, files, missing devices, faults.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sched/clock.h"

namespace sim {

// The three hash-board connectors, as bits of the power-enable register.
enum Connector : uint8_t { kJ2 = 1, kJ3 = 2, kJ4 = 4 };

struct ConnectorInfo {
    Connector connector;
    const char* name;
    uint32_t id_word;
    uint8_t channels[2];
};
constexpr ConnectorInfo kConnectorInfo[] = {
    {kJ2, "J2", 0x01000302u, {1, 8}},
    {kJ3, "J3", 0x02000C04u, {2, 10}},
    {kJ4, "J4", 0x04003008u, {3, 12}},
};

enum class Device { kFpga, kFpgaMem, kLcd, kRedLed, kGreenLed, kKey };

// What stands at a file's path, as stat tells it. A device node reads like /dev/zero: zeros
// without end.
enum class FileKind { kRegular, kDirectory, kFifo, kDevice };

// A board put into (--insert) or taken out of (--remove) a connector at a virtual time. Either
// takes kPlugBounceNs, over which the board's contacts bounce (see hw/connectors.h).
struct PlugEvent {
    Connector connector;
    bool insert;
    uint64_t at_ns;
};
constexpr uint64_t kPlugBounceNs = 200 * kNsPerMs;
constexpr uint64_t kBounceSlotNs = 20 * kNsPerMs;

// A press of the front-panel key (--key) holds it down this long. Its GPIO value file reads
// "1\n" while the key is released and "0\n" while it is pressed (the key pulls its line low).
constexpr uint64_t kKeyPressNs = 200 * kNsPerMs;
constexpr char kKeyReleased = '1';
constexpr char kKeyPressed = '0';

struct Fault {
    enum class Kind {
        kSilent,         // silent:CH:CHIP
        kInitAfter,      // init-after:CH:CHIP:N
        kStatus,         // status:CH:CHIP:B:S
        kReplyStatus,    // reply-status:CH:CHIP:CODE:S
        kBadSum,         // bad-sum:CH:CHIP:B
        kNoHeader,       // no-header:CH:CHIP:B
        kNoise,          // noise:CH:CHIP:B:N
        kFpgaInitStuck,  // fpga-init-stuck
        kTxStuck,        // tx-stuck:CH
        kNoMemory,       // no-memory:N
        kIgnore,         // ignore:CH:CHIP:CODE
        kNoNonce,        // no-nonce:CH:CHIP
        kDiskFull,       // disk-full: the host's disk takes no byte of a result file
        kDiskFullAfter,  // disk-full-after:N: it takes the program's first N writes, then fills
    };
    Kind kind;
    uint32_t channel = 0;
    uint32_t chip = 0;
    uint32_t block = 0;  // block number, command code or count, by kind
    uint32_t value = 0;  // status byte or count, by kind
};

// Parses one fault as written on the command line; nullopt with `error` set when malformed.
std::optional<Fault> parse_fault(std::string_view text, std::string* error);

struct Scenario {
    uint8_t boards = kJ2 | kJ3 | kJ4;  // connectors that carry a board from time 0
    // Boards put in and taken out during the run, in any order.
    std::vector<PlugEvent> plug_events;
    // The word in the identification register for the whole run; nullopt: the word that the
    // boards in give at each moment (hw/connectors.h).
    std::optional<uint32_t> board_id;
    // Virtual times at which the front-panel key is pressed, in any order (kKeyPressNs each).
    std::vector<uint64_t> key_presses;
    uint32_t fpga_mode_word = 0x00000725u;
    uint64_t fpga_init_ns = 25 * kNsPerMs;         // how long the FPGA init handshake runs
    std::optional<std::vector<uint8_t>> firmware;  // nullopt: no firmware file
    // The firmware file's size as the file system reports it exceeds what its reads give by
    // this many bytes: a file that shrank after its size was read.
    uint64_t firmware_short_by = 0;
    // What stands at the firmware's path; anything but a regular file has no contents.
    FileKind firmware_kind = FileKind::kRegular;
    std::optional<std::string> config = std::string("Name=Q7\n");
    std::set<Device> missing;
    std::set<Device> unmappable;  // present, but mapping them fails (fpga, fpga-mem)
    // Wall time that registers may be polled without a sleep before the watchdog stops the run.
    uint64_t watchdog_ms = 10000;
    std::vector<Fault> faults;
    uint64_t time_limit_ns = 7200 * kNsPerS;
    bool realtime = false;
    // What the program sees of the host: its name, and whether standard error counts as a
    // terminal (the progress line is written only to one).
    std::string host_name = "q7-sim";
    // The folder of this machine that holds the unit's lock file (its /run/lock): q7-sim runs
    // given the same folder are programs of one unit. Empty: the unit's lock is its own.
    std::string lock_dir;
    std::string state_dir;  // the unit's state folder (its inventory), a folder of this machine
    bool stderr_terminal = false;
    // A stop signal (SIGINT or SIGTERM) that arrives at a virtual time; it is taken at the
    // first sleep that reaches that time.
    struct StopSignal {
        int number;
        uint64_t at_ns;
    };
    std::optional<StopSignal> stop_signal;
    // Per-byte records, for tests: every byte each channel's wire carried (its tx and rx
    // logs) and the firmware bytes each chip accepted. Without them a run keeps counts only,
    // and its memory does not grow with the image (q7-sim, the benchmark).
    bool byte_records = true;

    bool has_fault(Fault::Kind kind) const;
    // The connectors that hold a board at some time of the run: --boards and every --insert.
    uint8_t boards_ever() const;
};

// UTC wall time, in seconds since 1970, at virtual time 0: 2026-01-01T00:00:00Z.
constexpr int64_t kUtcEpochSeconds = 1767225600;

// Parses a stop signal written as INT@SECONDS or TERM@SECONDS (virtual time, fractions
// allowed); nullopt when malformed.
std::optional<Scenario::StopSignal> parse_stop_signal(std::string_view text);
// Parses a number of seconds of virtual time, 0 to kMaxVirtualSeconds, fractions allowed, into
// nanoseconds; false when malformed or out of range.
bool parse_virtual_seconds(std::string_view text, uint64_t* ns);
// Parses CONNECTOR@SECONDS (J2, J3 or J4) as an insertion or a removal; nullopt when
// malformed.
std::optional<PlugEvent> parse_plug_event(std::string_view text, bool insert);
// The events sorted by time, those of the same time in their order.
std::vector<PlugEvent> in_time_order(std::vector<PlugEvent> events);
// Whether the insertions and removals can happen: each connector's alternate from its state
// at time 0 (a board goes into an empty connector and comes out of a full one), and one does
// not begin before the last has ended. False with `error` set.
bool check_plug_events(const Scenario& scenario, std::string* error);

// Whether a parsed fault can apply to the scenario's control unit: its channel offered by the
// FPGA and, for a chip's fault, carrying a fitted board; chip 0 or 1; a block of the image, a
// command answered with a status byte, a status byte, a bounded noise count. False with
// `error` set to what cannot apply. A chip's fault applies to whatever board is in the
// connector of its channel, so the connector must hold one at some time of the run.
bool check_fault(const Fault& fault, const Scenario& scenario, std::string* error);

// The largest firmware image and configuration file a scenario takes from the host. An image
// is at most as large as the FPGA memory; a configuration file is a few lines.
constexpr uint64_t kMaxFirmwareBytes = 16u * 1024 * 1024;
constexpr uint64_t kMaxConfigBytes = 1024 * 1024;
// The most noise bytes before an answer: with the six-byte answer behind them they fill the
// receive FIFO, and more would only be lost there.
constexpr uint32_t kMaxNoiseBytes = 1017;
// The latest virtual time a time limit or a stop signal may name.
constexpr double kMaxVirtualSeconds = 1e9;

// The deterministic image used when no firmware file is given.
std::vector<uint8_t> generated_image(uint32_t size);

// The identification word of the first fitted connector, 0 when none is fitted.
uint32_t default_board_id(uint8_t boards);
// The name of a connector ("J2"), or "" for none.
const char* connector_name(Connector connector);

}  // namespace sim
