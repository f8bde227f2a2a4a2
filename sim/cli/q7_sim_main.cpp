// q7-sim: runs one of the system's programs, unchanged, on a simulated control unit.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/program_table.h"
#include "cli/random_session.h"
#include "judge/judge.h"
#include "sched/clock.h"
#include "unit/scenario.h"
#include "unit/world.h"

namespace {

// The simulator's own exit statuses; main passes a program's status on unchanged beside them. The
// help text states the same four numbers as plain text, so a change here needs one there.
constexpr int kExitUsage = 64;
constexpr int kExitTimeLimit = 124;
constexpr int kExitStoppedOtherwise = 125;
constexpr int kExitFalseClaim = 126;
constexpr int kTeePipeBytes = 1 << 20;  // the judge's copy of standard output passes through it
constexpr useconds_t kTeeBatchUs = 1000;
constexpr uint32_t kDefaultImageBytes = 16384;   // the image generated when no file is named
constexpr size_t kTraceBufferBytes = 64 * 1024;  // the trace is written in blocks this large

// Printed as it stands with fputs, so a percent sign needs no escape. The defaults, limits and
// exit statuses in it are plain text that no constant feeds; a change to an option or a constant
// must be repeated here by hand.
constexpr const char* kHelp = R"(Usage: q7-sim [OPTION]... [-- ARG...]
Runs one of the system's programs, unchanged, on a simulated control unit and on virtual
time. ARG... are the program's arguments: "q7-sim -- 12 1" upgrades chip 1 of channel 12,
"q7-sim" alone upgrades every chip, "q7-sim --program=board-test -- --seconds=3" tests
the board. Standard output is exactly the program's; this simulator's summary goes to
standard error.

