// The simulated control unit's files and devices: the FPGA nodes, the front panel and the
// two files the system reads, behind a table of descriptors.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"

namespace sim {

constexpr size_t kLcdFrameBytes = 64;
using LcdFrame = std::array<uint8_t, kLcdFrameBytes>;

enum class Node { kFpgaWindow, kFpgaMem, kLcd, kRedLed, kGreenLed, kKey, kFirmware, kConfig };

class Devices {
  public:
    explicit Devices(const Scenario& scenario);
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

    // The register window mapped now, or null.
    volatile uint32_t* window() const { return window_; }
    bool is_open(int fd) const { return fds_.count(fd) != 0; }
    size_t open_count() const { return fds_.size(); }

    // What the front panel received.
    const std::vector<LcdFrame>& lcd_frames() const { return lcd_frames_; }
    uint64_t lcd_writes() const { return lcd_writes_; }
    std::optional<char> red_led() const { return red_led_; }
    std::optional<char> green_led() const { return green_led_; }
    void set_key_level(char level) { key_level_ = level; }

    // Contents of a regular file the system can read, or null when it does not exist.
    const std::vector<uint8_t>* file_contents(Node node) const;

  private:
    struct Open {
        Node node;
        int flags;
        long pos = 0;
    };
    std::optional<Node> lookup(const char* path) const;
    bool exists(Node node) const;

    const Scenario& scenario_;
    std::vector<uint8_t> firmware_;
    std::vector<uint8_t> config_;
    std::map<int, Open> fds_;
    volatile uint32_t* window_ = nullptr;  // an inaccessible page: only plat_reg_* reach it
    void* fpga_mem_ = nullptr;
    std::vector<LcdFrame> lcd_frames_;
    uint64_t lcd_writes_ = 0;
    std::optional<char> red_led_;
    std::optional<char> green_led_;
    char key_level_ = '1';
};

}  // namespace sim
