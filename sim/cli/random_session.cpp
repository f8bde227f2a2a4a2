/*
 * Draws a whole simulator session from one seed, runs it in a child process and judges how it
 * ended. Builder turns the draws into command-line words and a list of fixtures without touching
 * the disk. One generator feeds all its choices, so adding, dropping or moving a draw changes what
 * a seed gives from there on. make_fixtures then creates the listed paths in order, run_child
 * starts this same binary with the words, and run_random_session reads its exit, standard error
 * and report. A passed session's folder is removed; a failed one is kept with a command that
 * repeats it.
 */
#include "cli/random_session.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "unit/scenario.h"

namespace sim {
namespace {

// Deterministic draws from one seed. Only the generator's raw output is used (the standard
// distributions may differ between libraries), so a seed draws the same session everywhere.
class Draw {
public:
    explicit Draw(uint64_t seed) : rng_(seed) {}
    // From 0 to n - 1. For n == 0 the result is 0 and the generator does not advance, so the draws
    // that follow are not shifted.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    // Both ends are included: between(2, 40) is 2 + below(39). Needs hi >= lo, since the
    // difference is unsigned and would wrap.
    uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
    // Takes one draw whatever p is. The drawn number is at most 99, so percent(100) holds every
    // time and percent(0) at no time.
    bool percent(unsigned p) { return below(100) < p; }
    template <typename T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }
    // The list must not be empty: below(0) gives 0, and items[0] would then be read out of range.
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }
    // Milliseconds from lo_ms to hi_ms.
    uint64_t ms(uint64_t lo_ms, uint64_t hi_ms) { return between(lo_ms, std::max(lo_ms, hi_ms)); }

private:
    std::mt19937_64 rng_;
};

// Milliseconds as a number of seconds for the command line ("12.5").
std::string seconds_text(uint64_t ms) {
    // The whole seconds come first, then the rest as three digits with trailing zeros cut: 12500
    // gives "12" and ".500", so "12.5"; 1005 gives "1.005"; 3000 stays "3".
    std::string text = std::to_string(ms / 1000);
    if (const uint64_t frac = ms % 1000; frac != 0) {
        char digits[8];
        std::snprintf(digits, sizeof digits, ".%03u", static_cast<unsigned>(frac));
        std::string f = digits;
        // Needs no check for an empty string: the fraction is not zero here, so a digit other than
        // 0 stops the loop before the point is reached.
        while (f.back() == '0') {
            f.pop_back();
        }
        text += f;
    }
    return text;
}

// Bytes in one block of the image; blocks() divides by it, and the drawn image sizes gather around
// its multiples.
constexpr uint32_t kBlock = 256;
// The longest virtual time of a short session: on real time, a board test of one second or
// one board at a station reaches its end.
constexpr uint64_t kShortSessionMs = 15000;

// The connectors in the identification word's order, with their channels.
struct Slot {
    // One connector: its name on the command line, its bit in a mask of boards and the two
    // channels its board brings. With two chips on a channel, a board has four chips.
    const char* name;
    uint8_t bit;
    int channels[2];
};
// The order matters: first_board() takes the first match, boards_list() joins names in it, and the
// inventory's places follow it.
constexpr Slot kSlots[] = {{"J2", kJ2, {1, 8}}, {"J3", kJ3, {2, 10}}, {"J4", kJ4, {3, 12}}};

// Draws one session. The members follow the order of the draws.
class Builder {
public:
    // The program is drawn only when none is given. That draw comes before the others, so one seed
    // gives different sessions with a named program and with a drawn one, even if both are the
    // same program.
    Builder(uint64_t seed, const std::string& program, const std::string& dir,
            SessionShape shape)
        : d_(seed), shape_(shape) {
        s_.seed = seed;
        s_.dir = dir;
        s_.program = program.empty() ? d_.pick(kRandomPrograms) : program;
        // Decided once for the session. The later draws read it to raise the chance of bad paths,
        // missing devices and malformed options.
        s_.hostile = d_.percent(18);
    }

    // Meant for one call per Builder, since the words and fixtures pile up in members. The image
    // comes before the program's own draws because their time estimates use its size. The result
    // is the simulator's words, then "--", then the program's arguments.
    RandomSession build() {
        // First in the fixture list, because later fixtures are placed inside this folder and
        // make_fixtures works from front to back.
        folder(out_dir());
        sim_.push_back("--program=" + s_.program);
        draw_image();
        if (s_.program == "upgrade") {
            draw_upgrade();
        } else if (s_.program == "board-test") {
            draw_board_test();
        } else {
            draw_station();
        }
        draw_unit();
        // Last, so that the draws before it stay those of the sessions without an inventory.
        draw_inventory();
        s_.words = sim_;
        s_.words.emplace_back("--");
        s_.words.insert(s_.words.end(), args_.begin(), args_.end());
        return s_;
    }

private:
    bool short_sessions() const { return shape_.short_sessions; }
    std::string out_dir() const { return s_.dir + "/out"; }
    // These helpers only note what is to be made. A parent folder has to be noted before anything
    // inside it, and a target that must exist before or beside its link needs its own entry.
    void folder(const std::string& path) { s_.fixtures.push_back({Fixture::Kind::kFolder, path, {}}); }
    void file(const std::string& path, std::string data) {
        s_.fixtures.push_back({Fixture::Kind::kFile, path, std::move(data)});
    }
    void link(const std::string& path, const std::string& target) {
        s_.fixtures.push_back({Fixture::Kind::kLink, path, target});
    }
    // Rounds up, so a started block counts: 256 bytes are 1 block, 257 bytes are (257 + 255) / 256
    // = 2, and no image is 0.
    uint64_t blocks() const { return (image_bytes_ + kBlock - 1) / kBlock; }
    // Virtual seconds one chip's upgrade takes, roughly: its init wait and pauses, then
    // its blocks.
    uint64_t chip_upgrade_ms() const { return 3000 + blocks() * 70; }

    // The image: odd sizes mostly, the default often, rarely a large one or none at all.
    void draw_image() {
        // One number picks the kind by rising bounds: 30 in 100 the default, 25 a listed odd size,
        // 20 near a block's edge, 10 of 40 to 400 KiB, 2 of some MiB, 7 a real file, 2 none and 4
        // something that is no regular file. A short session takes this draw too, then ignores it.
        const uint64_t r = d_.below(100);
        if (short_sessions()) {
            constexpr uint32_t kSmall[] = {1, 255, 256, 257, 600, 1024};
            image_bytes_ = d_.pick(kSmall);
            sim_.push_back("--firmware-size=" + std::to_string(image_bytes_));
        } else if (r < 30) {
            image_bytes_ = 16384;  // the default image, no option
        } else if (r < 55) {
            constexpr uint32_t kOdd[] = {1, 2, 255, 256, 257, 511, 512, 513, 1000, 4096};
            image_bytes_ = d_.pick(kOdd);
            sim_.push_back("--firmware-size=" + std::to_string(image_bytes_));
        } else if (r < 75) {
            // Lands one byte below, on or one byte above a whole number of blocks: a factor of 2
            // gives 511, 512 or 513.
            image_bytes_ = static_cast<uint32_t>(d_.between(2, 40) * kBlock + d_.between(0, 2) - 1);
            sim_.push_back("--firmware-size=" + std::to_string(image_bytes_));
        } else if (r < 85) {
            image_bytes_ = static_cast<uint32_t>(d_.between(40 * 1024, 400 * 1024));
            sim_.push_back("--firmware-size=" + std::to_string(image_bytes_));
        } else if (r < 87) {
            image_bytes_ = static_cast<uint32_t>(d_.between(1, 3) * 1024 * 1024 + d_.below(kBlock));
            sim_.push_back("--firmware-size=" + std::to_string(image_bytes_));
        } else if (r < 94) {
            // A file of the host, of random bytes.
            image_bytes_ = static_cast<uint32_t>(d_.between(1, 64 * 1024));
            // Each byte costs one draw, so the length of the file decides how far the generator
            // has moved for all that follows.
            std::string bytes(image_bytes_, '\0');
            for (char& c : bytes) {
                c = static_cast<char>(d_.below(256));
            }
            const std::string path = s_.dir + "/image.bin";
            file(path, std::move(bytes));
            sim_.push_back("--firmware=" + path);
        } else if (r < 96) {
            // A size of 0 makes blocks() 0, which keeps draw_fault() from naming a block that does
            // not exist. The next branch sets it for the same reason.
            image_bytes_ = 0;
            sim_.push_back("--no-firmware");
        } else {
            constexpr const char* kKinds[] = {"directory", "fifo", "device"};
            image_bytes_ = 0;
            sim_.push_back(std::string("--firmware-kind=") + d_.pick(kKinds));
        }
    }