  --program=NAME        upgrade (default), board-test or station
  --boards=LIST         connectors that carry a hash board from the start: a comma list of
                        J2, J3, J4, or none (default J2,J3,J4)
  --insert=CONN@SECONDS a board goes into connector CONN (J2, J3 or J4) at that virtual
                        time; repeatable
  --remove=CONN@SECONDS the board of CONN comes out at that virtual time; repeatable. Either
                        takes 0.2 s, over which the identification word bounces; the chips
                        of a board answer only while it is fully in
  --id=WORD             identification word for the whole run: J2, J3, J4, none or a number
                        (0x... allowed); default the word of the boards in at each moment:
                        that of the first of J2, J3, J4 that holds one, 0 with none
  --key=SECONDS         the front-panel key is pressed at that virtual time for 0.2 s (its
                        value file reads 0 while pressed, 1 while released); repeatable
  --firmware=FILE       the firmware file the program finds: a regular file of at most
                        16 MiB (16777216 bytes)
  --firmware-size=N     instead, a generated deterministic image of N bytes, at most 16 MiB
                        (default 16384)
  --no-firmware         no firmware file at all
  --firmware-kind=KIND  what stands at the firmware's path: regular (default, the file
                        above), directory, fifo (no writer ever opens it) or device (a
                        device node that reads like /dev/zero); the last three instead of
                        any firmware file
  --config=FILE         the board configuration file, a regular file of at most 1 MiB
                        (default: the line "Name=Q7")
  --no-config           no board configuration file
  --missing=DEVICE      DEVICE does not exist: fpga, fpga-mem, lcd, red-led, green-led or
                        key; repeatable
  --fault=FAULT         repeatable; one of
                          silent:CH:CHIP             the chip never answers
                          init-after:CH:CHIP:N       it answers init from its N-th init on
                          status:CH:CHIP:B:S         it answers block B with status S
                          reply-status:CH:CHIP:CODE:S  it answers command CODE with status S
                          bad-sum:CH:CHIP:B          its answer to block B has a wrong sum
                          no-header:CH:CHIP:B        its answer to block B has no header
                          noise:CH:CHIP:B:N          N bytes of noise before that answer
                          fpga-init-stuck            the FPGA init handshake never ends
                          tx-stuck:CH                channel CH's transmit FIFO never drains
                          no-memory:N                the N-th heap allocation fails
                          ignore:CH:CHIP:CODE        it never answers command CODE
                          no-nonce:CH:CHIP           its status replies carry no nonce
                          disk-full                  the program's result file (a file of
                                                     this machine) meets a full disk: its
                                                     temporary file is made, the write
                                                     fails with ENOSPC and it is removed
                          disk-full-after:N          the disk takes the program's first N
                                                     writes of its files of this machine
                                                     (result, metrics, each log line), then
                                                     is full: a file's write fails as above,
                                                     a log line's after half of it fits
                        CH is a channel of a fitted or inserted board (1, 8 on J2; 2, 10
                        on J3; 3, 12 on J4), and the fault applies to whatever board is in
                        its connector; for tx-stuck any of 1, 2, 3, 8 to 14; CHIP 0 or 1;
                        B a block of the image, from 0; CODE 0, 1, 2, 3, 5, 8, 9 or 10;
                        S 0 to 255; N from 1 (noise: 1 to 1017 bytes; disk-full-after:
                        from 0)
  --time-limit=SECONDS  virtual time after which the run is stopped (default 7200)
  --trace=FILE          one line per register access: <us> <R|W> <register> 0x<value>
  --report=FILE         a JSON report of the run
  --realtime            really sleep, as the run would go on a control unit
  --signal=SIG@SECONDS  SIGINT (INT) or SIGTERM (TERM) arrives at that virtual time; the
                        program takes it at its first sleep that reaches it
  --stderr-tty          the program's standard error counts as a terminal (its progress
                        line then shows, before this simulator's summary)
  --no-summary          no summary of this simulator: standard error is the program's
                        alone, as on a control unit
  --host-name=NAME      the host name the program sees (default q7-sim); its UTC clock
                        starts at 2026-01-01T00:00:00Z
  --judge               after the run, check every claim the program made (its closing
                        lines, exit status, result, metrics and log files, LCD, LEDs and
                        power) against what really happened; a false claim is named on
                        standard error, goes into the report, and makes the exit 126
  --lock-dir=DIR        the folder of this machine that holds the simulated unit's lock file
                        (its /run/lock): runs given the same folder are programs of one
                        unit, and a second is refused while the first holds the lock;
                        default a lock of the unit's own
  --state-dir=DIR       the folder of this machine that is the simulated unit's state folder
                        (its /var/lib/q7-control-unit): the programs keep the unit's inventory
                        there (inventory.json), so that runs given the same folder share it;
                        without it no inventory is written unless --inventory=FILE is given
  --random=SEED         a random session: the seed draws a whole run of the program
                        (--program, else drawn too): its boards, their insertions, removals,
                        bounces and swaps, key presses, faults, stop signal, image, missing
                        devices and output paths, hostile ones among them. It is made in a
                        folder of its own (--random-dir=DIR, default a new one under $TMPDIR)
                        and run with the judge; the folder is removed unless the session
                        fails, and a failing session prints its q7-sim command line. Only
                        --program, --random-dir, --realtime (short sessions on real time) and
                        --random-show (print the session's command line, run nothing) go
                        with it. Exit status 0 when the session passed, 126 for a false
                        claim, 125 for any other failure (a crash, a sanitizer's report, an
                        exit status the program does not document)
  --help, --version

Exit status: the program's own; 124 when stopped at the time limit; 125 when stopped by the
watchdog (registers polled without a sleep), at a deadlock of the program's threads or at
an access that would crash the control unit; 126 when --judge found a false claim; 64 for a
bad option.
)";

// What parse() gathers for main. Most options write straight into `scenario`; the fields beside it
// hold what the simulator needs for itself or what can only be settled once the whole command line
// is known.
struct Cli {
    std::string program = "upgrade";
    sim::Scenario scenario;
    // The raw text of --id, turned into a word by settle(). Empty means the option was not given,
    // which leaves the scenario's own identification word as it is.
    std::optional<std::string> id;
    std::string trace_path;
    std::string report_path;
    bool summary = true;
    bool judge = false;
    std::vector<std::string> args;
    // Entry i is the text of scenario.faults[i]; settle() relies on the two lists having the same
    // length and order.
    std::vector<std::string> fault_texts;  // the faults as given, for the messages
    std::optional<int> done;               // set by --help and --version: exit with it
};

// Returns the exit status instead of leaving the process, so that callers can write `return
// usage_error(...)` and their locals are still destroyed.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "q7-sim: %s\nTry 'q7-sim --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

// Base 0 lets the prefix choose the base: "16" is 16, "0x10" is 16 and "010" is 8. `*value` is
// written even when the result is false, so callers look at the result first.
bool parse_u64(const char* text, unsigned long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 0);
    // Four refusals: overflow (errno is ERANGE, which is why it is cleared first), no digits at
    // all, text left after the number, and a leading minus, which strtoull would accept and turn
    // "-1" into the largest 64-bit value.
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

