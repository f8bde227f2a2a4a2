/*
 * Builds one simulated control unit from a scenario, answers for its heap, unit lock, stop signal
 * and file writes while a program runs, and afterwards renders what was recorded. The constructor
 * prepares the chip records and the set of allocations that must fail, and the FPGA model is then
 * given those records. During the run ActiveWorld makes a world reachable through
 * World::current(), and the counters kept here only move as calls come in. report_json and summary
 * read those counters and the models without changing them, so they belong after the run has
 * ended.
 */
#include "unit/world.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "platform/host/unit_lock.h"

namespace sim {

World* World::current_ = nullptr;

// Returns 0 once this world holds the lock, so a repeated call succeeds without touching the file
// again. Any other result of host_lock_file is handed to the caller and leaves unit_locked_ false,
// so a later call tries afresh.
int World::lock_unit(const char* record, char* holder, size_t size) {
    if (unit_locked_) {
        return 0;
    }
    if (scenario_.lock_dir.empty()) {
        unit_locked_ = true;  // a unit of its own: nobody else can hold its lock
        return 0;
    }
    const int taken =
        host_lock_file(unit_lock_path_.c_str(), record, holder, size, &unit_lock_fd_);
    unit_locked_ = taken == 0;
    return taken;
}

// Members are initialised in the order the class declares them, so scenario_ is complete before
// the clock and the models are built from it. They must read scenario_ and not the parameter,
// which has been moved from by then.
World::World(Scenario scenario)
    : scenario_(std::move(scenario)),
      clock_(scenario_.time_limit_ns, scenario_.realtime,
             std::chrono::milliseconds(scenario_.watchdog_ms)),
      fpga_(scenario_, clock_),
      devices_(scenario_, clock_),
      scheduler_(make_scheduler(clock_)) {
    unit_lock_path_ = (scenario_.lock_dir.empty() ? std::string("/run/lock") : scenario_.lock_dir) +
                      "/q7-control-unit.lock";
    // Covers every connector that holds a board at some time, not just at time 0, so a board
    // inserted later already has its records. A scenario with only J3 gives four: channels 2 and
    // 10, chips 0 and 1 on each.
    for (const ConnectorInfo& c : kConnectorInfo) {
        if (scenario_.boards_ever() & c.connector) {
            for (uint8_t channel : c.channels) {
                for (uint8_t chip = 0; chip < 2; ++chip) {
                    ChipRecord record;
                    record.channel = channel;
                    record.chip = chip;
                    record.connector = c.connector;
                    chips_.push_back(std::move(record));
                }
            }
        }
    }
    // Must follow the loop above: a push_back after this point could reallocate chips_ and move
    // the records.
    fpga_.attach_chips(chips_);
    for (const Fault& f : scenario_.faults) {
        if (f.kind == Fault::Kind::kNoMemory) {
            // The value is a call number counted from 1, because allocate increments its counter
            // before the lookup: a value of 3 fails the third allocation. Several such faults add
            // up in the set.
            failing_allocations_.insert(f.value);
        }
    }
}

World::~World() {
    // No thread of the system may run on while its world goes.
    scheduler_->shut_down();
    if (unit_lock_fd_ >= 0) {
        ::close(unit_lock_fd_);
    }
    // A stopped run leaves behind what it held, as a process that is killed does: the heap
    // blocks go here, the descriptors, streams and mappings with the devices. The system's
    // code unwinds through frames that own nothing.
    for (auto& [ptr, size] : live_) {
        std::free(ptr);
    }
}

// Hands out the scenario's signal at most once, when it is due no later than `ns` from now. At now
// = 5 s, a signal at 7 s is claimed by a sleep of 2 s but not by one of 1 s.
std::optional<Scenario::StopSignal> World::claim_stop_signal(uint64_t ns) {
    if (!scenario_.stop_signal || stop_signal_taken_) {
        return std::nullopt;
    }
    const uint64_t now = clock_.now_ns();
    // The first test keeps the unsigned subtraction from wrapping when the signal is already
    // overdue, and such a signal is claimed at once. Comparing the distance with `ns`, instead of
    // adding `ns` to now, also avoids overflow for a very long sleep.
    if (scenario_.stop_signal->at_ns > now && scenario_.stop_signal->at_ns - now > ns) {
        return std::nullopt;
    }
    stop_signal_taken_ = true;
    return scenario_.stop_signal;
}

World& World::current() {
    if (current_ == nullptr) {
        std::fputs("q7-sim: the platform layer was called with no simulated control unit\n",
                   stderr);
        std::abort();
    }
    return *current_;
}

void* World::allocate(size_t size) {
    ++allocation_count_;
    // The counter has already moved, so a refused call uses up its number and the next call is
    // judged by the following one.
    if (failing_allocations_.count(allocation_count_)) {
        return nullptr;
    }
    // A request for 0 bytes still gets a real block, so null means failure only. It is recorded
    // with size 0 and so raises the block count but not the byte totals.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        live_[p] = size;
        live_total_ += size;
        peak_bytes_ = std::max(peak_bytes_, live_total_);
    }
    return p;
}

