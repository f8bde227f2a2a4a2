// q7-sim: runs one of the system's programs, unchanged, on a simulated control unit.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "programs.h"
#include "scenario.h"
#include "world.h"

namespace {

// All three statuses are nonnegative, which matters for this one: parse hands it back to main,
// where any value of 0 or more ends the process.
constexpr int kExitUsage = 64;
constexpr int kExitTimeLimit = 124;
constexpr int kExitStoppedOtherwise = 125;

// The text repeats facts kept elsewhere, so they have to change together: the exit statuses above,
// the 16384-byte default image set in parse, the device names in parse_device and the fault forms
// that sim::parse_fault accepts.
constexpr const char* kHelp = R"(Usage: q7-sim [OPTION]... [-- ARG...]
Runs one of the system's programs, unchanged, on a simulated control unit and on virtual
time. ARG... are the program's arguments: "q7-sim -- 12 1" upgrades chip 1 of channel 12,
"q7-sim" alone upgrades every chip, "q7-sim --program=board-test -- --seconds=3" tests
the board. Standard output is exactly the program's; this simulator's summary goes to
standard error.

  --program=NAME        upgrade (default) or board-test
  --boards=LIST         connectors that carry a hash board: a comma list of J2, J3, J4,
                        or none (default J2,J3,J4)
  --id=WORD             identification word: J2, J3, J4, none or a number (0x... allowed);
                        default the word of the first connector in --boards
  --firmware=FILE       the firmware file the program finds
  --firmware-size=N     instead, a generated deterministic image of N bytes (default 16384)
  --no-firmware         no firmware file at all
  --config=FILE         the board configuration file (default: the line "Name=Q7")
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
  --time-limit=SECONDS  virtual time after which the run is stopped (default 7200)
  --trace=FILE          one line per register access: <us> <R|W> <register> 0x<value>
  --report=FILE         a JSON report of the run
  --realtime            really sleep, as the run would go on a control unit
  --signal=SIG@SECONDS  SIGINT (INT) or SIGTERM (TERM) arrives at that virtual time; the
                        program takes it at its first sleep that reaches it
  --stderr-tty          the program's standard error counts as a terminal (its progress
                        line then shows, before this simulator's summary)
  --host-name=NAME      the host name the program sees (default q7-sim); its UTC clock
                        starts at 2026-01-01T00:00:00Z
  --help, --version

Exit status: the program's own; 124 when stopped at the time limit; 125 when stopped by the
watchdog (registers polled without a sleep), at a deadlock of the program's threads or at
an access that would crash the control unit; 64 for a bad option.
)";

// Everything the command line decides. The scenario describes the simulated unit and goes to the
// World; the other members are used by parse and main themselves.
struct Cli {
    std::string program = "upgrade";
    sim::Scenario scenario;
    // Kept as raw text until all options are read, because without it the word is derived from the
    // final set of boards.
    std::optional<std::string> id;
    // An empty path, here and in report_path, means that no such file is written.
    std::string trace_path;
    std::string report_path;
    std::vector<std::string> args;
};

// Returns the exit status as well as printing the message, so that a caller can report and leave
// in one return statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "q7-sim: %s\nTry 'q7-sim --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