// A host descriptor, closed when it goes.
struct Descriptor {
    // Negative when the open failed; the destructor then has nothing to close.
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The contents of a regular file of at most `limit` bytes, or nullopt with `error` set. The
// file is opened without blocking (a FIFO would wait for a writer) and read with a bounded
// read, so that a file that grows while it is read is refused too.
std::optional<std::vector<uint8_t>> read_host_file(const std::string& path, uint64_t limit,
                                                   std::string* error) {
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    // The check is made on the opened descriptor and not on the path, so what is checked is what
    // is read. When the open fails, fstat is not called and errno is still the open's.
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    // A directory can be opened for reading, so the open alone does not refuse it. The
    // regular-file test below would, but with a vaguer message.
    if (S_ISDIR(st.st_mode)) {
        *error = "it is a directory";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "it is not a regular file";
        return std::nullopt;
    }
    const std::string too_large = "it is larger than " + std::to_string(limit) + " bytes";
    // Refuses a file that is plainly too large before any memory is taken for it. The loop repeats
    // the test on the bytes really read, because the reported size may be wrong or out of date.
    if (static_cast<uint64_t>(st.st_size) > limit) {
        *error = too_large;
        return std::nullopt;
    }
    // Up to one byte more than the limit is read, to see a file that grew past it or whose
    // size the file system does not know (it shows 0 for many files of /proc).
    constexpr uint64_t kFirstReadBytes = 64 * 1024;
    // One byte more than the reported size leaves room for the read that finds the end, without
    // growing. A 16384-byte file gets 65536 bytes; a file of exactly 1048576 bytes under a limit
    // of that size gets 1048577.
    std::vector<uint8_t> contents(static_cast<size_t>(std::min(
        limit + 1, std::max<uint64_t>(static_cast<uint64_t>(st.st_size) + 1, kFirstReadBytes))));
    size_t used = 0;
    for (;;) {
        // A full buffer must grow or be refused before the next read: a read of zero bytes returns
        // 0, which would pass for the end of the file.
        if (used == contents.size()) {
            // The buffer never holds more than limit + 1 bytes, so this is true only once that one
            // extra byte has been filled.
            if (used > limit) {
                *error = too_large;
                return std::nullopt;
            }
            // Doubles up to the cap. With a limit of 1048576 and a file that reports size 0, the
            // sizes run 65536, 131072, 262144, 524288, 1048576 and at last 1048577.
            contents.resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, 2 * used)));
        }
        const ssize_t n = ::read(file.fd, contents.data() + used, contents.size() - used);
        // A signal interrupted the read before it took anything; the same read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        // A read may return less than was asked for, so only a result of 0 ends the loop, not a
        // short one.
        used += static_cast<size_t>(n);
    }
    // Cuts off the unused tail, so that the size of the vector is the size of the file.
    contents.resize(used);
    return contents;
}

// Gathers the connectors' bits with OR, so order and repetition do not matter: "J2,J2" gives the
// same as "J2". The names must match exactly, in upper case.
std::optional<uint8_t> parse_boards(const std::string& list) {
    if (list == "none") {
        // No boards is a valid answer and must differ from nullopt, which means a malformed list.
        return uint8_t{0};
    }
    uint8_t boards = 0;
    // Every item must name a connector: no empty list, no empty item, no trailing comma.
    for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        // For the last item `comma` is npos, and the huge count that results is clipped by substr
        // to the end of the text. In "J2,J4" the first pass takes 2 characters from 0, the second
        // all from 3. After a trailing comma `start` equals the length, which substr still allows,
        // and the empty item is refused below.
        const std::string item = list.substr(start, comma - start);
        bool known = false;
        for (const sim::ConnectorInfo& c : sim::kConnectorInfo) {
            if (item == c.name) {
                boards |= c.connector;
                known = true;
            }
        }
        if (!known) {
            return std::nullopt;
        }
        if (comma == std::string::npos) {
            // The only way out with a value from the loop: the item just matched was the last one.
            return boards;
        }
        start = comma + 1;
    }
}