    // An output path of the program's: a new name in a writable folder, or in the hostile
    // share one of the paths the programs must refuse or follow.
    std::string output_path(const std::string& name) {
        // Outside the hostile share the test below stops at its first half and takes no draw. A
        // hostile session still gets the plain path in 55 of 100 cases.
        const std::string plain = out_dir() + "/" + name;
        if (!s_.hostile || !d_.percent(45)) {
            return plain;
        }
        switch (d_.below(15)) {
            case 0:
                file(plain, "an older file\n");
                return plain;
            // The target is made as an empty file first, so this link leads to a file that exists,
            // unlike the dangling one further down.
            case 1:
                file(plain + ".target", "");
                link(plain, plain + ".target");
                return plain;
            case 2:
                link(plain, "/dev/null");
                return plain;
            case 3:
                s_.fixtures.push_back({Fixture::Kind::kFifo, plain, {}});
                return plain;
            case 4:
                folder(plain);
                return plain;
            // No fixture makes the "missing" folder, so the path has no parent folder.
            case 5:
                return s_.dir + "/missing/" + name;
            case 6:
                return "/proc/self/fd/1";
            case 7:
                return "/dev/null";
            // May be drawn for more than one output. The folder is then listed twice, which
            // make_fixtures accepts as it lets an existing folder pass.
            case 8:
                s_.fixtures.push_back({Fixture::Kind::kReadOnlyFolder, s_.dir + "/ro", {}});
                return s_.dir + "/ro/" + name;
            // A dangling link: the link itself is made, but the folder its target lies in is not.
            case 9:
                link(plain, s_.dir + "/missing/" + name);
                return plain;
            // 300 characters are more than the 255 bytes that common Linux file systems allow for
            // one name.
            case 10:
                return out_dir() + "/" + std::string(300, 'x');
            // The link leads to a folder, so opening it for writing fails although the name itself
            // is no folder.
            case 11:
                link(plain, out_dir());
                return plain;
            case 12:
                return "/dev/stdout";
            case 13:
                return name;  // relative: the session's folder is the working directory
            // The one number left, 14: a path that ends in a slash names the folder and no file in
            // it.
            default:
                return out_dir() + "/";
        }
    }

    // The outputs named by `options` ("--result", "--metrics", "--log"), each drawn with its
    // chance; in the hostile share two of them may name one file, also through a link.
    void draw_outputs(const std::vector<std::pair<std::string, unsigned>>& options) {
        // The paths drawn in this call; the first one is what a later option may be made to share.
        std::vector<std::string> given;
        for (const auto& [option, chance] : options) {
            if (!d_.percent(chance)) {
                continue;
            }
            // Cuts the two dashes: "--metrics" becomes "metrics.prom" and "--result" becomes
            // "result.json".
            const std::string name = option.substr(2) + (option == "--metrics" ? ".prom" : ".json");
            // Drawn even when the next step replaces it, so a fixture made for this path stays in
            // the session although no option names it.
            std::string path = output_path(name);
            if (!given.empty() && s_.hostile && d_.percent(25)) {
                path = given.front();
                // Half the clashes use the very same text, the other half a link beside it, so
                // comparing the two paths as strings is not enough to notice them.
                if (d_.percent(50)) {
                    link(out_dir() + "/alias-" + name, path);
                    path = out_dir() + "/alias-" + name;
                }
            }
            given.push_back(path);
            // Kept beyond this call: draw_inventory() may point the inventory at one of these
            // paths.
            outputs_.push_back(path);
            args_.push_back(option + "=" + path);
        }
        // A full disk from the start, or after the first few writes (a station's log line
        // then stops half-way).
        if (!given.empty() && d_.percent(s_.hostile ? 20 : 6)) {
            sim_.push_back(d_.percent(40) ? std::string("--fault=disk-full")
                                          : "--fault=disk-full-after:" + std::to_string(d_.between(0, 6)));
        }
    }

    // Faults on the chips of the boards that are ever in, and of the unit: mostly none or a
    // few, sometimes many.
    void draw_faults(uint8_t boards_ever) {
        // The bounds give no fault in 38 of 100 sessions, one in 30, two or three in 22 and four
        // to twelve in 10.
        const uint64_t r = d_.below(100);
        const uint64_t count = r < 38 ? 0 : r < 68 ? 1 : r < 90 ? d_.between(2, 3) : d_.between(4, 12);
        // The channels a fault may name. With J2 and J4 in, the list is 1, 8, 3, 12; with no board
        // it stays empty and draw_fault() turns to faults of the unit.
        std::vector<int> channels;
        for (const Slot& slot : kSlots) {
            if (boards_ever & slot.bit) {
                channels.insert(channels.end(), std::begin(slot.channels), std::end(slot.channels));
            }
        }
        for (uint64_t i = 0; i < count; ++i) {
            // An empty text means nothing fitting was drawn, so a session can hold fewer faults
            // than the count. Repeats are not filtered, and one chip may get several.
            std::string fault = draw_fault(channels);
            if (!fault.empty()) {
                sim_.push_back("--fault=" + fault);
            }
        }
    }

    // Callers must have checked that blocks() is not 0, since n - 1 would wrap. The first block,
    // the last one and any block are equally likely, which puts most weight on the two ends.
    std::string draw_block() {
        const uint64_t n = blocks();
        switch (d_.below(3)) {
            case 0:
                return "0";
            case 1:
                return std::to_string(n - 1);
            default:
                return std::to_string(d_.below(n));
        }
    }

    // Returns the text after "--fault=", or an empty one for no fault. An empty channel list is
    // allowed and leads to the unit's faults.
    std::string draw_fault(const std::vector<int>& channels) {
        constexpr uint32_t kStatuses[] = {0, 1, 16, 17, 18, 19, 20, 99, 128, 255};
        constexpr int kCodes[] = {0, 1, 2, 3, 5, 8, 9, 10};
        // Used twice: 94 and above means a fault of the unit, and below that r % 12 picks the
        // chip's fault without another draw. Kinds with two case labels come up about twice as
        // often.
        const uint64_t r = d_.below(100);
        // The unit's own faults, rare.
        if (channels.empty() || r >= 94) {
            switch (d_.below(4)) {
                case 0:
                    return "fpga-init-stuck";
                case 1: {
                    // Holds more channels than the three boards use, so the fault can also hit one
                    // that no board is on.
                    constexpr int kAll[] = {1, 2, 3, 8, 9, 10, 11, 12, 13, 14};
                    return "tx-stuck:" + std::to_string(d_.pick(kAll));
                }
                case 2:
                    return "no-memory:" + std::to_string(d_.between(1, 300));
                default:
                    // Without boards there is no other kind to fall back on, so a fault is still
                    // given; with boards the slot is left empty.
                    return channels.empty() ? std::string("no-memory:1") : std::string();
            }
        }
        // The address the chip faults start with, as channel and chip: "8:1" is chip 1 on channel
        // 8.
        const std::string chip =
            std::to_string(d_.pick(channels)) + ":" + std::to_string(d_.below(2));
        // With no image there is no block to name, so the kinds that need one turn into a fault
        // without a block: "silent", "no-nonce" or "ignore".
        const bool has_blocks = blocks() > 0;
        switch (r % 12) {
            case 0:
                return "silent:" + chip;
            case 1:
                return "init-after:" + chip + ":" + std::to_string(d_.between(1, 6));
            case 2:
            case 3:
                if (has_blocks) {
                    // The status comes from the listed values in 70 of 100 cases and is any byte
                    // from 0 to 255 in the rest.
                    return "status:" + chip + ":" + draw_block() + ":" +
                           std::to_string(d_.percent(70) ? d_.pick(kStatuses) : d_.below(256));
                }
                return "silent:" + chip;
            case 4:
            case 5:
                return "reply-status:" + chip + ":" + std::to_string(d_.pick(kCodes)) + ":" +
                       std::to_string(d_.percent(70) ? d_.pick(kStatuses) : d_.below(256));
            case 6:
                return has_blocks ? "bad-sum:" + chip + ":" + draw_block() : "no-nonce:" + chip;
            case 7:
                return has_blocks ? "no-header:" + chip + ":" + draw_block() : "no-nonce:" + chip;
            case 8:
                return has_blocks ? "noise:" + chip + ":" + draw_block() + ":" +
                                        std::to_string(d_.between(1, kMaxNoiseBytes))
                                  : "ignore:" + chip + ":0";
            case 9:
            case 10:
                return "ignore:" + chip + ":" + std::to_string(d_.pick(kCodes));
            default:
                return "no-nonce:" + chip;
        }
    }