void World::release(void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    auto it = live_.find(ptr);
    // Catches a second free as well as a foreign pointer, since the first free erased the entry.
    // The throw comes before std::free, so the host's own heap is never handed a bad pointer.
    if (it == live_.end()) {
        throw Stopped{Stopped::Reason::kCrash, "free of memory the system did not allocate"};
    }
    // The size has to be taken before the erase, which invalidates the iterator.
    live_total_ -= it->second;
    live_.erase(it);
    std::free(ptr);
}

size_t World::live_bytes() const {
    return live_total_;
}

bool World::firmware_matches(const ChipRecord& chip) const {
    if (!scenario_.firmware) {
        return false;
    }
    // Rounds up to whole blocks of 256: 1000 bytes give 1255 / 256 = 4 blocks, or 1024, while 256
    // bytes stay 256.
    const uint64_t padded = (scenario_.firmware->size() + 255) / 256 * 256;
    // Agreement alone is not enough; the count must equal the padded size too, so a chip that took
    // only part of the image does not match.
    return chip.firmware_agrees && chip.firmware_bytes == padded;
}

uint64_t World::firmware_bytes() {
    uint64_t n = 0;
    // Going through chips() lets the FPGA model catch up to the current time first, which is why
    // this method is not const.
    for (const ChipRecord& c : chips()) {
        n += c.firmware_bytes;
    }
    return n;
}