// Words are tried before numbers. "none" and "0" give the same word, and a connector's name gives
// the word that its row of the table holds.
std::optional<uint32_t> parse_id(const std::string& text) {
    if (text == "none") {
        return 0u;
    }
    for (const sim::ConnectorInfo& c : sim::kConnectorInfo) {
        if (text == c.name) {
            return c.id_word;
        }
    }
    unsigned long long v;
    // The number is parsed with 64 bits and then bounded, so that 0x100000000 is refused instead
    // of being cut down to 0.
    if (!parse_u64(text.c_str(), &v) || v > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

struct DeviceName {
    const char* name;  // as --missing takes it
    sim::Device device;
};

// The names accepted by --missing. They are spelled out again in that option's error message and
// in the help text, which a new row must be added to as well.
constexpr DeviceName kDevices[] = {
    {"fpga", sim::Device::kFpga},
    {"fpga-mem", sim::Device::kFpgaMem},
    {"lcd", sim::Device::kLcd},
    {"red-led", sim::Device::kRedLed},
    {"green-led", sim::Device::kGreenLed},
    {"key", sim::Device::kKey},
};

std::optional<sim::Device> parse_device(const std::string& name) {
    for (const DeviceName& d : kDevices) {
        if (name == d.name) {
            return d.device;
        }
    }
    return std::nullopt;
}

// The match is exact, and an unknown or empty name gives nullopt, which the option turns into its
// error message.
std::optional<sim::FileKind> parse_file_kind(const std::string& name) {
    struct {
        const char* name;
        sim::FileKind kind;
    } constexpr kKinds[] = {
        {"regular", sim::FileKind::kRegular},
        {"directory", sim::FileKind::kDirectory},
        {"fifo", sim::FileKind::kFifo},
        {"device", sim::FileKind::kDevice},
    };
    for (const auto& k : kKinds) {
        if (name == k.name) {
            return k.kind;
        }
    }
    return std::nullopt;
}

// Whether `path` names an existing folder of this machine.
bool is_folder(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as one. A folder that exists but
    // cannot be reached gives false too.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The options, each with what it does to the command line's settings; parse() hands them to
// getopt_long in this order. `apply` returns the message of a refused argument, nullopt when
// the option is taken.
using OptionError = std::optional<std::string>;
// `apply` is a plain function pointer, which the table's lambdas convert to because they capture
// nothing; all they change is reached through `cli`.
struct OptionForm {
    const char* name;
    int has_arg;  // no_argument or required_argument
    // An option without an argument gets an empty string here, never null.
    OptionError (*apply)(Cli& cli, const std::string& arg);
};

// Leaves `*contents` untouched on failure. `what` names the file's role within the message, as in
// "cannot use the firmware file 'x': it is a directory".
OptionError read_into(const std::string& path, uint64_t limit, const char* what,
                      std::vector<uint8_t>* contents) {
    std::string error;
    auto bytes = read_host_file(path, limit, &error);
    if (!bytes) {
        return std::string("cannot use the ") + what + " '" + path + "': " + error;
    }
    *contents = std::move(*bytes);
    return std::nullopt;
}

// A row checks its own argument only, because options may come in any order; what depends on
// several of them belongs in settle(). Given twice, an option replaces its earlier value, except
// for insert, remove, key, missing and fault, which add to what is there. A new option needs a row
// here and its lines in the help text.
const OptionForm kOptionForms[] = {
    {"program", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         // Any name is taken here; main looks it up once parsing is over, so a --help further on
         // still works after an unknown name.
         cli.program = arg;
         return std::nullopt;
     }},
    {"boards", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         auto boards = parse_boards(arg);
         if (!boards) {
             return "--boards takes a comma list of J2, J3, J4, or none, not '" + arg + "'";
         }
         cli.scenario.boards = *boards;
         return std::nullopt;
     }},
    {"insert", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         auto event = sim::parse_plug_event(arg, true);
         if (!event) {
             return "--insert takes J2, J3 or J4, '@' and a number of seconds, not '" + arg + "'";
         }
         // Whether the board can go in at that moment depends on the other boards and events, so
         // settle() judges the list as a whole.
         cli.scenario.plug_events.push_back(*event);
         return std::nullopt;
     }},
    {"remove", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         auto event = sim::parse_plug_event(arg, false);
         if (!event) {
             return "--remove takes J2, J3 or J4, '@' and a number of seconds, not '" + arg + "'";
         }
         // Removals join the same list as insertions, in command-line order; the flag given to
         // parse_plug_event is what tells them apart.
         cli.scenario.plug_events.push_back(*event);
         return std::nullopt;
     }},
    {"key", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         uint64_t ns = 0;
         if (!sim::parse_virtual_seconds(arg, &ns)) {
             return "--key takes a number of seconds, not '" + arg + "'";
         }
         // Kept in nanoseconds of virtual time, the unit in which the time limit is stored too.
         cli.scenario.key_presses.push_back(ns);
         return std::nullopt;
     }},
    {"id", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         cli.id = arg;
         return std::nullopt;
     }},
    {"firmware", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         std::vector<uint8_t> contents;
         // The file is read while the options are parsed, so an unusable one is a usage error
         // before anything runs. The scenario keeps the contents, not the path.
         if (auto error = read_into(arg, sim::kMaxFirmwareBytes, "firmware file", &contents)) {
             return error;
         }
         // Replaces the generated image that parse() puts in place first. Of --firmware,
         // --firmware-size and --no-firmware the last one given wins.
         cli.scenario.firmware = std::move(contents);
         return std::nullopt;
     }},
    {"firmware-size", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         unsigned long long n;
         // The bound also keeps the cast to 32 bits below lossless. Zero is accepted and asks for
         // an image of no bytes, which is not the same as having no file.
         if (!parse_u64(arg.c_str(), &n) || n > sim::kMaxFirmwareBytes) {
             return "--firmware-size takes a number of bytes up to " +
                    std::to_string(sim::kMaxFirmwareBytes);
         }
         cli.scenario.firmware = sim::generated_image(static_cast<uint32_t>(n));
         return std::nullopt;
     }},
    {"no-firmware", no_argument,
     [](Cli& cli, const std::string&) -> OptionError {
         // An empty optional stands for a missing file; an empty vector would be a file that
         // exists and has no contents.
         cli.scenario.firmware.reset();
         return std::nullopt;
     }},
    {"firmware-kind", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         auto kind = parse_file_kind(arg);
         if (!kind) {
             return "--firmware-kind takes regular, directory, fifo or device, not '" + arg + "'";
         }
         cli.scenario.firmware_kind = *kind;
         return std::nullopt;
     }},
    {"config", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         std::vector<uint8_t> contents;
         if (auto error = read_into(arg, sim::kMaxConfigBytes, "configuration file", &contents)) {
             return error;
         }
         // Built from the whole range, not from a C string, so zero bytes inside the file are
         // kept.
         cli.scenario.config = std::string(contents.begin(), contents.end());
         return std::nullopt;
     }},
    {"no-config", no_argument,
     [](Cli& cli, const std::string&) -> OptionError {
         cli.scenario.config.reset();
         return std::nullopt;
     }},
    {"missing", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         auto device = parse_device(arg);
         if (!device) {
             return "--missing takes fpga, fpga-mem, lcd, red-led, green-led or key, not '" + arg +
                    "'";
         }
         cli.scenario.missing.insert(*device);
         return std::nullopt;
     }},
    {"fault", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         std::string error;
         auto fault = sim::parse_fault(arg, &error);
         if (!fault) {
             return error;
         }
         // Only the form of the fault has been checked so far, since the boards and the image it
         // refers to may still follow on the command line. The text is pushed right beside it to
         // keep the two lists in step.
         cli.scenario.faults.push_back(*fault);
         cli.fault_texts.push_back(arg);
         return std::nullopt;
     }},
    {"time-limit", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         char* end = nullptr;
         const double seconds = std::strtod(arg.c_str(), &end);
         // Written as !(seconds > 0) because strtod accepts "nan", for which every comparison is
         // false: `seconds <= 0` would let it through. "inf" is caught by the upper bound.
         if (end == arg.c_str() || *end != '\0' || !(seconds > 0) ||
             seconds > sim::kMaxVirtualSeconds) {
             return "--time-limit takes a positive number of seconds";
         }
         // Fractions of a second count: 1.5 becomes 1500000000 ns. The bound is checked first
         // because converting a double too large for the integer type is undefined.
         cli.scenario.time_limit_ns =
             static_cast<uint64_t>(seconds * static_cast<double>(sim::kNsPerS));
         return std::nullopt;
     }},
    {"trace", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         // main reads an empty path as "no trace wanted", so an empty name would otherwise be
         // dropped without a word.
         if (arg.empty()) {
             return "--trace takes a file name";
         }
         cli.trace_path = arg;
         return std::nullopt;
     }},
    {"report", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         // Refused for the same reason as an empty trace name: main would take it for no report at
         // all.
         if (arg.empty()) {
             return "--report takes a file name";
         }
         cli.report_path = arg;
         return std::nullopt;
     }},
    {"realtime", no_argument,
     [](Cli& cli, const std::string&) -> OptionError {
         cli.scenario.realtime = true;
         return std::nullopt;
     }},
    {"signal", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         auto signal = sim::parse_stop_signal(arg);
         if (!signal) {
             return "--signal takes INT@SECONDS or TERM@SECONDS";
         }
         // The scenario holds a single stop signal, so a second --signal replaces the first.
         cli.scenario.stop_signal = signal;
         return std::nullopt;
     }},
    {"stderr-tty", no_argument,
     [](Cli& cli, const std::string&) -> OptionError {
         cli.scenario.stderr_terminal = true;
         return std::nullopt;
     }},
    {"no-summary", no_argument,
     [](Cli& cli, const std::string&) -> OptionError {
         cli.summary = false;
         return std::nullopt;
     }},
    {"judge", no_argument,
     [](Cli& cli, const std::string&) -> OptionError {
         cli.judge = true;
         return std::nullopt;
     }},
    {"host-name", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         if (arg.empty()) {
             return "--host-name takes a name";
         }
         cli.scenario.host_name = arg;
         return std::nullopt;
     }},
    {"lock-dir", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         // The folder must exist already and is not created, so a misspelt path ends here and not
         // in a run that quietly uses another lock.
         if (!is_folder(arg)) {
             return "--lock-dir takes an existing folder";
         }
         cli.scenario.lock_dir = arg;
         return std::nullopt;
     }},
    {"state-dir", required_argument,
     [](Cli& cli, const std::string& arg) -> OptionError {
         if (!is_folder(arg)) {
             return "--state-dir takes an existing folder";
         }
         cli.scenario.state_dir = arg;
         return std::nullopt;
     }},
    {"help", no_argument,
     [](Cli& cli, const std::string&) -> OptionError {
         std::fputs(kHelp, stdout);
         // Tells parse() to stop after this option. Options after it are not looked at and
         // settle() does not run, but an error in an option before it has already ended the parse.
         cli.done = 0;
         return std::nullopt;
     }},
    {"version", no_argument,
     [](Cli& cli, const std::string&) -> OptionError {
         std::printf("q7-sim %s\n", Q7_VERSION);
         cli.done = 0;
         return std::nullopt;
     }},
};