    // Fitted boards for the programs that do not watch the connectors: all three mostly.
    uint8_t draw_boards() {
        // No option is written when all three are in. Otherwise 32 of 100 draw a mask from 1 to 6
        // and 8 of 100 leave every connector empty, written as "none".
        const uint64_t r = d_.below(100);
        if (r < 60) {
            return kJ2 | kJ3 | kJ4;
        }
        const uint8_t boards = r < 92 ? static_cast<uint8_t>(d_.between(1, 6)) : 0;
        sim_.push_back("--boards=" + boards_list(boards));
        return boards;
    }
    // The names in the order of kSlots with commas between them, such as "J2,J4". An empty mask
    // gives "none", so the option has a value in either case.
    static std::string boards_list(uint8_t boards) {
        std::string list;
        for (const Slot& slot : kSlots) {
            if (boards & slot.bit) {
                list += (list.empty() ? "" : ",") + std::string(slot.name);
            }
        }
        return list.empty() ? "none" : list;
    }
    // The first fitted board in the order of kSlots, which the board test's draws take as the one
    // being tested. Null when the mask is empty, so callers check it.
    static const Slot* first_board(uint8_t boards) {
        for (const Slot& slot : kSlots) {
            if (boards & slot.bit) {
                return &slot;
            }
        }
        return nullptr;
    }

    // A stop signal at a moment of the run's expected span.
    void draw_signal(unsigned chance, uint64_t span_ms) {
        if (d_.percent(chance)) {
            sim_.push_back(std::string("--signal=") + (d_.percent(50) ? "INT" : "TERM") + "@" +
                           seconds_text(d_.ms(0, span_ms)));
        }
    }
    void time_limit(uint64_t ms) {
        // The cap for short sessions is applied before the clamp. In the end the limit lies
        // between one second and two hours, however long the estimate was.
        if (short_sessions()) {
            ms = std::min<uint64_t>(ms, kShortSessionMs);
        }
        sim_.push_back("--time-limit=" + seconds_text(std::clamp<uint64_t>(ms, 1000, 7200000)));
    }

    // One malformed or refused option of the program's, in the hostile share.
    // The options both field tools share, drawn in one order for both: the progress line,
    // the result and metrics files, the lock's wait, then a bad option of the program's own.
    void draw_field_tool_options(const std::vector<std::string>& bad) {
        if (d_.percent(15)) {
            args_.push_back("--progress");
            // Standard error is a pipe in run_child(), so a session that should see a terminal has
            // to ask for one.
            if (d_.percent(70)) {
                sim_.push_back("--stderr-tty");
            }
        }
        draw_outputs({{"--result", 65}, {"--metrics", 45}});
        if (d_.percent(5)) {
            // A wait of 0, 1 or 2 seconds, which matters when draw_unit() later draws a lock that
            // is held.
            args_.push_back("--wait-lock=" + std::to_string(d_.below(3)));
        }
        draw_bad_option(bad);
    }

    void draw_bad_option(const std::vector<std::string>& bad) {
        // An ordinary session stops at the first half and takes no draw. The list must not be
        // empty, as pick() indexes it without a check.
        if (s_.hostile && d_.percent(20)) {
            args_.push_back(d_.pick(bad));
        }
    }

    void draw_upgrade() {
        const uint8_t boards = draw_boards();
        // The chips the run is expected to handle: 3 boards of 4 chips. It only feeds the time
        // estimate and drops to 1 for a single chip or 4 for one board.
        uint64_t targets = 12;
        // Below 55 no target is named and all chips are meant; 55 to 92 names one chip; the last 7
        // of 100 give a wrong number of words or words that are no numbers.
        const uint64_t r = d_.below(100);
        bool all_chips = true;
        if (r >= 55 && r < 93) {
            all_chips = false;
            targets = 1;
            std::string channel;
            const uint64_t c = d_.below(100);
            if (c < 80) {
                // Starts from a fitted board, then in 40 of 100 cases takes any connector instead.
                // So most targets have a board, but some name a channel whose board is absent.
                const Slot* slot = boards ? first_board(boards) : &kSlots[d_.below(3)];
                if (d_.percent(40)) {
                    slot = &kSlots[d_.below(3)];
                }
                channel = std::to_string(slot->channels[d_.below(2)]);
            } else if (c < 90) {
                constexpr int kEmpty[] = {9, 11, 13, 14};
                channel = std::to_string(d_.pick(kEmpty));
            } else {
                constexpr const char* kOdd[] = {"0", "4", "7", "15", "264", "-248", "12x", ""};
                channel = d_.pick(kOdd);
            }
            args_.push_back(channel);
            // Chips are 0 and 1; the rare "2" is one past the end.
            args_.push_back(d_.percent(96) ? std::to_string(d_.below(2)) : "2");
        } else if (r >= 93) {
            constexpr const char* kOther[] = {"12", "1 0 3", "x y z"};
            // Split at blanks so that the program gets separate arguments: "1 0 3" becomes three
            // words.
            std::istringstream words(d_.pick(kOther));
            for (std::string w; words >> w;) {
                args_.push_back(w);
            }
        }
        // Has to come before the wait is drawn, because the next step searches sim_ for the faults
        // just added.
        draw_faults(boards);
        // True when some chip may not answer at first or at all: a board is absent, or a drawn
        // fault keeps a chip silent, ignores a request or delays its init. Such sessions get a
        // wait far more often.
        const bool incomplete = boards != (kJ2 | kJ3 | kJ4) ||
                                std::any_of(sim_.begin(), sim_.end(), [](const std::string& w) {
                                    return w.rfind("--fault=silent", 0) == 0 ||
                                           w.rfind("--fault=ignore", 0) == 0 ||
                                           w.rfind("--fault=init-after", 0) == 0;
                                });
        uint64_t wait_s = 0;
        if (d_.percent(all_chips && incomplete ? 88 : 40)) {
            wait_s = d_.percent(75) ? d_.between(1, 10) : d_.between(11, 60);
            // Set after the draws above, which are taken and thrown away here.
            if (short_sessions()) {
                wait_s = 1;
            }
            args_.push_back("--wait=" + std::to_string(wait_s));
        }
        // A short session upgrades the detected board's chips side by side, to end in time.
        if (all_chips && (short_sessions() || d_.percent(30))) {
            args_.push_back("--parallel");
        }
        // In a short session over all chips the first half decides and no draw is taken. Limiting
        // the run to one board cuts the estimate from 12 chips to 4.
        if ((all_chips && short_sessions()) || d_.percent(all_chips ? 28 : 3)) {
            args_.push_back("--detected-board");
            targets = 4;
        }
        draw_field_tool_options({"--wait 30", "--wai=3", "--parallel=1", "--wait=0",
                                 "--wait=86401", "--result", "--bogus", "--detected-board=1"});
        if (d_.percent(50) && args_.size() > 1) {
            // Options may stand anywhere before "--": move the targets behind them.
            std::rotate(args_.begin(), args_.begin() + 1, args_.end());
        }
        // A generous guess of the run's length. The default image is 64 blocks, so a chip takes
        // 3000 + 64 * 70 = 7480 ms, and 12 chips without a wait give 10000 + 89760 = 99760 ms. The
        // signal falls within that span, and the limit is twice the span plus 30 seconds.
        const uint64_t span = 10000 + targets * (chip_upgrade_ms() + wait_s * 1000);
        draw_signal(15, span);
        time_limit(span * 2 + 30000);
    }