// Base 0 lets the prefix choose the notation: "16" is 16, "0x10" is 16 and "010" is 8. On failure
// *value may still have been overwritten, so callers must look at the result first.
bool parse_u64(const char* text, unsigned long long* value) {
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so a stale
    // value would make a good number fail.
    errno = 0;
    *value = std::strtoull(text, &end, 0);
    // The end checks refuse text without digits and text with a tail such as "12x". The last test
    // is there because strtoull accepts a minus sign and wraps: "-1" would come out as
    // 18446744073709551615.
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

// Returns nullopt when the file cannot be opened. An empty file that opens gives an empty vector
// instead, so the program can be shown a file of zero bytes.
std::optional<std::vector<uint8_t>> read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Builds a mask with one bit per connector. "J2,J4" sets the bits of J2 and J4, and a name given
// twice changes nothing because the bits are combined with OR. A single unknown name rejects the
// whole list.
std::optional<uint8_t> parse_boards(const std::string& list) {
    if (list == "none") {
        return uint8_t{0};
    }
    uint8_t boards = 0;
    std::stringstream in(list);
    // An empty list yields no items and so gives 0, the same as "none". An empty item before a
    // comma, as in ",J2", matches no connector and is refused.
    for (std::string item; std::getline(in, item, ',');) {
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
    }
    return boards;
}

// Tries the word "none" first, then the connector names, then a number. Both "none" and "0" give
// the word 0.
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
    // The number is parsed in 64 bits, so that one too large for the 32-bit word is refused here
    // instead of being cut off by the cast below.
    if (!parse_u64(text.c_str(), &v) || v > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// Matches the whole name with case significant: "fpga" and "fpga-mem" are separate devices, and
// "FPGA" is unknown.
std::optional<sim::Device> parse_device(const std::string& name) {
    static const std::pair<const char*, sim::Device> kDevices[] = {
        {"fpga", sim::Device::kFpga},
        {"fpga-mem", sim::Device::kFpgaMem},
        {"lcd", sim::Device::kLcd},
        {"red-led", sim::Device::kRedLed},
        {"green-led", sim::Device::kGreenLed},
        {"key", sim::Device::kKey},
    };
    for (const auto& [text, device] : kDevices) {
        if (name == text) {
            return device;
        }
    }
    return std::nullopt;
}

// Parses the command line into `cli`; returns -1 to go on, or an exit status.
int parse(int argc, char* argv[], Cli* cli) {
    // The values start above the range of a char so that they cannot collide with the '?' that
    // getopt_long returns for a bad option, which has to reach the default case.
    enum {
        kProgram = 256,
        kBoards,
        kId,
        kFirmware,
        kFirmwareSize,
        kNoFirmware,
        kConfig,
        kNoConfig,
        kMissing,
        kFault,
        kTimeLimit,
        kTrace,
        kReport,
        kRealtime,
        kSignal,
        kStderrTty,
        kHostName,
        kHelpOpt,
        kVersion
    };
    static const option kOptions[] = {
        {"program", required_argument, nullptr, kProgram},
        {"boards", required_argument, nullptr, kBoards},
        {"id", required_argument, nullptr, kId},
        {"firmware", required_argument, nullptr, kFirmware},
        {"firmware-size", required_argument, nullptr, kFirmwareSize},
        {"no-firmware", no_argument, nullptr, kNoFirmware},
        {"config", required_argument, nullptr, kConfig},
        {"no-config", no_argument, nullptr, kNoConfig},
        {"missing", required_argument, nullptr, kMissing},
        {"fault", required_argument, nullptr, kFault},
        {"time-limit", required_argument, nullptr, kTimeLimit},
        {"trace", required_argument, nullptr, kTrace},
        {"report", required_argument, nullptr, kReport},
        {"realtime", no_argument, nullptr, kRealtime},
        {"signal", required_argument, nullptr, kSignal},
        {"stderr-tty", no_argument, nullptr, kStderrTty},
        {"host-name", required_argument, nullptr, kHostName},
        {"help", no_argument, nullptr, kHelpOpt},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    sim::Scenario& s = cli->scenario;
    // Set before the options are read, so that --firmware, --firmware-size and --no-firmware each
    // replace it. When several of them are given, the last one wins.
    s.firmware = sim::generated_image(16384);
    // Silences getopt's own messages; usage_error then prints the only one.
    opterr = 0;
    optind = 1;
    int opt;
    // The leading "+" stops the scan at the first argument that is not an option, so the simulated
    // program's arguments are neither reordered nor taken for options of this simulator. A "--"
    // ends the scan too and is skipped.
    while ((opt = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (opt) {
            case kProgram:
                cli->program = arg;
                break;
            case kBoards: {
                auto boards = parse_boards(arg);
                if (!boards) {
                    return usage_error("--boards takes a comma list of J2, J3, J4, or none");
                }
                s.boards = *boards;
                break;
            }
            case kId:
                // Not parsed yet, since a --boards option may still follow.
                cli->id = arg;
                break;
            case kFirmware: {
                // The file is read while parsing, so the scenario carries the contents and not the
                // path, and an unreadable file is reported before any simulation begins.
                auto contents = read_host_file(arg);
                if (!contents) {
                    return usage_error("cannot read the firmware file '" + arg + "'");
                }
                s.firmware = std::move(contents);
                break;
            }
            case kFirmwareSize: {
                unsigned long long n;
                // The ceiling is 2147483647 bytes, which also makes the narrowing to 32 bits below
                // lossless. Hexadecimal works here as well: 0x4000 asks for 16384 bytes.
                if (!parse_u64(optarg, &n) || n > 0x7FFFFFFFull) {
                    return usage_error("--firmware-size takes a number of bytes");
                }
                s.firmware = sim::generated_image(static_cast<uint32_t>(n));
                break;
            }
            case kNoFirmware:
                s.firmware.reset();
                break;
            case kConfig: {
                // Only failure to open is an error; an empty file gives an empty configuration,
                // which differs from the absent one that --no-config leaves.
                auto contents = read_host_file(arg);
                if (!contents) {
                    return usage_error("cannot read the configuration file '" + arg + "'");
                }
                s.config = std::string(contents->begin(), contents->end());
                break;
            }
            case kNoConfig:
                s.config.reset();
                break;
            case kMissing: {
                auto device = parse_device(arg);
                if (!device) {
                    return usage_error(
                        "--missing takes fpga, fpga-mem, lcd, red-led, green-led "
                        "or key, not '" +
                        arg + "'");
                }
                s.missing.insert(*device);
                break;
            }
            case kFault: {
                std::string error;
                auto fault = sim::parse_fault(arg, &error);
                if (!fault) {
                    return usage_error(error);
                }
                // Faults accumulate in command-line order, whereas most other options overwrite
                // what came before.
                s.faults.push_back(*fault);
                break;
            }
            case kTimeLimit: {
                char* end = nullptr;
                double seconds = std::strtod(optarg, &end);
                // Writing the test as !(seconds > 0) also refuses NaN, for which every comparison
                // is false. The upper bound of 1e9 seconds becomes 1e18 nanoseconds, which fits in
                // 64 bits; 0.5 becomes 500000000.
                if (end == optarg || *end != '\0' || !(seconds > 0) || seconds > 1e9) {
                    return usage_error("--time-limit takes a positive number of seconds");
                }
                s.time_limit_ns = static_cast<uint64_t>(seconds * 1e9);
                break;
            }
            case kTrace:
                cli->trace_path = arg;
                break;
            case kReport:
                cli->report_path = arg;
                break;
            case kRealtime:
                s.realtime = true;
                break;
            case kSignal: {
                auto signal = sim::parse_stop_signal(arg);
                if (!signal) {
                    return usage_error("--signal takes INT@SECONDS or TERM@SECONDS");
                }
                s.stop_signal = signal;
                break;
            }
            case kStderrTty:
                s.stderr_terminal = true;
                break;
            case kHostName:
                if (arg.empty()) {
                    return usage_error("--host-name takes a name");
                }
                s.host_name = arg;
                break;
            case kHelpOpt:
                // Goes to standard error because standard output is kept for the simulated
                // program. The returned 0 is not negative, so main stops there with success.
                std::fputs(kHelp, stderr);
                return 0;
            case kVersion:
                std::fprintf(stderr, "q7-sim %s\n", Q7_VERSION);
                return 0;
            default:
                return usage_error(std::string("unknown or incomplete option '") +
                                   argv[optind - 1] + "'");
        }
    }
    // Resolved after the loop, so the order of --id and --boards on the command line does not
    // matter.
    if (cli->id) {
        auto id = parse_id(*cli->id);
        if (!id) {
            return usage_error("--id takes J2, J3, J4, none or a number");
        }
        s.board_id = *id;
    } else {
        s.board_id = sim::default_board_id(s.boards);
    }
    // getopt_long leaves optind at the first argument it did not consume. For "q7-sim --boards=J2
    // -- 12 1" that is "12", so args becomes {"12", "1"}; the program's name is put in front later
    // by run_program.
    for (int i = optind; i < argc; ++i) {
        cli->args.emplace_back(argv[i]);
    }
    return -1;
}

// Lets unique_ptr own a C stream. It is called only for a pointer that is not null, so an unopened
// trace or report needs no check.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int main(int argc, char* argv[]) {
    Cli cli;
    // Help and version arrive here as 0 and usage errors as 64; only the negative result lets the
    // run go on.
    if (int status = parse(argc, argv, &cli); status >= 0) {
        return status;
    }
    const sim::Program* program = sim::find_program(cli.program);
    if (program == nullptr) {
        return usage_error("no program '" + cli.program + "' (known: upgrade, board-test)");
    }

    // Declared before the world, so it is destroyed after it and the stream stays open for as long
    // as the world exists.
    std::unique_ptr<std::FILE, FileCloser> trace;
    if (!cli.trace_path.empty()) {
        trace.reset(std::fopen(cli.trace_path.c_str(), "w"));
        if (!trace) {
            return usage_error("cannot write the trace file '" + cli.trace_path + "'");
        }
        // Static because the stream uses the buffer until it is closed, which happens as main's
        // locals are destroyed. It holds 65536 bytes, and setvbuf has to come before the first
        // write.
        static char buffer[1 << 16];
        std::setvbuf(trace.get(), buffer, _IOFBF, sizeof buffer);
    }
    std::unique_ptr<std::FILE, FileCloser> report;
    // Opened before the run although it is written after it, so that a bad path fails at once and
    // not at the end of a long simulation.
    if (!cli.report_path.empty()) {
        report.reset(std::fopen(cli.report_path.c_str(), "w"));
        if (!report) {
            return usage_error("cannot write the report file '" + cli.report_path + "'");
        }
    }

    sim::World world(cli.scenario);
    // The FPGA gets a plain pointer, null without --trace; ownership stays with the unique_ptr
    // above.
    world.fpga().set_trace(trace.get());
    const sim::World::Outcome outcome = sim::run_program(world, *program, cli.args);
    // Takes the stream away again as soon as the run is over, well before it is closed.
    world.fpga().set_trace(nullptr);

    std::fputs(world.summary(outcome, program->binary).c_str(), stderr);
    if (report) {
        std::fputs(world.report_json(outcome).c_str(), report.get());
    }
    // Tests whether a status is present, not whether it is nonzero, so a program that returned 0
    // leaves here too.
    if (outcome.exit_status) {
        return *outcome.exit_status;
    }
    // Without an exit status the run ended through a Stopped that run_program caught, so stop
    // holds a value and may be dereferenced.
    return outcome.stop->reason == sim::Stopped::Reason::kTimeLimit ? kExitTimeLimit
                                                                    : kExitStoppedOtherwise;
}