// What the options leave to be settled once all of them are known, whatever their order: the
// identification word follows the boards unless --id names it, the boards' insertions and
// removals must be able to happen, and each fault must apply to the boards and the image.
// The message of what cannot be, or nullopt.
OptionError settle(Cli* cli) {
    sim::Scenario& s = cli->scenario;
    // The kind overrides whatever the firmware options chose, --no-firmware included. This comes
    // before the fault checks, so that a fault naming a block is held against the contents that
    // the run will really have.
    if (s.firmware_kind != sim::FileKind::kRegular) {
        s.firmware = std::vector<uint8_t>();  // something stands at the path, with no contents
    }
    // Done here and not in the option's row, so that a later --id replaces an earlier one before
    // either is interpreted.
    if (cli->id) {
        auto id = parse_id(*cli->id);
        if (!id) {
            return std::string("--id takes J2, J3, J4, none or a number");
        }
        s.board_id = *id;
    }
    // The whole scenario is passed because an event is possible or not depending on which boards
    // are fitted from the start. The first problem found is the one reported.
    if (std::string error; !sim::check_plug_events(s, &error)) {
        return error;
    }
    // Runs by index, since the message needs the text at the same position in the other list.
    for (size_t i = 0; i < s.faults.size(); ++i) {
        std::string error;
        if (!sim::check_fault(s.faults[i], s, &error)) {
            return "fault '" + cli->fault_texts[i] + "' cannot apply: " + error;
        }
    }
    return std::nullopt;
}