    void draw_board_test() {
        const uint8_t boards = draw_boards();
        // 1 to 3 seconds in 75 of 100 cases, 4 to 10 in 20 and 11 to 30 in the remaining 5.
        uint64_t seconds = d_.percent(75) ? d_.between(1, 3) : d_.percent(80) ? d_.between(4, 10)
                                                                               : d_.between(11, 30);
        if (short_sessions()) {
            seconds = 1;
        }
        if (d_.percent(92)) {
            args_.push_back("--seconds=" + std::to_string(seconds));
        } else {
            // Without the option the estimates below count on a test of 10 seconds.
            seconds = 10;
        }
        // A test of 3 seconds gives 9000 ms, and with it a limit of 57 seconds. The signal and the
        // plugging times are drawn inside the span.
        const uint64_t span = 6000 + seconds * 1000;
        // Boards that are in at any time of the run. A board inserted later is added, so that
        // faults can be drawn for its chips too.
        uint8_t ever = boards;
        // The tested board pulled during the test, sometimes put back or replaced.
        if (const Slot* slot = first_board(boards); slot && d_.percent(22)) {
            // The return is placed 200 to 1500 ms after this moment, so the insertion cannot come
            // before the removal.
            const uint64_t out = d_.ms(300, span);
            sim_.push_back(std::string("--remove=") + slot->name + "@" + seconds_text(out));
            if (d_.percent(50)) {
                sim_.push_back(std::string("--insert=") + slot->name + "@" +
                               seconds_text(out + d_.ms(200, 1500)));
            }
        } else if (d_.percent(8)) {
            const Slot& other = kSlots[d_.below(3)];
            // A connector that already holds a board is left alone, and the session then has no
            // plugging at all.
            if (!(boards & other.bit)) {
                sim_.push_back(std::string("--insert=") + other.name + "@" +
                               seconds_text(d_.ms(0, span)));
                ever |= other.bit;
            }
        }
        // After the plugging, when the set of boards is complete.
        draw_faults(ever);
        draw_field_tool_options({"--seconds=0", "--seconds 3", "--seconds=86401", "--second=3",
                                 "--parallel", "--result", "--bogus"});
        draw_signal(15, span);
        time_limit(span * 3 + 30000);
    }

    // The station's boards over time: each connector's insertions and removals alternate and
    // keep the bounce apart; a board goes into an occupied connector only after the board in
    // it has come out.
    struct Plugs {
        // Whether a board is in each connector now. It must be set from the boards fitted at the
        // start, or the first event could insert into an occupied connector.
        std::array<bool, 3> in{};
        std::array<uint64_t, 3> last{};
        // Tells a connector without any event from one whose last event was at time 0, so the
        // first event is not pushed back by the bounce time.
        std::array<bool, 3> touched{};
        // Not owned: the list the events are written to. It has to be set before the first plug().
        std::vector<std::string>* words;
        // Returns the moment the event really takes, which may be later than asked. Callers go on
        // from that value, or later events could fall before this one. Asking for the state the
        // connector is already in writes no word.
        uint64_t plug(size_t c, bool insert, uint64_t at_ms) {
            if (touched[c]) {
                at_ms = std::max(at_ms, last[c] + kPlugBounceNs / kNsPerMs);
            }
            if (in[c] != insert) {
                words->push_back(std::string(insert ? "--insert=" : "--remove=") + kSlots[c].name +
                                 "@" + seconds_text(at_ms));
                in[c] = insert;
                last[c] = at_ms;
                touched[c] = true;
            }
            return at_ms;
        }
    };

    void draw_station() {
        const bool upgrade = d_.percent(55);
        const bool key = d_.percent(30);
        uint64_t seconds = d_.percent(80) ? d_.between(1, 3) : d_.between(4, 8);
        if (short_sessions()) {
            seconds = 1;
        }
        if (upgrade) {
            args_.push_back("--upgrade");
        }
        if (key) {
            args_.push_back("--key");
        }
        uint64_t wait_s = 30;
        if (d_.percent(45)) {
            wait_s = short_sessions() ? 1 : d_.between(1, 10);
            args_.push_back("--wait=" + std::to_string(wait_s));
        }
        if (d_.percent(90)) {
            args_.push_back("--seconds=" + std::to_string(seconds));
        } else {
            // As in the board test, the estimate takes 10 seconds when the option is left out.
            seconds = 10;
        }
        // Always a log: the default path is the host's own /var/log.
        draw_outputs({{"--log", 100}, {"--metrics", 40}});
        if (std::none_of(args_.begin(), args_.end(),
                         [](const std::string& w) { return w.rfind("--log=", 0) == 0; })) {
            args_.push_back("--log=" + out_dir() + "/log.json");
        }

        // Time for one board from insertion to verdict: four chips one after another if it
        // upgrades, then the test and 6 seconds to spare. The default image with a test of 2
        // seconds gives 29920 + 2000 + 6000 = 37920 ms.
        const uint64_t board_ms = (upgrade ? 4 * chip_upgrade_ms() : 0) + seconds * 1000 + 6000;
        Plugs plugs;
        plugs.words = &sim_;
        uint8_t initial = 0;
        if (d_.percent(15)) {
            initial = kSlots[d_.below(3)].bit;
            sim_.push_back("--boards=" + boards_list(initial));
        } else {
            sim_.push_back("--boards=none");
        }
        // Carries the boards fitted at the start into the plugging state, so that such a board is
        // pulled before another takes its connector.
        for (size_t c = 0; c < 3; ++c) {
            plugs.in[c] = (initial & kSlots[c].bit) != 0;
        }
        uint8_t ever = initial;
        std::vector<uint64_t> keys;
        // The running moment in virtual milliseconds. Each turn of the loop starts where the one
        // before it left off.
        uint64_t t = d_.ms(0, 2000);
        const uint64_t boards = short_sessions() ? 1 : d_.between(1, 4);
        for (uint64_t b = 0; b < boards; ++b) {
            const size_t c = d_.below(3);
            ever |= kSlots[c].bit;
            // The board in this connector may be there from the start or from an earlier turn that
            // left it in.
            if (plugs.in[c]) {
                t = plugs.plug(c, false, t) + d_.ms(200, 1500);
            }
            t = plugs.plug(c, true, t);
            if (key) {
                // Late enough after the insertion for the board to be noticed, though some presses
                // land only after 4 seconds. That is why the times below add 4000 ms when a key is
                // used.
                keys.push_back(t + d_.ms(1300, 4000));
            }
            // Picks the board's fate: 35 in 100 stay to the verdict, 20 are pulled early, 12 go
            // out and in again, 10 give way to another connector, 10 get a neighbour and 13 stay
            // in.
            const uint64_t how = d_.below(100);
            // A moment while the board is being worked on. It is drawn for every fate, also for
            // those that do not use it, so the fates differ only in the draws that follow.
            const uint64_t during = t + d_.ms(200, board_ms + (key ? 4000 : 0));
            if (how < 35) {  // stays to its verdict, then out
                t = plugs.plug(c, false, t + board_ms + (key ? 4000 : 0) + d_.ms(0, 5000));
            } else if (how < 55) {  // pulled during its flash or test
                t = plugs.plug(c, false, during);
            } else if (how < 67) {  // a bounce, or a swap in the same connector, then left in
                const uint64_t out = plugs.plug(c, false, during);
                t = plugs.plug(c, true, out + d_.ms(200, 600));
                if (key) {
                    keys.push_back(t + d_.ms(0, 2500));
                }
                t = plugs.plug(c, false, t + board_ms + d_.ms(0, 6000));
            } else if (how < 77) {  // swapped for a board in another connector
                // Adds 1 or 2 and wraps round, so it cannot be c itself: from 1 it gives 2 or 0.
                const size_t other = (c + 1 + d_.below(2)) % 3;
                const uint64_t out = plugs.plug(c, false, during);
                ever |= kSlots[other].bit;
                t = plugs.plug(other, true, out + d_.ms(0, 500));
                t = plugs.plug(other, false, t + board_ms + d_.ms(0, 6000));
            } else if (how < 87) {  // a second board goes in beside it, earlier in the order
                const size_t other = d_.below(3);
                // When the draw hits the same or an occupied connector, nothing is added and the
                // first board simply runs to its end.
                if (other != c && !plugs.in[other]) {
                    ever |= kSlots[other].bit;
                    // The returned moment is not used: the neighbour runs beside the first board,
                    // whose own removal moves t on.
                    plugs.plug(other, true, during);
                    if (d_.percent(50)) {
                        plugs.plug(other, false, during + d_.ms(200, 3000));
                    }
                }
                t = plugs.plug(c, false, t + board_ms + d_.ms(0, 8000));
            } else {  // stays in to the end
                // No removal is written. A later turn that draws this connector takes the board
                // out first.
                t += board_ms + d_.ms(0, 4000);
            }
            t += d_.ms(0, 3000);
        }
        // Presses at any moment too, also just after a board has left.
        const uint64_t extra = d_.percent(key ? 40 : 10) ? d_.between(1, 3) : 0;
        for (uint64_t i = 0; i < extra; ++i) {
            // Half the extra presses fall up to 1200 ms before the last moment reached, the rest
            // anywhere up to it. The inner minimum keeps the unsigned subtraction from wrapping
            // when t is small.
            keys.push_back(d_.percent(50) ? t - std::min<uint64_t>(t, d_.ms(0, 1200)) : d_.ms(0, t));
        }
        // Written in the order they were drawn, which need not be the order of their times.
        for (uint64_t k : keys) {
            sim_.push_back("--key=" + seconds_text(k));
        }
        draw_faults(ever);
        draw_bad_option({"--seconds=0", "--wait 3", "--result=" + out_dir() + "/r.json",
                         "--progress", "--upgrade=1", "--bogus"});
        // Ends by a stop signal, mostly after the last board, sometimes in the middle of it.
        uint64_t end = d_.percent(75) ? t + d_.ms(0, board_ms) : d_.ms(0, t);
        if (short_sessions()) {
            end = std::min(end, kShortSessionMs - 1000);  // the station's own end, not the limit
        }
        // In the remaining 10 of 100 sessions no signal comes and the time limit ends the run.
        // documented_status() accepts that ending for every program.
        if (d_.percent(90)) {
            sim_.push_back(std::string("--signal=") + (d_.percent(50) ? "INT" : "TERM") + "@" +
                           seconds_text(end));
            time_limit(end + 60000);
        } else {
            time_limit(end + 5000);
        }
    }