namespace {

// LCD frames hold raw character codes; each byte becomes the code point of the same value.
std::string latin1(std::span<const uint8_t> frame) {
    std::string s;
    for (uint8_t b : frame) {
        if (b < 0x80) {
            s += static_cast<char>(b);
        } else {
            // Encodes 0x80 to 0xFF as two bytes of UTF-8: 0xE9 becomes 0xC3 0xA9. Raw bytes would
            // not do, because the JSON library's dump throws on invalid UTF-8.
            s += static_cast<char>(0xC0 | (b >> 6));
            s += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return s;
}

const char* reason_text(Stopped::Reason r) {
    switch (r) {
        case Stopped::Reason::kTimeLimit:
            return "time-limit";
        case Stopped::Reason::kWatchdog:
            return "watchdog";
        case Stopped::Reason::kCrash:
            return "crash";
        case Stopped::Reason::kDeadlock:
            return "deadlock";
    }
    return "";
}

}  // namespace

bool World::disk_takes_write() {
    // n is the number of writes asked for before this one, refused ones included. With N = 2 the
    // calls seeing 0 and 1 pass and every later one fails, so a full disk stays full.
    const uint64_t n = host_writes_++;
    for (const Fault& f : scenario_.faults) {
        if (f.kind == Fault::Kind::kDiskFullAfter && n >= f.value) {
            return false;
        }
    }
    return true;
}

std::string World::report_json(const Outcome& outcome, const std::string* judge) const {
    using nlohmann::ordered_json;
    ordered_json r;
    // A stopped run has no exit status and shows null here, which keeps it apart from status 0.
    // The ordered type writes keys in the order they are assigned.
    r["exit_status"] = outcome.exit_status ? ordered_json(*outcome.exit_status) : ordered_json();
    r["time_limit_reached"] =
        outcome.stop.has_value() && outcome.stop->reason == Stopped::Reason::kTimeLimit;
    if (outcome.stop) {
        r["stopped"] = {{"reason", reason_text(outcome.stop->reason)}, {"why", outcome.stop->why}};
    }
    r["virtual_us"] = clock_.now_ns() / kNsPerUs;
    r["wall_ms"] = static_cast<uint64_t>(clock_.wall_ms());
    r["register_reads"] = fpga_.reads();
    r["register_writes"] = fpga_.writes();
    r["rx_overruns"] = fpga_.rx_overruns();
    r["chips"] = ordered_json::array();
    for (const ChipRecord& c : chips_) {
        ordered_json frames = ordered_json::object();
        for (const auto& [code, count] : c.frames) {
            // JSON object keys are strings, so the command code is written in decimal: 16 becomes
            // "16".
            frames[std::to_string(code)] = count;
        }
        r["chips"].push_back({{"channel", c.channel},
                              {"chip", c.chip},
                              {"frames", frames},
                              {"blocks_ok", c.blocks_ok},
                              {"blocks_failed", c.blocks_failed},
                              {"firmware_bytes", c.firmware_bytes},
                              {"firmware_matches", firmware_matches(c)}});
    }
    const auto& frames = devices_.lcd_frames();
    r["lcd"] = frames.empty() ? ordered_json() : ordered_json(latin1(frames.back()));
    r["lcd_frames"] = ordered_json::array();
    for (const LcdFrame& f : frames) {
        r["lcd_frames"].push_back(latin1(f));
    }
    r["lcd_writes"] = devices_.lcd_writes();
    auto led = [](std::optional<char> v) {
        return v ? ordered_json(std::string(1, *v)) : ordered_json();
    };
    r["leds"] = {{"red", led(devices_.red_led())}, {"green", led(devices_.green_led())}};
    r["heap"] = {{"allocations", allocation_count_},
                 {"peak_bytes", peak_bytes_},
                 {"live_bytes_at_end", live_total_},
                 {"live_blocks_at_end", live_.size()}};
    r["files_open_at_end"] = {{"descriptors", devices_.open_count()},
                              {"streams", devices_.open_streams()}};
    r["unmapped_register_accesses"] = fpga_.unmapped_accesses();
    // The front panel over time: each frame as its four lines, and each change of the LEDs.
    r["lcd_timeline"] = ordered_json::array();
    // Frames and their times are parallel lists, so one index must serve both.
    for (size_t i = 0; i < frames.size(); ++i) {
        ordered_json lines = ordered_json::array();
        for (size_t line = 0; line < kLcdFrameBytes / kLcdLineBytes; ++line) {
            lines.push_back(
                latin1(std::span(frames[i]).subspan(line * kLcdLineBytes, kLcdLineBytes)));
        }
        r["lcd_timeline"].push_back(
            {{"us", devices_.lcd_frame_times()[i] / kNsPerUs}, {"lines", lines}});
    }
    r["led_timeline"] = ordered_json::array();
    for (const LedChange& c : devices_.led_changes()) {
        r["led_timeline"].push_back(
            {{"us", c.t_ns / kNsPerUs}, {"red", led(c.red)}, {"green", led(c.green)}});
    }
    r["power_ups"] = ordered_json::array();
    for (const FpgaModel::PowerUp& p : fpga_.power_ups()) {
        r["power_ups"].push_back({{"us", p.t_ns / kNsPerUs},
                                  {"connector", connector_name(p.connector)},
                                  {"board_in", p.board_in}});
    }
    r["unsafe_power_ups"] = fpga_.unsafe_power_ups();
    // The truth the judge reads beside the panel: every change of power and resets, and
    // both as the run left them.
    r["line_changes"] = ordered_json::array();
    for (const FpgaModel::LineChange& c : fpga_.line_changes()) {
        r["line_changes"].push_back({{"us", c.t_ns / kNsPerUs}, {"power", c.power}, {"resets", c.resets}});
    }
    r["end_state"] = {{"power", fpga_.power()}, {"resets", fpga_.resets()}};
    if (judge != nullptr) {
        // The verdict is parsed so that it nests as an object and not as a quoted string; text
        // that is not valid JSON makes parse throw.
        r["judge"] = ordered_json::parse(*judge);
    }
    return r.dump(2) + "\n";
}

// The outcome must carry an exit status or a stop, as the branch without a status reads the stop
// directly.
std::string World::summary(const Outcome& outcome, const std::string& program) const {
    std::ostringstream s;
    if (outcome.exit_status) {
        s << "q7-sim: " << program << " exited with status " << *outcome.exit_status << "\n";
    } else {
        s << "q7-sim: " << program << " stopped: " << outcome.stop->why << "\n";
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "q7-sim: virtual time %.6f s, wall time %.0f ms, %llu register reads, %llu "
                  "writes\n",
                  static_cast<double>(clock_.now_ns()) / kNsPerS, clock_.wall_ms(),
                  static_cast<unsigned long long>(fpga_.reads()),
                  static_cast<unsigned long long>(fpga_.writes()));
    s << line;
    for (const ChipRecord& c : chips_) {
        const char* connector = "";
        for (const ConnectorInfo& info : kConnectorInfo) {
            if (info.connector == c.connector) {
                connector = info.name;
            }
        }
        std::snprintf(line, sizeof line,
                      "q7-sim: %s channel %2u chip %u: %llu firmware bytes, %llu blocks ok, %llu "
                      "failed, %s\n",
                      connector, c.channel, c.chip,
                      static_cast<unsigned long long>(c.firmware_bytes),
                      static_cast<unsigned long long>(c.blocks_ok),
                      static_cast<unsigned long long>(c.blocks_failed),
                      firmware_matches(c) ? "holds the image" : "does not hold the image");
        s << line;
    }
    return s.str();
}

// Remembers the world installed before, so these objects can nest and must end in reverse order.
// The pointer is borrowed: the world has to outlive this object. It is one static shared by all
// threads, not one per thread.
ActiveWorld::ActiveWorld(World& world) : previous_(World::current_) {
    World::current_ = &world;
}
ActiveWorld::~ActiveWorld() {
    World::current_ = previous_;
}

}  // namespace sim