// Parses the command line into `cli`; returns -1 to go on, or an exit status.
int parse(int argc, char* argv[], Cli* cli) {
    // getopt_long reports an error by returning a character such as '?' (63) and the end as -1.
    // Values from 256 up cannot collide with either, and subtracting 256 gives the row: 256 is
    // "program", 257 is "boards".
    constexpr int kFirstValue = 256;  // getopt_long's value of the first option of the table
    std::vector<option> options;
    for (const OptionForm& form : kOptionForms) {
        // The vector's size before the push is the index of the row being added, which keeps the
        // values in step with kOptionForms. The names are string literals and outlive the vector.
        options.push_back(
            {form.name, form.has_arg, nullptr, kFirstValue + static_cast<int>(options.size())});
    }
    // getopt_long finds the end of its table by an entry of zeros; without it the scan would run
    // past the vector.
    options.push_back({nullptr, 0, nullptr, 0});

    // Set before the options are read, so that each firmware option can replace or remove it.
    cli->scenario.firmware = sim::generated_image(kDefaultImageBytes);
    // Silences getopt_long's own messages; usage_error prints the one that the user sees.
    opterr = 0;
    // getopt_long keeps its place in global variables; this makes the scan start at the first
    // argument, whatever went over argv before.
    optind = 1;
    int opt;
    // The "+" stops at the first argument that is not an option and keeps argv in order. In
    // "q7-sim 12 --judge" the scan ends at 12, and --judge goes to the program.
    while ((opt = getopt_long(argc, argv, "+", options.data(), nullptr)) != -1) {
        const auto index = static_cast<size_t>(opt - kFirstValue);
        // The first test catches '?', for which `index` has wrapped to a huge number; the second
        // keeps the table access within bounds.
        if (opt < kFirstValue || index >= std::size(kOptionForms)) {
            return usage_error(std::string("unknown or incomplete option '") + argv[optind - 1] +
                               "'");
        }
        // optarg is null for an option without an argument, and a std::string must not be built
        // from a null pointer.
        if (auto error = kOptionForms[index].apply(*cli, optarg ? optarg : "")) {
            return usage_error(*error);
        }
        if (cli->done) {
            return *cli->done;
        }
    }
    // After the loop on purpose: "--fault" may stand before the "--boards" or "--insert" that
    // makes it applicable.
    if (auto error = settle(cli)) {
        return usage_error(*error);
    }
    // getopt_long has already stepped over a "--", so "q7-sim --judge -- 12 1" leaves just "12"
    // and "1".
    for (int i = optind; i < argc; ++i) {
        cli->args.emplace_back(argv[i]);
    }
    return -1;
}