    // The unit around the program: missing devices, the configuration file, the
    // identification word, the host name and the lock's folder.
    void draw_unit() {
        if (d_.percent(s_.hostile ? 30 : 4)) {
            constexpr const char* kDevices[] = {"fpga", "fpga-mem", "lcd", "red-led",
                                                "green-led", "key"};
            const uint64_t n = d_.between(1, 2);
            // The same device may be drawn twice, so two options do not mean two devices.
            for (uint64_t i = 0; i < n; ++i) {
                sim_.push_back(std::string("--missing=") + d_.pick(kDevices));
            }
        }
        // Rising bounds again: a hostile session has no configuration file in 15 of 100 cases and
        // an unusual one in 20, an ordinary session in 3 and 5. The rest leave the configuration
        // option out.
        const uint64_t c = d_.below(100);
        if (c < (s_.hostile ? 15u : 3u)) {
            sim_.push_back("--no-config");
        } else if (c < (s_.hostile ? 35u : 8u)) {
            // The text with a zero byte is given its length, 9, because a string built from the
            // bare literal would end at that byte. Others cover a very long line before the name,
            // a missing last newline and an empty file.
            const std::string kConfigs[] = {
                "Name=Q7\n",         "# a comment\n\nName=Q7-B\n", "Name=R9\n",
                "",                  "Name=\n",                     "name=q7\n",
                std::string(5000, 'N') + "\nName=Q7\n", std::string("Na\0me=Q7\n", 9),
                "Name=Q7",
            };
            const std::string path = s_.dir + "/Config.ini";
            file(path, d_.pick(kConfigs));
            sim_.push_back("--config=" + path);
        }
        if (d_.percent(s_.hostile ? 15 : 2)) {
            constexpr const char* kIds[] = {"J2", "J3", "J4", "none", "0x01000300", "0xffffffff",
                                            "7"};
            sim_.push_back(std::string("--id=") + d_.pick(kIds));
        }
        if (d_.percent(3)) {
            sim_.push_back("--host-name=bench-" + std::to_string(d_.below(100)));
        }
        // Decided with a folder of the session's own, so the drawn record or lock stays inside it.
        if (d_.percent(4)) {
            const std::string lock = s_.dir + "/lock";
            folder(lock);
            const std::string file_path = lock + "/q7-control-unit.lock";
            switch (d_.below(4)) {
                case 0:  // a stale record nobody holds
                    file(file_path, "q7-upgrade (pid 1) since 2026-01-01T00:00:00Z\n");
                    break;
                // Needs two steps outside this class: make_fixtures() writes the record, and
                // run_random_session() takes the lock and keeps it until the child has ended.
                case 1:  // a holder for the whole run: refused (75), after its --wait-lock
                    s_.fixtures.push_back({Fixture::Kind::kHeldLock, file_path,
                                           "q7-upgrade (pid 1) since 2026-01-01T00:00:00Z\n"});
                    break;
                case 2:  // a folder where the lock file goes: it cannot be made (73)
                    folder(file_path);
                    break;
                // The folder exists and is empty, so the program meets no earlier record.
                default:
                    break;
            }
            sim_.push_back("--lock-dir=" + lock);
        }
    }

    // ---- The unit's chip inventory.

    // The places in the inventory's order, as (connector, channel) pairs with chips 0 and 1.
    static std::vector<std::pair<const char*, int>> place_channels() {
        // Gives J2 with 1 and 8, J3 with 2 and 10, J4 with 3 and 12. With two chips for each pair
        // that makes 12 places, the number corrupt_inventory() relies on.
        std::vector<std::pair<const char*, int>> list;
        for (const Slot& slot : kSlots) {
            for (const int channel : slot.channels) {
                list.emplace_back(slot.name, channel);
            }
        }
        return list;
    }

    std::string utc_time() {
        char text[32];
        // Days stop at 28 so that the date exists in any month. The text has 20 characters and
        // fits the buffer.
        std::snprintf(text, sizeof text, "2026-%02u-%02uT%02u:%02u:%02uZ",
                      static_cast<unsigned>(d_.between(1, 12)), static_cast<unsigned>(d_.between(1, 28)),
                      static_cast<unsigned>(d_.below(24)), static_cast<unsigned>(d_.below(60)),
                      static_cast<unsigned>(d_.below(60)));
        return text;
    }

    // 64 random hexadecimal digits, the length of a SHA-256. It is not computed from any image, so
    // it has the right form but matches no file.
    std::string hex_digest() {
        std::string hex;
        for (int i = 0; i < 64; ++i) {
            hex += "0123456789abcdef"[d_.below(16)];
        }
        return hex;
    }

    // A record an earlier run could have left: any valid value of each key.
    nlohmann::ordered_json upgrade_record() {
        constexpr const char* kWhy[] = {"not reached", "no reply", "block 3 refused (status 17)",
                                        "stopped by a signal", "the image could not be read"};
        const bool upgraded = d_.percent(60);
        // 0 for an upgraded chip. Otherwise it starts as null and, in 70 of 100 cases, becomes one
        // of the codes below.
        nlohmann::ordered_json result = upgraded ? nlohmann::ordered_json(0) : nullptr;
        if (!upgraded && d_.percent(70)) {
            constexpr int kResults[] = {-1, -100, -102, -128, 16, 99};
            result = d_.pick(kResults);
        }
        nlohmann::ordered_json sha = nullptr;
        // An upgraded record must have the digest, while a failed one may lack it.
        // corrupt_inventory() breaks just this rule in one of its cases.
        if (upgraded || d_.percent(50)) {
            sha = hex_digest();
        }
        return {{"upgraded", upgraded},
                {"result", result},
                {"why", upgraded ? std::string() : std::string(d_.pick(kWhy))},
                {"image", {{"path", d_.percent(70) ? "/usr/bin/tq7251_v3.bin" : "/opt/fw/old.bin"},
                           {"sha256", sha}}},
                {"time", utc_time()},
                {"program", d_.percent(70) ? "q7-upgrade" : "q7-station"},
                {"version", d_.percent(80) ? "0.1.0" : "0.0.9"}};
    }

