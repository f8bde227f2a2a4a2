// The simulated control unit's files and devices: the FPGA nodes, the front panel and the
// two files the system reads, behind a table of descriptors.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sched/clock.h"
#include "unit/scenario.h"

// A buffered file of the simulated file system (plat_fopen): one of its descriptors. The
// devices own every one they hand out, so that one the program never closed (a stopped run)
// goes with them.
struct plat_file {
    int fd;
};

namespace sim {

constexpr size_t kLcdFrameBytes = 64;
constexpr size_t kLcdLineBytes = 16;
using LcdFrame = std::array<uint8_t, kLcdFrameBytes>;

// The two LEDs after a write that changed one of them (nullopt: never written).
struct LedChange {
    uint64_t t_ns;
    std::optional<char> red;
    std::optional<char> green;
};

enum class Node {
    kFpgaWindow,
    kFpgaMem,
    kLcd,
    kRedLed,
    kGreenLed,
    kKey,
    kFirmware,
    kConfig,
    kStandardInput,  // descriptors 0, 1 and 2, open from the start as a process has them
    kStandardOutput,
    kStandardError,
};

// What the program did with one of the descriptors it started with (0, 1, 2).
struct StandardUse {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t seeks = 0;
    uint64_t closes = 0;
    bool operator==(const StandardUse&) const = default;
};

class Devices {
  public:
    // The key's presses and the times of the front panel's changes follow `clock`.
    Devices(const Scenario& scenario, const Clock& clock);
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // Descriptor calls, with the results and errno values of their POSIX counterparts.
    int open(const char* path, int flags);
    int close(int fd);
    long read(int fd, void* buf, size_t count);
    long write(int fd, const void* buf, size_t count);
    long lseek(int fd, long offset, int whence);
    void* mmap(int fd, size_t length);
    int munmap(void* addr, size_t length);
    int stat_size(const char* path, int64_t* size) const;
    // What stands at a path (stat) or behind an open descriptor (fstat); nullopt with errno
    // set when there is nothing or the descriptor is not open.
    std::optional<FileKind> kind(const char* path) const;
    std::optional<FileKind> fd_kind(int fd) const;

    // Buffered files: a stream over a new descriptor, or null with errno set. Closing or
    // using a stream that is not open (closed already, or never handed out) stops the run as
    // the crash it would be.
    plat_file* fopen(const char* path, int flags);
    int fclose(plat_file* file);
    int stream_fd(const plat_file* file) const;
    size_t open_streams() const { return streams_.size(); }

    // The register window mapped now, or null.
    volatile uint32_t* window() const { return window_; }
    bool is_open(int fd) const { return fds_.count(fd) != 0; }
    // Descriptors the program opened and has not closed (those it started with not counted).
    size_t open_count() const;
    // Every read, write, seek and close of the standard input (0), output (1) or error (2),
    // under whatever descriptor: reading the input gives its end, and what is written to the
    // output or the error goes to the simulator's own.
    const StandardUse& standard_use(int stream) const { return standard_use_.at(stream); }
    std::vector<int> open_descriptors() const;

    // What the front panel received: every frame, with the virtual time of each, and the
    // LEDs, now and at each change.
    const std::vector<LcdFrame>& lcd_frames() const { return lcd_frames_; }
    const std::vector<uint64_t>& lcd_frame_times() const { return lcd_frame_times_; }
    uint64_t lcd_writes() const { return lcd_writes_; }
    std::optional<char> red_led() const { return red_led_; }
    std::optional<char> green_led() const { return green_led_; }
    const std::vector<LedChange>& led_changes() const { return led_changes_; }
    // The key's level while no press of the scenario holds it down (kKeyReleased at first).
    void set_key_level(char level) { key_level_ = level; }
    // The byte the key's value file begins with now.
    char key_level() const;

    // Contents of a regular file the system can read, or null when it does not exist.
    const std::vector<uint8_t>* file_contents(Node node) const;

  private:
    struct Open {
        Node node;
        int flags;
        long pos = 0;
    };
    std::optional<Node> lookup(const char* path) const;
    FileKind node_kind(Node node) const;
    bool exists(Node node) const;
    // The standard stream a descriptor's node is, or null.
    StandardUse* standard(Node node);

    const Scenario& scenario_;
    const Clock& clock_;
    std::vector<uint64_t> key_presses_;  // the scenario's, in order
    std::vector<uint8_t> config_;
    std::map<int, Open> fds_;
    std::array<StandardUse, 3> standard_use_{};
    std::map<const plat_file*, std::unique_ptr<plat_file>> streams_;
    volatile uint32_t* window_ = nullptr;  // an inaccessible page: only plat_reg_* reach it
    void* fpga_mem_ = nullptr;
    std::vector<LcdFrame> lcd_frames_;
    std::vector<uint64_t> lcd_frame_times_;
    uint64_t lcd_writes_ = 0;
    std::optional<char> red_led_;
    std::optional<char> green_led_;
    std::vector<LedChange> led_changes_;
    char key_level_ = kKeyReleased;
    uint64_t device_bytes_read_ = 0;  // from a firmware path that is a device node
};

}  // namespace sim