struct FileCloser {
    // unique_ptr does not call its deleter for a null pointer, so a file that was never opened is
    // not closed. Closing also writes out what is still buffered.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A copy of what the program writes to standard output, for the judge: while it lives, fd 1
// is a pipe whose reader passes every byte on to the real standard output and keeps it.
class StdoutTee {
  public:
    StdoutTee() {
        int fds[2];
        // Text already buffered belongs to the real standard output; flushed later, it would go
        // through the pipe and be counted as the program's.
        std::fflush(stdout);
        // A second descriptor for the real standard output, which stays open when fd 1 is turned
        // into the pipe. The reader writes to it and finish() restores fd 1 from it.
        saved_ = ::dup(STDOUT_FILENO);
        // If either call fails, fd 1 stays as it was, no reader starts, and finish() returns an
        // empty text. Otherwise fd 1 must end up as the pipe's only writer in this process: fds[1]
        // is closed once it has been duplicated, or the reader would never see the end and join()
        // would wait for ever.
        if (saved_ < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        ::fcntl(fds[1], F_SETPIPE_SZ, kTeePipeBytes);  // a smaller pipe only blocks sooner
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        // The read end is captured by value because `fds` is gone when the constructor returns.
        // The thread also holds `this`, so the object must stay where it is, which the deleted
        // copy operations ensure.
        reader_ = std::thread([this, in = fds[0]] {
            char buffer[64 * 1024];
            for (;;) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                // Zero means that the last writer has gone and the pipe is empty, so nothing is
                // lost by stopping here.
                if (n <= 0) {
                    break;
                }
                // The program writes line by line; waking for each line would cost more than
                // the run. A millisecond's lines are passed on together.
                if (static_cast<size_t>(n) < sizeof buffer) {
                    ::usleep(kTeeBatchUs);
                }
                // Kept before it is passed on, so the judge's copy does not depend on whether the
                // real standard output takes the bytes.
                text_.append(buffer, static_cast<size_t>(n));
                // A write may take only a part. If 600 of 1000 bytes go out, the next round sends
                // the 400 that start at buffer + 600.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(saved_, buffer + done, static_cast<size_t>(n - done));
                    if (w < 0 && errno == EINTR) {
                        continue;
                    }
                    // Leaves the inner loop only. The pipe must go on being emptied, or the
                    // program would block as soon as it was full.
                    if (w <= 0) {
                        break;  // the reader of our standard output went: the copy goes on
                    }
                    done += w;
                }
            }
            ::close(in);
        });
    }
    // Restores fd 1 on every way out of the scope; after an explicit finish() the second call
    // finds nothing left to do.
    ~StdoutTee() { finish(); }
    StdoutTee(const StdoutTee&) = delete;
    StdoutTee& operator=(const StdoutTee&) = delete;

    // Gives fd 1 back and returns everything written to it.
    const std::string& finish() {
        // The order matters. The flush must come while fd 1 is still the pipe, so that buffered
        // text reaches the copy; fd 1 is then restored, which ends the reader's input; and only
        // after that can the join return.
        if (reader_.joinable()) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last writer
            reader_.join();
        }
        // Closed after the join because the reader writes to this descriptor until its end.
        // Setting it to -1 keeps a second call from closing a number that may have been given to
        // another file by then.
        if (saved_ >= 0) {
            ::close(saved_);
            saved_ = -1;
        }
        // No lock is needed, as the thread that appended to the text has ended. The reference is
        // good for as long as the tee lives.
        return text_;
    }

  private:
    int saved_ = -1;
    // Belongs to the reader thread while that runs; other code may look at it only after the join
    // in finish().
    std::string text_;
    // Joinable exactly while fd 1 is redirected, which is how finish() knows whether there is
    // something to undo.
    std::thread reader_;
};

}  // namespace