    nlohmann::ordered_json test_record() {
        constexpr const char* kVerdicts[] = {"passed", "failed", "not run"};
        constexpr const char* kWhy[] = {"returned no nonce", "no temperature",
                                        "init not acknowledged"};
        const std::string verdict = d_.pick(kVerdicts);
        // Filled only for a failed test, with one or two reasons that may be equal. The other
        // verdicts keep an empty list, not null.
        nlohmann::ordered_json why = nlohmann::ordered_json::array();
        if (verdict == "failed") {
            for (uint64_t i = d_.between(1, 2); i > 0; --i) {
                why.push_back(d_.pick(kWhy));
            }
        }
        return {{"verdict", verdict},
                {"why", why},
                {"time", utc_time()},
                {"program", d_.percent(60) ? "q7-board-test" : "q7-station"},
                {"version", "0.1.0"}};
    }

    // An inventory in the documented format, with records for some of its places.
    nlohmann::ordered_json valid_inventory() {
        nlohmann::ordered_json places = nlohmann::ordered_json::array();
        constexpr unsigned kFilled[] = {10, 40, 80, 100};  // the chance of each record
        // Drawn once for the file, so whole inventories are sparse or full. The upgrade and the
        // test of a place are then drawn apart, and a place can have one without the other.
        const unsigned filled = d_.pick(kFilled);
        for (const auto& [connector, channel] : place_channels()) {
            for (int chip = 0; chip < 2; ++chip) {
                nlohmann::ordered_json upgrade = nullptr;
                nlohmann::ordered_json test = nullptr;
                if (d_.percent(filled)) {
                    upgrade = upgrade_record();
                }
                if (d_.percent(filled)) {
                    test = test_record();
                }
                places.push_back({{"connector", connector},
                                  {"channel", channel},
                                  {"chip", chip},
                                  {"upgrade", upgrade},
                                  {"test", test}});
            }
        }
        return {{"kind", "q7-chip-inventory"}, {"format", 1}, {"places", places}};
    }

    static std::string text_of(const nlohmann::ordered_json& doc) { return doc.dump(2) + "\n"; }

    // A file that is not an inventory, each in one way the programs must see.
    std::string corrupt_inventory() {
        // Starts from a valid document and spoils one thing, so that a program cannot refuse it
        // for some other reason.
        nlohmann::ordered_json doc = valid_inventory();
        nlohmann::ordered_json& places = doc["places"];
        // One of the places, for a key of the wrong type.
        auto some_place = [&]() -> nlohmann::ordered_json& { return places[d_.below(12)]; };
        switch (d_.below(12)) {
            case 0:
                return "this is not an inventory\n";
            case 1: {
                const std::string text = text_of(doc);
                // The text ends in "}" and a newline. Keeping at most size - 2 characters loses
                // the closing brace, so what is left cannot be complete JSON.
                return text.substr(0, d_.between(1, text.size() - 2));
            }
            case 2:  // valid JSON, but larger than an inventory may be
                return text_of(doc) + std::string(256 * 1024, ' ') + "\n";
            case 3:
                doc["kind"] = d_.percent(50) ? "q7-chip-inventory2" : "q7-result";
                break;
            case 4:
                doc["format"] = d_.percent(50) ? nlohmann::ordered_json(2) : nlohmann::ordered_json("1");
                break;
            case 5: {  // a place twice
                // At most 10, so that i + 1 is still a place: the last index is 11.
                const size_t i = d_.below(11);
                places[i + 1] = places[i];
                break;
            }
            case 6: {  // two places swapped
                const size_t i = d_.below(11);
                std::swap(places[i], places[i + 1]);
                break;
            }
            case 7:  // a place missing
                places.erase(places.begin() + static_cast<std::ptrdiff_t>(d_.below(12)));
                break;
            case 8: {  // a key of the wrong type
                nlohmann::ordered_json& p = some_place();
                switch (d_.below(4)) {
                    case 0:
                        p["channel"] = std::to_string(p["channel"].get<int>());
                        break;
                    case 1:
                        p["upgrade"] = upgrade_record();
                        // A number where true or false belongs. The other cases put text for a
                        // number, text for a list and a number for a time.
                        p["upgrade"]["upgraded"] = 1;
                        break;
                    case 2:
                        p["test"] = test_record();
                        p["test"]["why"] = "returned no nonce";
                        break;
                    default:
                        p["upgrade"] = upgrade_record();
                        p["upgrade"]["time"] = 1767225600;
                        break;
                }
                break;
            }
            case 9:  // a key no inventory has
                some_place()["note"] = "kept by hand";
                break;
            case 10: {  // a place said upgraded without the image's digest
                nlohmann::ordered_json& p = some_place();
                p["upgrade"] = upgrade_record();
                // Forced to true, because the drawn record may be one that failed, and for that a
                // missing digest is allowed.
                p["upgrade"]["upgraded"] = true;
                p["upgrade"]["image"]["sha256"] = nullptr;
                break;
            }
            default:
                // Either a file of no bytes or valid JSON whose top level is a list instead of an
                // object.
                return d_.percent(50) ? std::string() : "[]\n";
        }
        return text_of(doc);
    }

    // The inventory: mostly none; else the state folder's, an --inventory file, or both (the
    // option wins), absent or pre-seeded; in the hostile share a corrupt file or a path the
    // programs must refuse, also one named by another output. With --metrics beside it often.
    void draw_inventory() {
        if (!d_.percent(s_.hostile ? 40 : 25)) {
            return;
        }
        // Below 40 only the state folder is used, 40 to 59 both it and the option, and from 60
        // only the option. The two tests below overlap to give this.
        const uint64_t where = d_.below(100);
        std::string path;
        // Whether the session may write an inventory at the path before the run. It goes back to
        // false where the path is meant to be refused or already belongs to something else.
        bool seedable = false;
        if (where < 60) {  // the state folder, alone or under --inventory
            const std::string state = s_.dir + "/state";
            folder(state);
            sim_.push_back("--state-dir=" + state);
            path = state + "/inventory.json";
            seedable = true;
            if (s_.hostile && d_.percent(20)) {  // no file can be written there: refused
                if (d_.percent(50)) {
                    folder(path);
                } else {
                    // The link leads to a device or back to the folder it lies in, and neither is
                    // a regular file.
                    link(path, d_.percent(50) ? "/dev/null" : state);
                }
                seedable = false;
            }
        }
        if (where >= 40) {
            const std::string plain = out_dir() + "/inventory.json";
            if (s_.hostile && !outputs_.empty() && d_.percent(15)) {
                path = d_.pick(outputs_);  // one file for two outputs: refused
                seedable = false;
            } else if (s_.hostile && d_.percent(50)) {
                path = output_path("inventory.json");
                // Only the plain path with no fixture on it may be filled. Writing to a FIFO would
                // block while nothing reads it, and writing through a link would change its
                // target.
                seedable = path == plain && std::none_of(s_.fixtures.begin(), s_.fixtures.end(),
                                                         [&](const Fixture& f) { return f.path == plain; });
            } else {
                path = plain;
                seedable = true;
            }
            args_.push_back("--inventory=" + path);
        }
        if (std::none_of(args_.begin(), args_.end(),
                         [](const std::string& w) { return w.rfind("--metrics=", 0) == 0; }) &&
            d_.percent(50)) {
            // Sometimes the inventory's own file name, which its metrics file then also takes.
            const std::string metrics = out_dir() + "/metrics.prom";
            args_.push_back("--metrics=" + metrics);
            if (s_.hostile && d_.percent(10)) {
                path = out_dir() + "/q7-inventory.prom";
                args_.push_back("--inventory=" + path);
                seedable = false;
            }
        }
        // The second draw is taken only for a path that may be filled; 35 of 100 of those start
        // without a file.
        if (!seedable || d_.percent(35)) {
            return;  // absent, or not a file the session makes
        }
        std::string contents =
            s_.hostile && d_.percent(45) ? corrupt_inventory() : text_of(valid_inventory());
        // The run may rewrite the file or set it aside: a kept copy lets a rerun start from it.
        const std::string copy = s_.dir + "/inventory.before";
        file(copy, contents);
        file(path, std::move(contents));
        // The order in the pair is source, then destination; run_random_session() turns it into a
        // cp in the rerun command.
        s_.restore.emplace_back(copy, path);
    }

    Draw d_;
    SessionShape shape_;
    RandomSession s_;
    // The simulator's own options, which go before "--". draw_upgrade() also searches them for
    // faults.
    std::vector<std::string> sim_;
    // The program's arguments, which go after "--". draw_inventory() searches them to see whether
    // a metrics file is named.
    std::vector<std::string> args_;
    std::vector<std::string> outputs_;  // the paths of --result, --metrics and --log
    uint64_t image_bytes_ = 16384;
};

// Removes a folder and all it holds.
void remove_tree(const std::string& dir) {
    ::nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) -> int {
            ::remove(path);
            // Goes on past an entry that cannot be removed. The walk visits contents before their
            // folder, since a folder must be empty to be removed, and does not follow links, so a
            // drawn link to /dev/null loses just the link.
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// Words a sanitizer's report begins with, on standard error.
constexpr const char* kSanitizerMarks[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
    "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer",
};

// How the child ended. A signal of -1 means it was not started. After a timeout the signal field
// is set as well, by the kill, so timed_out has to be looked at first.
struct ChildEnd {
    int status = 0;         // exit status, when it exited
    int signal = 0;         // the signal that ended it, or 0
    bool timed_out = false;  // killed after the wall-time bound
    std::string err;         // its standard error
};

// Runs `self` with `words` in `dir`: standard output to DIR/stdout, standard error kept
// (and written to DIR/stderr). A session that runs longer than `wall_s` is killed.
ChildEnd run_child(const std::string& self, const std::vector<std::string>& words,
                   const std::string& dir, int wall_s) {
    ChildEnd end;
    int pipe_fds[2];
    // Closed on exec, so the new program does not inherit the pipe's own two descriptors. The copy
    // that dup2 puts at 2 has no such flag and stays open as its standard error.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        end.signal = -1;
        return end;
    }
    std::vector<std::string> argv_text{self};
    argv_text.insert(argv_text.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argv_text, which must not change from here on. All of
    // it is built before the fork, so the child has no memory to allocate.
    for (std::string& w : argv_text) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const std::string out_path = dir + "/stdout";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the change of folder, so a relative `dir` is still read from the parent's
        // working directory.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A step that fails ends the child with 127, which no program's list allows, so it shows
        // up as a failure. _exit leaves the parent's buffered output alone, which exit would write
        // a second time.
        if (out < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(out, 1) < 0 ||
            ::dup2(pipe_fds[1], 2) < 0) {
            ::_exit(127);
        }
        ::execv(self.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's copy of the write end is closed by now. While it was open, the read below could
    // not see the end of the stream.
    if (pid < 0) {
        ::close(pipe_fds[0]);
        end.signal = -1;
        return end;
    }
    // The monotonic clock is not moved by a change of the system time, so the bound holds.
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    char buffer[4096];
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long left_ms = wall_s * 1000L - ((now.tv_sec - start.tv_sec) * 1000L +
                                               (now.tv_nsec - start.tv_nsec) / 1000000L);
        if (left_ms <= 0) {
            end.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        // Waits a second at most, then goes round again to check the bound, also while the child
        // writes nothing.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left_ms, 1000L)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Nothing to read yet, or poll failed; either way the next turn looks at the time left.
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the end of the stream: no process holds the write end any more.
        if (n <= 0) {
            break;
        }
        end.err.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int wstatus = 0;
    // Collects the child after a kill too, so it does not stay behind as a zombie. A wait broken
    // off by a signal is taken up again.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        end.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        end.signal = WTERMSIG(wstatus);
    }
    std::ofstream(dir + "/stderr", std::ios::binary) << end.err;
    return end;
}

}  // namespace

// Makes no file: the fixtures are only listed. `dir` goes into the paths but does not steer the
// draws, so a seed gives the same session in another folder.
RandomSession draw_session(uint64_t seed, const std::string& program, const std::string& dir,
                           SessionShape shape) {
    return Builder(seed, program, dir, shape).build();
}

bool make_fixtures(const RandomSession& session, std::string* error) {
    // Works in the order of the list and stops at the first failure. What was made up to then is
    // left in place.
    for (const Fixture& f : session.fixtures) {
        int rc = 0;
        switch (f.kind) {
            case Fixture::Kind::kFolder:
                rc = ::mkdir(f.path.c_str(), 0755);
                // An existing folder will do, as the caller may name a used one and a session may
                // list one twice. A link or a FIFO that is already there counts as a failure.
                if (rc != 0 && errno == EEXIST) {
                    rc = 0;
                }
                break;
            case Fixture::Kind::kReadOnlyFolder:
                rc = ::mkdir(f.path.c_str(), 0555);
                if (rc != 0 && errno == EEXIST) {
                    rc = 0;
                }
                break;
            // Here a held lock is just a file with its record; the caller takes the lock itself
            // once all fixtures exist.
            case Fixture::Kind::kHeldLock:
            case Fixture::Kind::kFile: {
                std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
                out << f.data;
                rc = out.good() ? 0 : -1;
                break;
            }
            case Fixture::Kind::kLink:
                // The first argument is what the link points to. It need not exist, which the
                // dangling links depend on.
                rc = ::symlink(f.data.c_str(), f.path.c_str());
                break;
            case Fixture::Kind::kFifo:
                rc = ::mkfifo(f.path.c_str(), 0644);
                break;
        }
        if (rc != 0) {
            *error = "cannot make '" + f.path + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool documented_status(const std::string& program, int status) {
    // The lists differ on purpose of the check: station has no 0 and board-test no 66, so those
    // endings count as failures there. 130 and 143 are 128 plus SIGINT and SIGTERM.
    constexpr int kUpgrade[] = {0, 1, 2, 64, 66, 73, 74, 75, 130, 143};
    constexpr int kBoardTest[] = {0, 1, 2, 64, 73, 74, 75, 130, 143};
    constexpr int kStation[] = {1, 2, 64, 66, 73, 74, 75, 130, 143};
    constexpr int kTimeLimit = 124;
    if (status == kTimeLimit) {
        return true;
    }
    auto in = [status](const auto& list) {
        return std::find(std::begin(list), std::end(list), status) != std::end(list);
    };
    if (program == "upgrade") {
        return in(kUpgrade);
    }
    if (program == "board-test") {
        return in(kBoardTest);
    }
    // Any name other than the two above is judged by the station's list.
    return in(kStation);
}

std::string shell_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) {
        // An empty word is not plain: without quotes it would vanish from the command, so it is
        // written as ''.
        const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_=@:,./+", c);
        });
        line += line.empty() ? "" : " ";
        if (plain) {
            line += w;
            continue;
        }
        line += '\'';
        for (char c : w) {
            // Nothing can be escaped inside single quotes, so they are closed, a quote is added
            // with a backslash, and they are opened again: it's becomes 'it'\''s'.
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        line += '\'';
    }
    return line;
}

int run_random_session(const RandomRequest& request, const std::string& self) {
    // The results of a run: 126 is kept for a false claim, any other failed session gives 125, and
    // 64 means the session could not be set up.
    constexpr int kPassed = 0;
    constexpr int kFalseClaim = 126;
    constexpr int kOtherFailure = 125;
    constexpr int kNoFolder = 64;

    std::string dir = request.dir;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/q7-random-XXXXXX";
        // mkdtemp fills in the X characters in place, so `pattern` holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "q7-sim: cannot make a folder for the session: %s\n",
                         std::strerror(errno));
            return kNoFolder;
        }
        dir = pattern;
    } else if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "q7-sim: cannot make the session's folder '%s': %s\n", dir.c_str(),
                     std::strerror(errno));
        return kNoFolder;
    }

    // The folder has to be known first, because its path is part of the drawn words.
    const RandomSession session =
        draw_session(request.seed, request.program, dir, {.short_sessions = request.realtime});
    if (request.show) {
        std::vector<std::string> line{self};
        line.insert(line.end(), session.words.begin(), session.words.end());
        std::printf("%s\n", shell_line(line).c_str());
        // A temporary folder is still empty here, so rmdir is enough. A folder named by the caller
        // stays, even if it was just made.
        if (request.dir.empty()) {
            ::rmdir(dir.c_str());
        }
        return kPassed;
    }
    std::vector<std::string> words = session.words;
    // q7-sim's own options of the session stand before "--".
    const auto dashes = std::find(words.begin(), words.end(), std::string("--"));
    // The report is read back below for the judge's claims. These words go in front of "--", or
    // they would reach the program as its arguments.
    std::vector<std::string> own{"--report=" + dir + "/report.json", "--no-summary", "--judge"};
    if (request.realtime) {
        own.emplace_back("--realtime");
    }
    words.insert(dashes, own.begin(), own.end());

    std::string error;
    if (!make_fixtures(session, &error)) {
        std::fprintf(stderr, "q7-sim: random session %llu: %s\n",
                     static_cast<unsigned long long>(request.seed), error.c_str());
        return kNoFolder;
    }
    // The locks held for the run, as another program of the unit would hold them.
    std::vector<int> held;
    for (const Fixture& f : session.fixtures) {
        if (f.kind == Fixture::Kind::kHeldLock) {
            // The lock belongs to this open file and lasts until the descriptor is closed after
            // the run. The child's copy closes on exec, which does not release it.
            const int fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                held.push_back(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // The bound in seconds of real time. Sessions on virtual time get the longer one.
    const ChildEnd end = run_child(self, words, dir, request.realtime ? 120 : 600);
    for (int fd : held) {
        ::close(fd);
    }

    // The judge's count of claims.
    long long claims = -1;
    {
        std::ifstream in(dir + "/report.json");
        // With exceptions turned off, an absent or broken report gives a value that is no object.
        // The count then stays -1 and is printed as 0.
        const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
        if (report.is_object()) {
            if (auto j = report.find("judge"); j != report.end() && j->is_object()) {
                claims = j->value("claims", -1LL);
            }
        }
    }

    std::string failure;
    int verdict = kOtherFailure;
    const bool sanitizer = std::any_of(std::begin(kSanitizerMarks), std::end(kSanitizerMarks),
                                       [&](const char* m) { return end.err.find(m) != std::string::npos; });
    // The order matters. A killed child also has a signal, so the timeout comes first, and a
    // sanitizer's report counts before the exit status, which alone might look fine.
    if (end.timed_out) {
        failure = "hang: killed after its wall-time bound";
    } else if (end.signal != 0) {
        failure = end.signal < 0 ? "could not be started"
                                 : "crash: ended by signal " + std::to_string(end.signal);
    } else if (sanitizer) {
        failure = "sanitizer report";
    } else if (end.status == kFalseClaim) {
        failure = "false claim";
        verdict = kFalseClaim;
    } else if (end.status == kOtherFailure) {
        failure = "stopped by the simulator (crash, deadlock or watchdog)";
    } else if (end.err.find("Try 'q7-sim --help'") != std::string::npos) {
        // Found by its text, because the status cannot tell: 64 is in the list of all three
        // programs and would pass the next test.
        failure = "refused by q7-sim (the generator drew a session it cannot run)";
    } else if (!documented_status(session.program, end.status)) {
        failure = "undocumented exit status " + std::to_string(end.status);
    }

    const auto seed = static_cast<unsigned long long>(request.seed);
    if (failure.empty()) {
        std::fprintf(stderr, "q7-sim: random session %llu: %s%s, exit %d, %lld claims, passed\n",
                     seed, session.program.c_str(), session.hostile ? " (hostile)" : "",
                     end.status, std::max(claims, 0LL));
        // Removes the folder with all it holds, also when the caller named it.
        remove_tree(dir);
        return kPassed;
    }
    // The child's own messages come before the verdict, with a newline added if the last line
    // lacks one.
    std::fputs(end.err.c_str(), stderr);
    if (!end.err.empty() && end.err.back() != '\n') {
        std::fputc('\n', stderr);
    }
    std::vector<std::string> line{self};
    line.insert(line.end(), words.begin(), words.end());
    // The files the run may have changed are put back as they stood before it.
    std::string rerun = shell_line({"cd", dir});
    for (const auto& [copy, path] : session.restore) {
        rerun += " && " + shell_line({"cp", copy, path});
    }
    rerun += " && " + shell_line(line);
    std::ofstream(dir + "/command") << rerun << "\n";
    // A signal is shown as 128 plus its number, so 11 prints as 139, and the -1 of a failed start
    // prints as 127.
    std::fprintf(stderr,
                 "q7-sim: random session %llu: %s%s, exit %d, %lld claims, FAILED: %s\n"
                 "q7-sim: random session %llu: rerun with (its folder is kept: %s%s):\n"
                 "  %s\n",
                 seed, session.program.c_str(), session.hostile ? " (hostile)" : "",
                 end.signal ? 128 + end.signal : end.status, std::max(claims, 0LL),
                 failure.c_str(), seed, dir.c_str(),
                 held.empty() ? "" : "; the unit's lock was held for the run by its runner",
                 rerun.c_str());
    return verdict;
}

std::optional<int> random_main(int argc, char* argv[]) {
    // 0 stands for not found, as argv[0] is the program's name. Words after "--" belong to the
    // simulated program and are not searched.
    int first = 0;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strncmp(argv[i], "--random=", 9) == 0) {
            first = i;
            break;
        }
    }
    if (first == 0) {
        // No value tells the caller that this is not a random session; otherwise the value is the
        // exit status.
        return std::nullopt;
    }
    auto refuse = [](const std::string& message) {
        std::fprintf(stderr, "q7-sim: %s\nTry 'q7-sim --help' for more information.\n",
                     message.c_str());
        return 64;
    };
    RandomRequest request;
    // Checks every word, "--" included, and refuses what it does not know. If an option is
    // repeated, the last one counts.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        auto value = [&word](const char* option) { return word.substr(std::strlen(option)); };
        if (word.rfind("--random=", 0) == 0) {
            const std::string seed = value("--random=");
            char* stop = nullptr;
            errno = 0;
            request.seed = std::strtoull(seed.c_str(), &stop, 10);
            // strtoull alone would take leading blanks and a sign, so the first character must be
            // a digit. `stop` catches trailing text such as "12x", and errno a number above
            // 2^64-1.
            if (seed.empty() || !std::isdigit(static_cast<unsigned char>(seed[0])) ||
                *stop != '\0' || errno != 0) {
                return refuse("--random takes a seed, a number of 0 to 2^64-1, not '" + seed + "'");
            }
        } else if (word.rfind("--program=", 0) == 0) {
            request.program = value("--program=");
            if (std::none_of(std::begin(kRandomPrograms), std::end(kRandomPrograms),
                             [&](const char* p) { return request.program == p; })) {
                return refuse("--program takes upgrade, board-test or station, not '" +
                              request.program + "'");
            }
        } else if (word.rfind("--random-dir=", 0) == 0 && word.size() > 13) {
            // The size test above asks for at least one character after the 13 of the option, so
            // an empty folder name falls through to the refusal.
            request.dir = value("--random-dir=");
        } else if (word == "--realtime") {
            request.realtime = true;
        } else if (word == "--random-show") {
            request.show = true;
        } else {
            return refuse("with --random only --program, --random-dir, --realtime and "
                          "--random-show may stand, "
                          "not '" + word + "'");
        }
    }
    char self[4096];
    // Gives an absolute path, which the child needs because it changes its folder before exec.
    // readlink adds no zero byte, so one place is kept for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "q7-sim: cannot find this program's own file: %s\n",
                     std::strerror(errno));
        return 125;
    }
    self[n] = '\0';
    return run_random_session(request, self);
}

}  // namespace sim