int main(int argc, char* argv[]) {
    // Comes before parse(), whose table has no --random and would refuse it as unknown. An empty
    // result means that this is an ordinary run.
    if (auto status = sim::random_main(argc, argv)) {
        return *status;
    }
    Cli cli;
    if (int status = parse(argc, argv, &cli); status >= 0) {
        return status;
    }
    const sim::Program* program = sim::find_program(cli.program);
    if (program == nullptr) {
        return usage_error("no program '" + cli.program + "' (known: " + sim::program_names() +
                           ")");
    }
    // Caught here as a usage error, status 64. run_program has its own check, but would report it
    // as a crash of the run, which ends in 125.
    if (program->entry == nullptr) {
        return usage_error("the program '" + cli.program + "' is not built into this q7-sim");
    }

    std::unique_ptr<std::FILE, FileCloser> trace;
    // Both output files are opened before the run, so that a path that cannot be written is
    // reported at once. Opening empties a file that already exists.
    if (!cli.trace_path.empty()) {
        trace.reset(std::fopen(cli.trace_path.c_str(), "w"));
        if (!trace) {
            return usage_error("cannot write the trace file '" + cli.trace_path + "'");
        }
        // Static because the stream uses the buffer until it is closed at the end of main, long
        // after this block has been left. setvbuf must come before the first write to the stream.
        static char buffer[kTraceBufferBytes];
        std::setvbuf(trace.get(), buffer, _IOFBF, sizeof buffer);
    }
    std::unique_ptr<std::FILE, FileCloser> report;
    if (!cli.report_path.empty()) {
        report.reset(std::fopen(cli.report_path.c_str(), "w"));
        if (!report) {
            return usage_error("cannot write the report file '" + cli.report_path + "'");
        }
    }

    cli.scenario.byte_records = false;  // nothing here reads them
    sim::World world(std::move(cli.scenario));
    // The pointer is null without --trace. The file still belongs to `trace`, which is declared
    // before the world and so is closed after the world has gone.
    world.fpga().set_trace(trace.get());
    std::optional<sim::OutputFiles> files;
    std::optional<StdoutTee> tee;
    if (cli.judge) {
        files.emplace(cli.program, cli.args, cli.scenario.state_dir);
        // Put in place right before the run, so that the captured text holds what the program
        // prints and not earlier output.
        tee.emplace();
    }
    const sim::World::Outcome outcome = sim::run_program(world, *program, cli.args);
    // Detaches the file once the run is over, so that nothing done with the world from here on
    // adds lines to the trace.
    world.fpga().set_trace(nullptr);

    // Stays empty without --judge; the report, the printed lines and the exit status below all
    // test it for that.
    std::optional<sim::JudgeVerdict> verdict;
    if (cli.judge) {
        sim::ProgramOutputs outputs;
        outputs.program = cli.program;
        outputs.args = cli.args;
        outputs.exit_status = outcome.exit_status;
        // Gives standard output back and waits for the reader, so the judge gets the text
        // complete, down to the last line.
        outputs.stdout_text = tee->finish();
        files->collect(&outputs);
        verdict = sim::judge_run(world, outputs);
    }

    if (cli.summary) {
        // Goes to standard error, because standard output must hold the program's text and nothing
        // else.
        std::fputs(world.summary(outcome, program->binary).c_str(), stderr);
    }
    if (report) {
        const std::string judged = verdict ? sim::judge_json(*verdict) : std::string();
        // A null pointer tells the report that no judging took place, which an empty string could
        // not do as clearly.
        std::fputs(world.report_json(outcome, verdict ? &judged : nullptr).c_str(), report.get());
    }
    // --no-summary hides a clean verdict, but a false claim is printed all the same, as it also
    // decides the exit status.
    if (verdict && (cli.summary || !verdict->false_claims.empty())) {
        std::fputs(sim::judge_lines(*verdict).c_str(), stderr);
    }
    // Takes precedence over the program's own status and over a stop: a run that exits with 0 but
    // made a false claim ends in 126.
    if (verdict && !verdict->false_claims.empty()) {
        return kExitFalseClaim;
    }
    // An outcome carries either an exit status or a stop, so past this test `outcome.stop` is set
    // and may be dereferenced.
    if (outcome.exit_status) {
        return *outcome.exit_status;
    }
    return outcome.stop->reason == sim::Stopped::Reason::kTimeLimit ? kExitTimeLimit
                                                                    : kExitStoppedOtherwise;
}
